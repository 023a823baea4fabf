// What stands behind a tarnwick::client::ComboDB: the object's connection,
// its server's link, its event sink and handlers, and the answers it keeps.
//
// Events: the first handler attaches a sink object on this client's
// connection (once); the server calls it while raising, and the handler
// runs on the client's thread during any call's wait or Session::Process.
// Failed load passes: the first load-failure handler asks the server for
// this object's LoadFailed signals (WatchLoadFailures); the handler runs
// like an event handler, but the server does not wait for it.
//
// Each object talks over the connection it was created on (the direct
// connection or the bus) for its whole life; its sink lives there too. It
// holds the link of its server (session_impl.h): once that server is lost,
// every call fails at once with 0x80010108.
//
// ComboList of a list fetched before needs no call when the server's state
// page shows that nothing changed since: no list registered, reloaded or
// refreshed, no pass ended. The object keeps the last answer of each list
// mapped for that, whether the caller still holds it or not. On the bus,
// the death of the server is known once the bus reports it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/session_impl.h"
#include "platform/ipc/state_page.h"
#include "tarnwick/combo_db.h"

namespace tarnwick::client {

struct TARNWICK_CLIENT_LOCAL ComboDB::Impl {
  // `destination` is empty on a direct connection; `server` is the server
  // process's unique name on the bus (informational on a direct one).
  Impl(std::shared_ptr<Session::Impl> core, std::shared_ptr<bus::BusConnection> conn,
       std::shared_ptr<ServerLink> link, std::string destination, std::string server, std::string path);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Sends Release, without waiting, for an object not released.
  ~Impl();

  static Impl& Of(const ComboDB& db) { return *db.impl_; }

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
  std::optional<std::shared_ptr<Recordset>> CachedComboList(const std::string& tableorquery);
  // Files kept mapped for answers (the session's, over all its objects)
  // past which those given longest ago are let go.
  static constexpr std::size_t kMaxKeptFiles = 128;
  void TrimKeptFiles();

  template <typename F>
  struct Handler {
    HandlerId id;
    F fn;
  };
  // `attach` asks the server for what the handlers of `list` hear. A
  // handler may add or remove handlers: the change applies from the next
  // event.
  template <typename F>
  HandlerId AddHandler(std::vector<Handler<F>>& list, F fn, void (Impl::*attach)());
  // The one-handler form: replaces the handler set by the previous call
  // (an empty function removes it) and leaves added handlers alone.
  template <typename F>
  void SetSoleHandler(std::vector<Handler<F>>& list, HandlerId& id, F fn, void (Impl::*attach)());
  bool RemoveHandler(HandlerId id);

  std::shared_ptr<Session::Impl> core;
  std::shared_ptr<bus::BusConnection> conn;  // after core: goes before the loop
  std::shared_ptr<ServerLink> link;          // after core: its watch on the bus goes first
  std::string destination;
  std::string server;
  std::string path;
  bool released = false;
  using DataSourceReadyFn = std::function<void(const std::string&)>;
  using ReadyFn = std::function<void()>;
  std::vector<Handler<DataSourceReadyFn>> on_data_source_ready;
  std::vector<Handler<ReadyFn>> on_ready;
  std::vector<Handler<LoadFailedHandler>> on_load_failed;
  HandlerId sole_load_failed = 0;
  bus::ObjectSlot load_failed_filter;  // set once the server was asked
  HandlerId next_handler = 1;
  HandlerId sole_data_source_ready = 0;  // the handler OnDataSourceReady set
  HandlerId sole_ready = 0;
  std::string sink_path;
  bus::ObjectSlot sink_slot;
  std::optional<std::uint32_t> cookie;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // What ComboList answered for a name in state cached_state: the file
  // and block of its record set, none for the null reference.
  struct CachedList {
    std::shared_ptr<const bus::ReadOnlyMapping> file;
    std::shared_ptr<const RecordBlock> rows;
    std::uint64_t used = 0;  // when it was given last (Session::Impl::answers_used)
  };
  bool state_asked = false;
  std::unique_ptr<bus::StatePageReader> state;
  std::uint64_t cached_state = 0;
  std::unordered_map<std::string, CachedList> cached_lists;
};

}  // namespace tarnwick::client
