#include "client/combo_db.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "platform/base/utf8.h"
#include "platform/bus/errors.h"
#include "platform/protocol/protocol.h"

namespace tarnwick::client::internal {
namespace {

using protocol::kComboInterface;
using protocol::kConnectionPointInterface;
using protocol::kDispatchInterface;
using protocol::kEventsInterface;
using protocol::kStateInterface;
using protocol::kUnknownInterface;

// The signature of a call of `m` with all its in-arguments.
std::string In(const protocol::Member& m) { return protocol::Signature(m.in); }

using bus::Check;

// Reads a record-set reference (protocol::kRecordsetType): empty is null.
std::shared_ptr<Recordset> ReadRecordset(sd_bus_message* m, RecordsetCache& files) {
  Check(sd_bus_message_enter_container(m, 'a', protocol::kRecordsetEntry), "reading a record set");
  std::shared_ptr<Recordset> rs;
  if (Check(sd_bus_message_enter_container(m, 'r', protocol::kRecordsetFields), "reading a record set") > 0) {
    FileSlice slice;
    std::uint64_t offset = 0, size = 0;
    // Field by field: sd_bus_message_read's format parsing costs more than the reads.
    Check(sd_bus_message_read_basic(m, 'h', &slice.fd), "reading a record set");
    Check(sd_bus_message_read_basic(m, 't', &offset), "reading a record set");
    Check(sd_bus_message_read_basic(m, 't', &size), "reading a record set");
    Check(sd_bus_message_exit_container(m), "reading a record set");
    slice.offset = offset;
    slice.size = size;
    // The descriptor belongs to the message; the mapping keeps a duplicate.
    rs = files.Open(slice);
  }
  // Leaving the array fails while entries are left in it.
  if (sd_bus_message_exit_container(m) < 0)
    throw AutomationError(hresult::kUnexpected, source::kClient, "More than one record set in a reply.");
  return rs;
}

void AppendArg(sd_bus_message* m, const DispArg& a) {
  if (const auto* s = std::get_if<std::string>(&a)) {
    Check(sd_bus_message_append(m, "v", "s", s->c_str()), "building a call");
  } else if (const auto* i = std::get_if<std::int32_t>(&a)) {
    Check(sd_bus_message_append(m, "v", "i", *i), "building a call");
  } else if (const auto* d = std::get_if<double>(&a)) {
    Check(sd_bus_message_append(m, "v", "d", *d), "building a call");
  } else if (const auto* b = std::get_if<bool>(&a)) {
    Check(sd_bus_message_append(m, "v", "b", static_cast<int>(*b)), "building a call");
  } else if (const auto* x = std::get_if<std::int64_t>(&a)) {
    Check(sd_bus_message_append(m, "v", "x", *x), "building a call");
  } else if (const auto* v = std::get_if<std::vector<std::string>>(&a)) {
    Check(sd_bus_message_open_container(m, 'v', "as"), "building a call");
    Check(sd_bus_message_open_container(m, 'a', "s"), "building a call");
    for (const auto& s : *v) Check(sd_bus_message_append_basic(m, 's', s.c_str()), "building a call");
    Check(sd_bus_message_close_container(m), "building a call");
    Check(sd_bus_message_close_container(m), "building a call");
  }
}

}  // namespace

ComboDB::ComboDB(std::shared_ptr<SessionCore> core, std::shared_ptr<bus::BusConnection> conn,
                 std::shared_ptr<ServerLink> link, std::string destination, std::string server, std::string path)
    : core_(std::move(core)),
      conn_(std::move(conn)),
      link_(std::move(link)),
      destination_(std::move(destination)),
      server_(std::move(server)),
      path_(std::move(path)) {
  ++link_->objects;
  core_->objects.push_back(this);
}

ComboDB::~ComboDB() {
  std::erase(core_->objects, this);
  *alive_ = false;
  sink_slot_.reset();
  if (released_) return;
  --link_->objects;
  if (link_->gone || !conn_->IsOpen()) return;
  try {
    bus::Message call = NewCall(kUnknownInterface, protocol::kRelease.name);
    sd_bus_message_set_expect_reply(call.get(), 0);
    conn_->Send(call);
    conn_->Flush();
  } catch (const AutomationError&) {
    // The server is gone already; nothing to release.
  }
}

bus::Message ComboDB::NewCall(const char* interface, const char* member) {
  return bus::NewMethodCall(conn_->get(), destination_.c_str(), path_.c_str(), interface, member);
}

bus::Message ComboDB::Call(const bus::Message& call) { return std::move(CallAll({call}).front()); }

std::vector<bus::Message> ComboDB::CallAll(const std::vector<bus::Message>& calls) {
  // Holds the session core: a handler run during the wait may drop the
  // last other reference.
  const std::shared_ptr<SessionCore> core = core_;
  const std::shared_ptr<bus::BusConnection> conn = conn_;
  const std::shared_ptr<ServerLink> link = link_;
  // Whatever the transport would say (a closed socket, an unknown name),
  // the application learns one thing: this object's server has gone.
  const auto server_gone = [] {
    return AutomationError(hresult::kDisconnected, source::kClient,
                           "The server has gone (it ended or was killed): its objects no longer exist; create a new "
                           "object to start it again.");
  };
  if (link->gone) throw server_gone();
  try {
    std::vector<bus::Message> replies = conn->CallAllAndWait(calls, core->CallTimeout());
    for (const bus::Message& reply : replies)
      if (sd_bus_message_is_method_error(reply.get(), nullptr)) throw bus::ErrorFromReply(reply.get());
    return replies;
  } catch (const AutomationError& e) {
    // A unique name is never given again: "no such name" for it means the
    // server has ended, which the bus may not have told us yet.
    if (!link->gone && !conn->IsPeer() && e.number() == hresult::kServerUnavailable) LoseServer(core, *link);
    if (!link->gone && !conn->IsOpen()) LoseServer(core, *link);
    if (link->gone) throw server_gone();
    throw;
  }
}

void ComboDB::Init(std::int32_t pDmy) {
  bus::Message call = NewCall(kComboInterface, protocol::kInit.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kInit).c_str(), pDmy), "building a call");
  Call(call);
}

void ComboDB::AddComboList(const std::string& connectstring, const std::string& tableorquery,
                           const std::string& columnvisible, const std::string& columnItemData,
                           const std::string& wherepart) {
  AddComboLists({{connectstring, tableorquery, columnvisible, columnItemData, wherepart}});
}

void ComboDB::AddComboLists(const std::vector<ListToAdd>& lists) {
  std::vector<bus::Message> calls;
  calls.reserve(lists.size());
  for (const ListToAdd& l : lists) {
    calls.push_back(NewCall(kComboInterface, protocol::kAddComboList.name));
    Check(sd_bus_message_append(calls.back().get(), In(protocol::kAddComboList).c_str(), l.connectstring.c_str(),
                                l.tableorquery.c_str(), l.columnvisible.c_str(), l.columnItemData.c_str(),
                                l.wherepart.c_str()),
          "building a call");
  }
  CallAll(calls);
}

void ComboDB::Refresh(const std::string& tableorquery) {
  bus::Message call = NewCall(kComboInterface, protocol::kRefresh.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kRefresh).c_str(), tableorquery.c_str()), "building a call");
  Call(call);
}

std::shared_ptr<Recordset> ComboDB::ComboList(const std::string& tableorquery) {
  const bus::StatePageReader* page = StatePage();
  if (page) {
    if (auto hit = CachedComboList(tableorquery)) return *hit;
  }
  const std::uint64_t before = page ? page->Load() : 0;
  bus::Message call = NewCall(kComboInterface, protocol::kComboList.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kComboList).c_str(), tableorquery.c_str()), "building a call");
  bus::Message reply = Call(call);
  std::shared_ptr<Recordset> rs = ReadRecordset(reply.get(), core_->record_files);
  // The same word before and after the call: nothing changed while the
  // server answered, so the answer holds until the word changes. Answers
  // kept from an earlier word can never hold again: they go, and with them
  // the files only they kept mapped.
  if (state_ && state_->Load() == before && bus::StatePageReader::AllLoaded(before)) {
    if (before != cached_state_) {
      cached_lists_.clear();
      cached_state_ = before;
    }
    cached_lists_[tableorquery] =
        rs ? CachedList{rs->Mapping(), rs->Block(), ++core_->answers_used} : CachedList{};
    if (rs && core_->record_files.FilesMapped() > kMaxKeptFiles) TrimKeptFiles();
  } else {
    cached_lists_.erase(tableorquery);
  }
  return rs;
}

void ComboDB::TrimKeptFiles() {
  // The server packs small blocks into new files as it loads more: answers
  // kept from before then sit in files the server has let go, which no
  // answer given since came from. The files whose answers were given
  // longest ago go (their lists' next ComboList is a call, which brings the
  // file the rows are in now) until a quarter of the bound is free.
  std::map<const bus::ReadOnlyMapping*, std::uint64_t> last_used;
  for (const ComboDB* object : core_->objects)
    for (const auto& [name, kept] : object->cached_lists_)
      if (kept.file) last_used[kept.file.get()] = std::max(last_used[kept.file.get()], kept.used);
  std::vector<std::pair<std::uint64_t, const bus::ReadOnlyMapping*>> by_use;
  for (const auto& [file, used] : last_used) by_use.emplace_back(used, file);
  std::sort(by_use.begin(), by_use.end());
  const std::size_t keep = kMaxKeptFiles * 3 / 4;
  const std::size_t drop = by_use.size() > keep ? by_use.size() - keep : 0;
  std::set<const bus::ReadOnlyMapping*> dropped;
  for (std::size_t i = 0; i < drop; ++i) dropped.insert(by_use[i].second);
  for (ComboDB* object : core_->objects)
    std::erase_if(object->cached_lists_, [&](const auto& entry) { return dropped.contains(entry.second.file.get()); });
}

std::optional<std::shared_ptr<Recordset>> ComboDB::CachedComboList(const std::string& tableorquery) {
  if (!cached_lists_.contains(tableorquery)) return std::nullopt;
  // Handle what has arrived, as a call's wait would: events, and the news
  // that the connection or the server has gone.
  core_->loop.RunOnce(std::chrono::milliseconds(0));
  const auto it = cached_lists_.find(tableorquery);  // a handler may have changed the cache
  if (it == cached_lists_.end()) return std::nullopt;
  if (!state_ || released_ || link_->gone || !conn_->IsOpen() || state_->Load() != cached_state_) {
    cached_lists_.clear();
    return std::nullopt;
  }
  if (!it->second.rows) return std::shared_ptr<Recordset>();
  it->second.used = ++core_->answers_used;
  return Recordset::Share(it->second.file, it->second.rows);
}

const bus::StatePageReader* ComboDB::StatePage() {
  if (!core_->cache_lists || released_) return nullptr;
  if (!state_asked_) {
    state_asked_ = true;
    try {
      bus::Message reply = Call(NewCall(kStateInterface, protocol::kStateFile.name));
      int fd = -1;
      Check(sd_bus_message_read_basic(reply.get(), 'h', &fd), "reading a reply");
      auto page = std::make_unique<bus::StatePageReader>(fd);
      // A direct connection closes with the server; on the bus, the page
      // may be trusted only while the link watches the server's name.
      if (!conn_->IsPeer() && !link_->watch) return nullptr;
      state_ = std::move(page);
    } catch (const AutomationError&) {
      // A server without state pages, or a page that fails the checks:
      // every ComboList stays a call.
    }
  }
  return state_.get();
}

std::vector<std::int32_t> ComboDB::GetIDsOfNames(const std::vector<std::string>& names) {
  bus::Message call = NewCall(kDispatchInterface, protocol::kGetIDsOfNames.name);
  Check(sd_bus_message_open_container(call.get(), 'a', "s"), "building a call");
  for (const auto& n : names) Check(sd_bus_message_append_basic(call.get(), 's', n.c_str()), "building a call");
  Check(sd_bus_message_close_container(call.get()), "building a call");
  bus::Message reply = Call(call);
  const void* data = nullptr;
  std::size_t size = 0;
  Check(sd_bus_message_read_array(reply.get(), 'i', &data, &size), "reading a reply");
  std::vector<std::int32_t> ids(size / sizeof(std::int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
  return ids;
}

std::optional<std::shared_ptr<Recordset>> ComboDB::Invoke(std::int32_t dispid, std::uint16_t flags,
                                                          const std::vector<DispArg>& args,
                                                          const std::vector<std::int32_t>& named_positions) {
  bus::Message call = NewCall(kDispatchInterface, protocol::kInvoke.name);
  sd_bus_message* m = call.get();
  Check(sd_bus_message_append(m, "iq", dispid, flags), "building a call");
  Check(sd_bus_message_open_container(m, 'a', "v"), "building a call");
  for (const DispArg& a : args) AppendArg(m, a);
  Check(sd_bus_message_close_container(m), "building a call");
  Check(sd_bus_message_append_array(m, 'i', named_positions.data(), named_positions.size() * sizeof(std::int32_t)),
        "building a call");
  bus::Message reply = Call(call);
  sd_bus_message* r = reply.get();
  Check(sd_bus_message_enter_container(r, 'a', "v"), "reading a reply");
  std::optional<std::shared_ptr<Recordset>> result;
  char type = 0;
  const char* contents = nullptr;
  if (Check(sd_bus_message_peek_type(r, &type, &contents), "reading a reply") > 0) {
    if (!contents || std::strcmp(contents, protocol::kRecordsetType) != 0)
      throw AutomationError(hresult::kUnexpected, source::kClient, "Unexpected result type of Invoke.");
    Check(sd_bus_message_enter_container(r, 'v', protocol::kRecordsetType), "reading a reply");
    result = ReadRecordset(r, core_->record_files);
    Check(sd_bus_message_exit_container(r), "reading a reply");
  }
  Check(sd_bus_message_exit_container(r), "reading a reply");
  return result;
}

template <typename F>
HandlerId ComboDB::AddHandler(std::vector<Handler<F>>& list, F fn, void (ComboDB::*attach)()) {
  const HandlerId id = next_handler_++;
  list.push_back({id, std::move(fn)});
  try {
    (this->*attach)();
  } catch (...) {
    list.pop_back();
    throw;
  }
  return id;
}

template <typename F>
void ComboDB::SetSoleHandler(std::vector<Handler<F>>& list, HandlerId& id, F fn, void (ComboDB::*attach)()) {
  if (id) RemoveHandler(std::exchange(id, 0));
  if (fn) id = AddHandler(list, std::move(fn), attach);
}

HandlerId ComboDB::AddDataSourceReadyHandler(std::function<void(const std::string&)> handler) {
  return AddHandler(on_data_source_ready_, std::move(handler), &ComboDB::EnsureSink);
}

HandlerId ComboDB::AddReadyHandler(std::function<void()> handler) {
  return AddHandler(on_ready_, std::move(handler), &ComboDB::EnsureSink);
}

bool ComboDB::RemoveHandler(HandlerId id) {
  const auto matches = [id](const auto& h) { return h.id == id; };
  return std::erase_if(on_data_source_ready_, matches) + std::erase_if(on_ready_, matches) +
             std::erase_if(on_load_failed_, matches) >
         0;
}

HandlerId ComboDB::AddLoadFailedHandler(LoadFailedFn handler) {
  return AddHandler(on_load_failed_, std::move(handler), &ComboDB::EnsureLoadFailureWatch);
}

void ComboDB::OnLoadFailed(LoadFailedFn handler) {
  SetSoleHandler(on_load_failed_, sole_load_failed_, std::move(handler), &ComboDB::EnsureLoadFailureWatch);
}

void ComboDB::EnsureLoadFailureWatch() {
  if (load_failed_filter_) return;
  // The filter first: a signal for a pass that fails right after the
  // server's answer must find it.
  bus::ObjectSlot filter = conn_->AddFilter([this](sd_bus_message* m) { return OnLoadFailedMessage(m); });
  bus::Message call = NewCall(protocol::kLoadStatusInterface, protocol::kWatchLoadFailures.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kWatchLoadFailures).c_str(), 1), "building a call");
  Call(call);
  load_failed_filter_ = std::move(filter);
}

bool ComboDB::OnLoadFailedMessage(sd_bus_message* m) {
  // Inside bus processing, for every message on the connection: take only
  // this object's signal, from its server, and run the handlers from the
  // loop, as events are.
  // A signal needs no answer: it goes on to any other filter either way.
  if (sd_bus_message_is_signal(m, protocol::kLoadStatusInterface, protocol::kLoadFailed.name) <= 0) return false;
  const char* path = sd_bus_message_get_path(m);
  if (!path || path_ != path) return false;
  const char* sender = sd_bus_message_get_sender(m);
  if (!conn_->IsPeer() && !(sender && server_ == sender)) return false;  // not from the server: ignored
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<SessionCore> weak_core = core_;
  core_->loop.Post([this, alive, weak_core, msg = bus::Message::Ref(m)] {
    const std::shared_ptr<SessionCore> core = weak_core.lock();
    if (!core || alive.expired()) return;
    const char* list = nullptr;
    const char* source = nullptr;
    const char* description = nullptr;
    std::int32_t number = 0;
    if (sd_bus_message_read(msg.get(), protocol::Signature(protocol::kLoadFailed.out).c_str(), &list, &number,
                            &source, &description) < 0)
      return;  // not the contract's signal: nothing to report
    const AutomationError error(number, source ? source : "", description ? description : "");
    const std::string name = list ? list : "";
    const auto handlers = on_load_failed_;
    for (const auto& h : handlers) {
      if (alive.expired()) break;
      try {
        h.fn(name, error);
      } catch (...) {
        // Nobody waits for this handler: its failure goes nowhere.
      }
    }
  });
  return false;
}

void ComboDB::OnDataSourceReady(std::function<void(const std::string&)> handler) {
  SetSoleHandler(on_data_source_ready_, sole_data_source_ready_, std::move(handler), &ComboDB::EnsureSink);
}

void ComboDB::OnReady(std::function<void()> handler) {
  SetSoleHandler(on_ready_, sole_ready_, std::move(handler), &ComboDB::EnsureSink);
}

void ComboDB::EnsureSink() {
  if (cookie_) return;
  if (!sink_slot_) {
    sink_path_ = protocol::kSinkPathPrefix + std::to_string(core_->next_sink++);
    sink_slot_ = conn_->AddObject(sink_path_, [this](sd_bus_message* m) { return OnSinkMessage(m); });
  }
  bus::Message call = NewCall(kConnectionPointInterface, protocol::kAdvise.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kAdvise).c_str(), sink_path_.c_str()), "building a call");
  bus::Message reply = Call(call);
  std::uint32_t cookie = 0;
  Check(sd_bus_message_read(reply.get(), "u", &cookie), "reading a reply");
  cookie_ = cookie;
}

void ComboDB::Unadvise() {
  if (!cookie_) return;
  bus::Message call = NewCall(kConnectionPointInterface, protocol::kUnadvise.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kUnadvise).c_str(), *cookie_), "building a call");
  cookie_.reset();
  Call(call);
}

bool ComboDB::OnSinkMessage(sd_bus_message* m) {
  // Inside bus processing: queue the event; the loop runs the handler on
  // this thread and answers afterwards.
  const bool ready = sd_bus_message_is_method_call(m, kEventsInterface, protocol::kReady.name) > 0;
  const bool data = sd_bus_message_is_method_call(m, kEventsInterface, protocol::kDataSourceReady.name) > 0;
  if (!ready && !data) return false;
  // On the bus any program could call the sink: only the server that holds
  // this object may raise its events. A direct connection has no one else.
  const char* sender = sd_bus_message_get_sender(m);
  const bool from_server = conn_->IsPeer() || (sender && server_ == sender);
  std::weak_ptr<bool> alive = alive_;
  // The task lives in the session's own loop: it holds the session only
  // weakly (a strong hold would be a cycle that a task left queued at the
  // end never breaks), and keeps it alive while it runs.
  std::weak_ptr<SessionCore> weak_core = core_;
  core_->loop.Post([this, alive, weak_core, conn = conn_, msg = bus::Message::Ref(m), ready, from_server] {
    const std::shared_ptr<SessionCore> core = weak_core.lock();
    if (!core) return;
    // A handler's own failure goes back to the server, which skips this
    // sink; it does not unwind the caller's wait.
    const bus::Message reply = bus::ReplyOrError(msg.get(), source::kClient, [&] {
      if (!from_server) throw AutomationError(hresult::kAccessDenied, source::kClient, "Access is denied.");
      if (!alive.expired()) {
        // Copies: a handler may add or remove handlers, or destroy this
        // object (alive then expires and the rest are skipped).
        if (ready) {
          const auto handlers = on_ready_;
          for (const auto& h : handlers)
            if (!alive.expired()) h.fn();
        } else {
          const char* name = nullptr;
          Check(sd_bus_message_read(msg.get(), "s", &name), "reading an event");
          const std::string text = name ? name : "";
          const auto handlers = on_data_source_ready_;
          for (const auto& h : handlers)
            if (!alive.expired()) h.fn(text);
        }
      }
      return bus::NewMethodReturn(msg.get());
    });
    if (!reply || !conn->IsOpen()) return;
    try {
      conn->Send(reply);
    } catch (const AutomationError&) {
      // The server has gone; nobody waits for this answer.
    }
  });
  return true;
}

void ComboDB::Release() {
  if (released_) return;
  bus::Message call = NewCall(kUnknownInterface, protocol::kRelease.name);
  released_ = true;
  --link_->objects;
  cached_lists_.clear();
  state_.reset();
  cookie_.reset();
  Call(call);
}

}  // namespace tarnwick::client::internal
