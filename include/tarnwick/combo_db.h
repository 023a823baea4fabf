// tarnwick::client::ComboDB: one ADComboDB object in tarnwick-server, with
// the members under their usual names (Init, AddComboList, Refresh,
// ComboList), late binding (GetIDsOfNames, Invoke) and the events
// DataSourceReady and Ready.
//
// Every failure is an AutomationError with the fields the server raised.
//
// Events: handlers run on the client's thread while a call waits for its
// reply or during Session::Process; each event may have several handlers,
// called in the order they were added, each removable by its id.
//
// Ownership: made by Session::CreateObject; keeps the session's connection
// alive. Destroying an object that was not released sends Release without
// waiting for the answer. Not thread-safe: use the session's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/automation_error.h"
#include "tarnwick/export.h"
#include "tarnwick/recordset.h"

namespace tarnwick::client {

// One late-bound argument: any automation scalar. The server converts it to
// the parameter's type: a Boolean is -1 (True) or 0; a double must be a whole
// number; text to an integer must be all digits; integers to text in
// decimal; an integer outside 32 bits is an overflow. Anything else is a
// type mismatch (a list of strings, which no member takes, is one).
class TARNWICK_CLIENT_API Arg {
 public:
  enum class Kind { kBoolean, kInt32, kInt64, kDouble, kText, kTextList };

  Arg(bool v) : kind_(Kind::kBoolean), i_(v) {}
  Arg(std::int32_t v) : kind_(Kind::kInt32), i_(v) {}
  Arg(std::int64_t v) : kind_(Kind::kInt64), i_(v) {}
  Arg(double v) : kind_(Kind::kDouble), d_(v) {}
  Arg(std::string v) : kind_(Kind::kText), s_(std::move(v)) {}
  Arg(const char* v) : kind_(Kind::kText), s_(v) {}
  Arg(std::vector<std::string> v) : kind_(Kind::kTextList), list_(std::move(v)) {}

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return i_; }
  double real() const { return d_; }
  const std::string& text() const { return s_; }
  const std::vector<std::string>& texts() const { return list_; }

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<std::string> list_;
};

// Identifies one event handler of one object.
using HandlerId = std::uint64_t;

// The arguments of one AddComboList, for AddComboLists.
struct ListToAdd {
  std::string connectstring;
  std::string tableorquery;
  std::string columnvisible;
  std::string columnItemData;
  std::string wherepart;
};

class TARNWICK_CLIENT_API ComboDB {
 public:
  // The library's own state; only Session::CreateObject makes objects.
  struct Impl;
  explicit ComboDB(std::unique_ptr<Impl> impl);

  // Invoke's flags.
  static constexpr std::uint16_t kMethod = 1;
  static constexpr std::uint16_t kPropertyGet = 2;

  ComboDB(const ComboDB&) = delete;
  ComboDB& operator=(const ComboDB&) = delete;
  ~ComboDB();

  void Init(std::int32_t pDmy = 0);
  void AddComboList(const std::string& connectstring, const std::string& tableorquery,
                    const std::string& columnvisible, const std::string& columnItemData,
                    const std::string& wherepart = {});
  // AddComboList for each list, in order, in one round trip instead of one
  // each. A list that fails (a bad argument) does not stop the ones after it,
  // which are registered too; once every answer has come, the first failure
  // in the lists' order is thrown, as AddComboList would have thrown it.
  void AddComboLists(const std::vector<ListToAdd>& lists);
  void Refresh(const std::string& tableorquery = {});
  // The list's record set, or null when no list of that name is registered.
  std::shared_ptr<Recordset> ComboList(const std::string& tableorquery);
  // What ComboList answers from the list cache alone: the record set (null
  // when no list of that name is registered) while the answer the library
  // keeps for it is still current, nullopt when ComboList would call the
  // server. Never waits; it
  // handles what has already arrived, so event handlers may run. Lets a
  // caller that must give up a lock to wait (an interpreter's) keep it.
  std::optional<std::shared_ptr<Recordset>> CachedComboList(const std::string& tableorquery);

  std::vector<std::int32_t> GetIDsOfNames(const std::vector<std::string>& names);
  // `args` holds the positional arguments in order, then the named ones,
  // whose parameter positions `named_positions` gives. The result is empty
  // for methods; for ComboList it is the record set (null when none).
  std::optional<std::shared_ptr<Recordset>> Invoke(std::int32_t dispid, std::uint16_t flags,
                                                   const std::vector<Arg>& args,
                                                   const std::vector<std::int32_t>& named_positions = {});

  // Several handlers per event; the first one attaches this client's sink.
  HandlerId AddDataSourceReadyHandler(std::function<void(const std::string& name)> handler);
  HandlerId AddReadyHandler(std::function<void()> handler);
  // False when the handler was removed before.
  bool RemoveHandler(HandlerId id);
  // One handler per event: replaces what the previous call set (an empty
  // function removes it); handlers added with Add... stay.
  void OnDataSourceReady(std::function<void(const std::string& name)> handler);
  void OnReady(std::function<void()> handler);
  // Detaches the sink: no handler is called any more.
  void Unadvise();

  // Opt-in news of failed load passes, which the events do not carry: a
  // pass the server started by itself (after AddComboList or Refresh) that
  // fails raises neither event and has no caller to throw to. The handler
  // gets the list being loaded (empty when the pass failed outside any
  // list) and the error; the failure stops the pass, and the next call of
  // ComboList runs it again. The first handler asks the server to send
  // these; an object without one is never sent any. Handlers run like event
  // handlers (during a call's wait or Session::Process); what they throw is
  // dropped. RemoveHandler removes them too.
  using LoadFailedHandler = std::function<void(const std::string& list, const AutomationError& error)>;
  HandlerId AddLoadFailedHandler(LoadFailedHandler handler);
  // One handler: replaces what the previous call set (empty removes it).
  void OnLoadFailed(LoadFailedHandler handler);

  // Ends the object in the server. Later calls fail.
  void Release();

  // The object's path in the server, and the server's unique bus name.
  std::string Path() const;
  std::string Server() const;
  // True when this object's calls go over a direct connection.
  bool Direct() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::client
