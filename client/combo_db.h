// client::internal::ComboDB, the implementation behind <tarnwick/combo_db.h>:
// one ADComboDB object in tarnwick-server, with the members
// under their usual names (Init, AddComboList, Refresh, ComboList), late
// binding (GetIDsOfNames, Invoke) and the events DataSourceReady and Ready.
//
// Every failure is a tarnwick::AutomationError with number, source,
// description, help file and help context as the server raised them.
//
// Events: setting a handler attaches a sink object on this client's
// connection (once); the server calls it while raising, and the handler
// runs on the client's thread during any call's wait or Session::Process.
//
// Failed load passes: the first load-failure handler asks the server for
// this object's LoadFailed signals (WatchLoadFailures); an object with none
// is never sent one. The handler runs like an event handler, but the
// server does not wait for it.
//
// Each object talks over the connection it was created on (the direct
// connection or the bus) for its whole life; its sink lives there too.
// It holds the link of its server (session.h): once that server is lost,
// every call fails at once with 0x80010108.
//
// ComboList of a list fetched before needs no call when the server's state
// page shows that nothing changed since: no list registered, reloaded or
// refreshed, no pass ended. The object keeps the last answer of each list
// mapped for that, whether the caller still holds it or not.
// Events and a closed connection that have arrived are handled first, as a
// call's wait would. On the bus, the death of the server is known once the
// bus reports it.
//
// Ownership: holds the session's loop and its own connection. Destroying a ComboDB that was
// not released sends Release without waiting for the answer. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "client/recordset.h"
#include "client/session.h"
#include "platform/ipc/state_page.h"
#include "platform/base/automation_error.h"

namespace tarnwick::client::internal {

// One late-bound argument: every automation scalar (the server converts it
// to the parameter's type: numbers and Booleans to integers, numbers to
// text and back). A list of strings is offered for completeness (the server
// accepts none: a type mismatch).
using DispArg = std::variant<std::string, std::int32_t, double, std::vector<std::string>, bool, std::int64_t>;

// The arguments of one AddComboList, for AddComboLists.
struct ListToAdd {
  std::string connectstring;
  std::string tableorquery;
  std::string columnvisible;
  std::string columnItemData;
  std::string wherepart;
};

class ComboDB {
 public:
  static constexpr std::uint16_t kMethod = 1;
  static constexpr std::uint16_t kPropertyGet = 2;

  // `destination` is empty on a direct connection; `server` is the server
  // process's unique name on the bus (informational on a direct one).
  ComboDB(std::shared_ptr<SessionCore> core, std::shared_ptr<bus::BusConnection> conn,
          std::shared_ptr<ServerLink> link, std::string destination, std::string server, std::string path);
  ComboDB(const ComboDB&) = delete;
  ComboDB& operator=(const ComboDB&) = delete;
  ~ComboDB();

  void Init(std::int32_t pDmy = 0);
  void AddComboList(const std::string& connectstring, const std::string& tableorquery,
                    const std::string& columnvisible, const std::string& columnItemData,
                    const std::string& wherepart = {});
  // AddComboList for each list, in order, in one round trip: every call is
  // sent before any answer is awaited. The server registers them in order
  // as it would separate calls, so a list that fails (a bad argument) does
  // not stop the ones after it; once every answer has come, the first
  // failure in the lists' order is thrown as AddComboList would throw it.
  void AddComboLists(const std::vector<ListToAdd>& lists);
  void Refresh(const std::string& tableorquery = {});
  // The list's record set, or null when no list of that name is registered.
  std::shared_ptr<Recordset> ComboList(const std::string& tableorquery);

  std::vector<std::int32_t> GetIDsOfNames(const std::vector<std::string>& names);
  // Empty for methods; for ComboList the record set (null when none).
  std::optional<std::shared_ptr<Recordset>> Invoke(std::int32_t dispid, std::uint16_t flags,
                                                   const std::vector<DispArg>& args,
                                                   const std::vector<std::int32_t>& named_positions = {});

  // Several handlers may listen to each event; they run in the order they
  // were added. The first one added attaches the sink. A handler may add or
  // remove handlers: the change applies from the next event.
  HandlerId AddDataSourceReadyHandler(std::function<void(const std::string& name)> handler);
  HandlerId AddReadyHandler(std::function<void()> handler);
  // Removes a handler; false when it was removed before (or never added).
  bool RemoveHandler(HandlerId id);
  // The one-handler form: replaces the handler set by the previous call
  // (an empty function removes it) and leaves added handlers alone.
  void OnDataSourceReady(std::function<void(const std::string& name)> handler);
  void OnReady(std::function<void()> handler);
  // Detaches the sink; handlers are kept but no longer called.
  void Unadvise();

  // Called for each failed load pass of this object, whoever started it:
  // the list being loaded (empty when the pass failed outside any list) and
  // the error as the pass raised it. The first handler asks the server to
  // send them. RemoveHandler removes it like any other.
  using LoadFailedFn = std::function<void(const std::string& list, const AutomationError& error)>;
  HandlerId AddLoadFailedHandler(LoadFailedFn handler);
  void OnLoadFailed(LoadFailedFn handler);

  // Ends the object in the server. Later calls fail.
  void Release();

  const std::string& Path() const { return path_; }
  const std::string& Server() const { return server_; }
  // True when this object's calls go over a direct connection.
  bool Direct() const { return conn_->IsPeer(); }
  bus::BusConnection& Connection() const { return *conn_; }

  // The answer kept for `tableorquery` if it is still current; nullopt
  // when a call must ask.
  std::optional<std::shared_ptr<Recordset>> CachedComboList(const std::string& tableorquery);

 private:
  bus::Message NewCall(const char* interface, const char* member);
  bus::Message Call(const bus::Message& call);
  // The replies of `calls`, sent together (CallAllAndWait); the first error
  // among them is thrown, after all have come.
  std::vector<bus::Message> CallAll(const std::vector<bus::Message>& calls);
  void EnsureSink();
  bool OnSinkMessage(sd_bus_message* m);
  void EnsureLoadFailureWatch();
  bool OnLoadFailedMessage(sd_bus_message* m);
  // The object's state page, asked for once; null when caching is off or
  // the server offers none.
  const bus::StatePageReader* StatePage();
  // Files kept mapped for answers (the session's, over all its objects)
  // past which those given longest ago are let go.
  static constexpr std::size_t kMaxKeptFiles = 128;
  void TrimKeptFiles();

  std::shared_ptr<SessionCore> core_;
  std::shared_ptr<bus::BusConnection> conn_;  // after core_: goes before the loop
  std::shared_ptr<ServerLink> link_;          // after core_: its watch on the bus goes first
  std::string destination_;
  std::string server_;
  std::string path_;
  bool released_ = false;
  template <typename F>
  struct Handler {
    HandlerId id;
    F fn;
  };
  using DataSourceReadyFn = std::function<void(const std::string&)>;
  using ReadyFn = std::function<void()>;
  // `attach` asks the server for what the handlers of `list` hear.
  template <typename F>
  HandlerId AddHandler(std::vector<Handler<F>>& list, F fn, void (ComboDB::*attach)());
  template <typename F>
  void SetSoleHandler(std::vector<Handler<F>>& list, HandlerId& id, F fn, void (ComboDB::*attach)());
  std::vector<Handler<DataSourceReadyFn>> on_data_source_ready_;
  std::vector<Handler<ReadyFn>> on_ready_;
  std::vector<Handler<LoadFailedFn>> on_load_failed_;
  HandlerId sole_load_failed_ = 0;
  bus::ObjectSlot load_failed_filter_;  // set once the server was asked
  HandlerId next_handler_ = 1;
  HandlerId sole_data_source_ready_ = 0;  // the handler OnDataSourceReady set
  HandlerId sole_ready_ = 0;
  std::string sink_path_;
  bus::ObjectSlot sink_slot_;
  std::optional<std::uint32_t> cookie_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // What ComboList answered for a name in state cached_state_: the file
  // and block of its record set, none for the null reference.
  struct CachedList {
    std::shared_ptr<const bus::ReadOnlyMapping> file;
    std::shared_ptr<const RecordBlock> rows;
    std::uint64_t used = 0;  // when it was given last (SessionCore::answers_used)
  };
  bool state_asked_ = false;
  std::unique_ptr<bus::StatePageReader> state_;
  std::uint64_t cached_state_ = 0;
  std::unordered_map<std::string, CachedList> cached_lists_;
};

}  // namespace tarnwick::client::internal
