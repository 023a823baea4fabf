#include "tarnwick/combo_db.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "client/combo_db_impl.h"
#include "platform/bus/errors.h"
#include "platform/protocol/protocol.h"

namespace tarnwick::client {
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

void AppendArg(sd_bus_message* m, const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kText: Check(sd_bus_message_append(m, "v", "s", a.text().c_str()), "building a call"); break;
    case Arg::Kind::kInt32:
      Check(sd_bus_message_append(m, "v", "i", static_cast<std::int32_t>(a.integer())), "building a call");
      break;
    case Arg::Kind::kDouble: Check(sd_bus_message_append(m, "v", "d", a.real()), "building a call"); break;
    case Arg::Kind::kBoolean:
      Check(sd_bus_message_append(m, "v", "b", static_cast<int>(a.integer() != 0)), "building a call");
      break;
    case Arg::Kind::kInt64: Check(sd_bus_message_append(m, "v", "x", a.integer()), "building a call"); break;
    case Arg::Kind::kTextList:
      Check(sd_bus_message_open_container(m, 'v', "as"), "building a call");
      Check(sd_bus_message_open_container(m, 'a', "s"), "building a call");
      for (const auto& s : a.texts()) Check(sd_bus_message_append_basic(m, 's', s.c_str()), "building a call");
      Check(sd_bus_message_close_container(m), "building a call");
      Check(sd_bus_message_close_container(m), "building a call");
      break;
  }
}

}  // namespace

ComboDB::Impl::Impl(std::shared_ptr<Session::Impl> core, std::shared_ptr<bus::BusConnection> conn,
                    std::shared_ptr<ServerLink> link, std::string destination, std::string server, std::string path)
    : core(std::move(core)),
      conn(std::move(conn)),
      link(std::move(link)),
      destination(std::move(destination)),
      server(std::move(server)),
      path(std::move(path)) {
  ++this->link->objects;
  this->core->objects.push_back(this);
}

ComboDB::Impl::~Impl() {
  std::erase(core->objects, this);
  *alive = false;
  sink_slot.reset();
  if (released) return;
  --link->objects;
  if (link->gone || !conn->IsOpen()) return;
  try {
    bus::Message call = NewCall(kUnknownInterface, protocol::kRelease.name);
    sd_bus_message_set_expect_reply(call.get(), 0);
    conn->Send(call);
    conn->Flush();
  } catch (const AutomationError&) {
    // The server is gone already; nothing to release.
  }
}

ComboDB::ComboDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ComboDB::~ComboDB() = default;

std::string ComboDB::Path() const { return impl_->path; }
std::string ComboDB::Server() const { return impl_->server; }
bool ComboDB::Direct() const { return impl_->conn->IsPeer(); }
bool ComboDB::RemoveHandler(HandlerId id) { return impl_->RemoveHandler(id); }
std::optional<std::shared_ptr<Recordset>> ComboDB::CachedComboList(const std::string& tableorquery) {
  return impl_->CachedComboList(tableorquery);
}

bus::Message ComboDB::Impl::NewCall(const char* interface, const char* member) {
  return bus::NewMethodCall(conn->get(), destination.c_str(), path.c_str(), interface, member);
}

bus::Message ComboDB::Impl::Call(const bus::Message& call) { return std::move(CallAll({call}).front()); }

std::vector<bus::Message> ComboDB::Impl::CallAll(const std::vector<bus::Message>& calls) {
  // Holds the session core: a handler run during the wait may drop the
  // last other reference.
  const std::shared_ptr<Session::Impl> held_core = core;
  const std::shared_ptr<bus::BusConnection> held_conn = conn;
  const std::shared_ptr<ServerLink> held_link = link;
  // Whatever the transport would say (a closed socket, an unknown name),
  // the application learns one thing: this object's server has gone.
  const auto server_gone = [] {
    return AutomationError(hresult::kDisconnected, source::kClient,
                           "The server has gone (it ended or was killed): its objects no longer exist; create a new "
                           "object to start it again.");
  };
  if (held_link->gone) throw server_gone();
  try {
    std::vector<bus::Message> replies = held_conn->CallAllAndWait(calls, held_core->CallTimeout());
    for (const bus::Message& reply : replies)
      if (sd_bus_message_is_method_error(reply.get(), nullptr)) throw bus::ErrorFromReply(reply.get());
    return replies;
  } catch (const AutomationError& e) {
    // A unique name is never given again: "no such name" for it means the
    // server has ended, which the bus may not have told us yet.
    if (!held_link->gone && !held_conn->IsPeer() && e.number() == hresult::kServerUnavailable)
      LoseServer(held_core, *held_link);
    if (!held_link->gone && !held_conn->IsOpen()) LoseServer(held_core, *held_link);
    if (held_link->gone) throw server_gone();
    throw;
  }
}

void ComboDB::Init(std::int32_t pDmy) {
  bus::Message call = impl_->NewCall(kComboInterface, protocol::kInit.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kInit).c_str(), pDmy), "building a call");
  impl_->Call(call);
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
    calls.push_back(impl_->NewCall(kComboInterface, protocol::kAddComboList.name));
    Check(sd_bus_message_append(calls.back().get(), In(protocol::kAddComboList).c_str(), l.connectstring.c_str(),
                                l.tableorquery.c_str(), l.columnvisible.c_str(), l.columnItemData.c_str(),
                                l.wherepart.c_str()),
          "building a call");
  }
  impl_->CallAll(calls);
}

void ComboDB::Refresh(const std::string& tableorquery) {
  bus::Message call = impl_->NewCall(kComboInterface, protocol::kRefresh.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kRefresh).c_str(), tableorquery.c_str()), "building a call");
  impl_->Call(call);
}

std::shared_ptr<Recordset> ComboDB::ComboList(const std::string& tableorquery) {
  const bus::StatePageReader* page = impl_->StatePage();
  if (page) {
    if (auto hit = impl_->CachedComboList(tableorquery)) return *hit;
  }
  const std::uint64_t before = page ? page->Load() : 0;
  bus::Message call = impl_->NewCall(kComboInterface, protocol::kComboList.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kComboList).c_str(), tableorquery.c_str()), "building a call");
  bus::Message reply = impl_->Call(call);
  std::shared_ptr<Recordset> rs = ReadRecordset(reply.get(), impl_->core->record_files);
  // The same word before and after the call: nothing changed while the
  // server answered, so the answer holds until the word changes. Answers
  // kept from an earlier word can never hold again: they go, and with them
  // the files only they kept mapped.
  if (impl_->state && impl_->state->Load() == before && bus::StatePageReader::AllLoaded(before)) {
    if (before != impl_->cached_state) {
      impl_->cached_lists.clear();
      impl_->cached_state = before;
    }
    impl_->cached_lists[tableorquery] =
        rs ? Impl::CachedList{Recordset::Impl::Of(*rs).mapping, Recordset::Impl::Of(*rs).Block(),
                              ++impl_->core->answers_used}
           : Impl::CachedList{};
    if (rs && impl_->core->record_files.FilesMapped() > Impl::kMaxKeptFiles) impl_->TrimKeptFiles();
  } else {
    impl_->cached_lists.erase(tableorquery);
  }
  return rs;
}

void ComboDB::Impl::TrimKeptFiles() {
  // The server packs small blocks into new files as it loads more: answers
  // kept from before then sit in files the server has let go, which no
  // answer given since came from. The files whose answers were given
  // longest ago go (their lists' next ComboList is a call, which brings the
  // file the rows are in now) until a quarter of the bound is free.
  std::map<const bus::ReadOnlyMapping*, std::uint64_t> last_used;
  for (const Impl* object : core->objects)
    for (const auto& [name, kept] : object->cached_lists)
      if (kept.file) last_used[kept.file.get()] = std::max(last_used[kept.file.get()], kept.used);
  std::vector<std::pair<std::uint64_t, const bus::ReadOnlyMapping*>> by_use;
  for (const auto& [file, used] : last_used) by_use.emplace_back(used, file);
  std::sort(by_use.begin(), by_use.end());
  const std::size_t keep = kMaxKeptFiles * 3 / 4;
  const std::size_t drop = by_use.size() > keep ? by_use.size() - keep : 0;
  std::set<const bus::ReadOnlyMapping*> dropped;
  for (std::size_t i = 0; i < drop; ++i) dropped.insert(by_use[i].second);
  for (Impl* object : core->objects)
    std::erase_if(object->cached_lists, [&](const auto& entry) { return dropped.contains(entry.second.file.get()); });
}

std::optional<std::shared_ptr<Recordset>> ComboDB::Impl::CachedComboList(const std::string& tableorquery) {
  if (!cached_lists.contains(tableorquery)) return std::nullopt;
  // Handle what has arrived, as a call's wait would: events, and the news
  // that the connection or the server has gone.
  core->loop.RunOnce(std::chrono::milliseconds(0));
  const auto it = cached_lists.find(tableorquery);  // a handler may have changed the cache
  if (it == cached_lists.end()) return std::nullopt;
  if (!state || released || link->gone || !conn->IsOpen() || state->Load() != cached_state) {
    cached_lists.clear();
    return std::nullopt;
  }
  if (!it->second.rows) return std::shared_ptr<Recordset>();
  it->second.used = ++core->answers_used;
  return Recordset::Impl::Make(it->second.file, it->second.rows);
}

const bus::StatePageReader* ComboDB::Impl::StatePage() {
  if (!core->cache_lists || released) return nullptr;
  if (!state_asked) {
    state_asked = true;
    try {
      bus::Message reply = Call(NewCall(kStateInterface, protocol::kStateFile.name));
      int fd = -1;
      Check(sd_bus_message_read_basic(reply.get(), 'h', &fd), "reading a reply");
      auto page = std::make_unique<bus::StatePageReader>(fd);
      // A direct connection closes with the server; on the bus, the page
      // may be trusted only while the link watches the server's name.
      if (!conn->IsPeer() && !link->watch) return nullptr;
      state = std::move(page);
    } catch (const AutomationError&) {
      // A server without state pages, or a page that fails the checks:
      // every ComboList stays a call.
    }
  }
  return state.get();
}

std::vector<std::int32_t> ComboDB::GetIDsOfNames(const std::vector<std::string>& names) {
  bus::Message call = impl_->NewCall(kDispatchInterface, protocol::kGetIDsOfNames.name);
  Check(sd_bus_message_open_container(call.get(), 'a', "s"), "building a call");
  for (const auto& n : names) Check(sd_bus_message_append_basic(call.get(), 's', n.c_str()), "building a call");
  Check(sd_bus_message_close_container(call.get()), "building a call");
  bus::Message reply = impl_->Call(call);
  const void* data = nullptr;
  std::size_t size = 0;
  Check(sd_bus_message_read_array(reply.get(), 'i', &data, &size), "reading a reply");
  std::vector<std::int32_t> ids(size / sizeof(std::int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
  return ids;
}

std::optional<std::shared_ptr<Recordset>> ComboDB::Invoke(std::int32_t dispid, std::uint16_t flags,
                                                          const std::vector<Arg>& args,
                                                          const std::vector<std::int32_t>& named_positions) {
  bus::Message call = impl_->NewCall(kDispatchInterface, protocol::kInvoke.name);
  sd_bus_message* m = call.get();
  Check(sd_bus_message_append(m, "iq", dispid, flags), "building a call");
  Check(sd_bus_message_open_container(m, 'a', "v"), "building a call");
  for (const Arg& a : args) AppendArg(m, a);
  Check(sd_bus_message_close_container(m), "building a call");
  Check(sd_bus_message_append_array(m, 'i', named_positions.data(), named_positions.size() * sizeof(std::int32_t)),
        "building a call");
  bus::Message reply = impl_->Call(call);
  sd_bus_message* r = reply.get();
  Check(sd_bus_message_enter_container(r, 'a', "v"), "reading a reply");
  std::optional<std::shared_ptr<Recordset>> result;
  char type = 0;
  const char* contents = nullptr;
  if (Check(sd_bus_message_peek_type(r, &type, &contents), "reading a reply") > 0) {
    if (!contents || std::strcmp(contents, protocol::kRecordsetType) != 0)
      throw AutomationError(hresult::kUnexpected, source::kClient, "Unexpected result type of Invoke.");
    Check(sd_bus_message_enter_container(r, 'v', protocol::kRecordsetType), "reading a reply");
    result = ReadRecordset(r, impl_->core->record_files);
    Check(sd_bus_message_exit_container(r), "reading a reply");
  }
  Check(sd_bus_message_exit_container(r), "reading a reply");
  return result;
}

template <typename F>
HandlerId ComboDB::Impl::AddHandler(std::vector<Handler<F>>& list, F fn, void (ComboDB::Impl::*attach)()) {
  const HandlerId id = next_handler++;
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
void ComboDB::Impl::SetSoleHandler(std::vector<Handler<F>>& list, HandlerId& id, F fn,
                                   void (ComboDB::Impl::*attach)()) {
  if (id) RemoveHandler(std::exchange(id, 0));
  if (fn) id = AddHandler(list, std::move(fn), attach);
}

HandlerId ComboDB::AddDataSourceReadyHandler(std::function<void(const std::string&)> handler) {
  return impl_->AddHandler(impl_->on_data_source_ready, std::move(handler), &ComboDB::Impl::EnsureSink);
}

HandlerId ComboDB::AddReadyHandler(std::function<void()> handler) {
  return impl_->AddHandler(impl_->on_ready, std::move(handler), &ComboDB::Impl::EnsureSink);
}

bool ComboDB::Impl::RemoveHandler(HandlerId id) {
  const auto matches = [id](const auto& h) { return h.id == id; };
  return std::erase_if(on_data_source_ready, matches) + std::erase_if(on_ready, matches) +
             std::erase_if(on_load_failed, matches) >
         0;
}

HandlerId ComboDB::AddLoadFailedHandler(LoadFailedHandler handler) {
  return impl_->AddHandler(impl_->on_load_failed, std::move(handler), &ComboDB::Impl::EnsureLoadFailureWatch);
}

void ComboDB::OnLoadFailed(LoadFailedHandler handler) {
  impl_->SetSoleHandler(impl_->on_load_failed, impl_->sole_load_failed, std::move(handler),
                        &ComboDB::Impl::EnsureLoadFailureWatch);
}

void ComboDB::Impl::EnsureLoadFailureWatch() {
  if (load_failed_filter) return;
  // The filter first: a signal for a pass that fails right after the
  // server's answer must find it.
  bus::ObjectSlot filter = conn->AddFilter([this](sd_bus_message* m) { return OnLoadFailedMessage(m); });
  bus::Message call = NewCall(protocol::kLoadStatusInterface, protocol::kWatchLoadFailures.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kWatchLoadFailures).c_str(), 1), "building a call");
  Call(call);
  load_failed_filter = std::move(filter);
}

bool ComboDB::Impl::OnLoadFailedMessage(sd_bus_message* m) {
  // Inside bus processing, for every message on the connection: take only
  // this object's signal, from its server, and run the handlers from the
  // loop, as events are.
  // A signal needs no answer: it goes on to any other filter either way.
  if (sd_bus_message_is_signal(m, protocol::kLoadStatusInterface, protocol::kLoadFailed.name) <= 0) return false;
  const char* object_path = sd_bus_message_get_path(m);
  if (!object_path || path != object_path) return false;
  const char* sender = sd_bus_message_get_sender(m);
  if (!conn->IsPeer() && !(sender && server == sender)) return false;  // not from the server: ignored
  std::weak_ptr<bool> live = alive;
  std::weak_ptr<Session::Impl> weak_core = core;
  core->loop.Post([this, live, weak_core, msg = bus::Message::Ref(m)] {
    const std::shared_ptr<Session::Impl> held = weak_core.lock();
    if (!held || live.expired()) return;
    const char* list = nullptr;
    const char* source = nullptr;
    const char* description = nullptr;
    std::int32_t number = 0;
    if (sd_bus_message_read(msg.get(), protocol::Signature(protocol::kLoadFailed.out).c_str(), &list, &number,
                            &source, &description) < 0)
      return;  // not the contract's signal: nothing to report
    const AutomationError error(number, source ? source : "", description ? description : "");
    const std::string name = list ? list : "";
    const auto handlers = on_load_failed;
    for (const auto& h : handlers) {
      if (live.expired()) break;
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
  impl_->SetSoleHandler(impl_->on_data_source_ready, impl_->sole_data_source_ready, std::move(handler),
                        &ComboDB::Impl::EnsureSink);
}

void ComboDB::OnReady(std::function<void()> handler) {
  impl_->SetSoleHandler(impl_->on_ready, impl_->sole_ready, std::move(handler), &ComboDB::Impl::EnsureSink);
}

void ComboDB::Impl::EnsureSink() {
  if (cookie) return;
  if (!sink_slot) {
    sink_path = protocol::kSinkPathPrefix + std::to_string(core->next_sink++);
    sink_slot = conn->AddObject(sink_path, [this](sd_bus_message* m) { return OnSinkMessage(m); });
  }
  bus::Message call = NewCall(kConnectionPointInterface, protocol::kAdvise.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kAdvise).c_str(), sink_path.c_str()), "building a call");
  bus::Message reply = Call(call);
  std::uint32_t advised = 0;
  Check(sd_bus_message_read(reply.get(), "u", &advised), "reading a reply");
  cookie = advised;
}

void ComboDB::Unadvise() {
  if (!impl_->cookie) return;
  bus::Message call = impl_->NewCall(kConnectionPointInterface, protocol::kUnadvise.name);
  Check(sd_bus_message_append(call.get(), In(protocol::kUnadvise).c_str(), *impl_->cookie), "building a call");
  impl_->cookie.reset();
  impl_->Call(call);
}

bool ComboDB::Impl::OnSinkMessage(sd_bus_message* m) {
  // Inside bus processing: queue the event; the loop runs the handler on
  // this thread and answers afterwards.
  const bool ready = sd_bus_message_is_method_call(m, kEventsInterface, protocol::kReady.name) > 0;
  const bool data = sd_bus_message_is_method_call(m, kEventsInterface, protocol::kDataSourceReady.name) > 0;
  if (!ready && !data) return false;
  // On the bus any program could call the sink: only the server that holds
  // this object may raise its events. A direct connection has no one else.
  const char* sender = sd_bus_message_get_sender(m);
  const bool from_server = conn->IsPeer() || (sender && server == sender);
  std::weak_ptr<bool> live = alive;
  // The task lives in the session's own loop: it holds the session only
  // weakly (a strong hold would be a cycle that a task left queued at the
  // end never breaks), and keeps it alive while it runs.
  std::weak_ptr<Session::Impl> weak_core = core;
  core->loop.Post([this, live, weak_core, conn = conn, msg = bus::Message::Ref(m), ready, from_server] {
    const std::shared_ptr<Session::Impl> held = weak_core.lock();
    if (!held) return;
    // A handler's own failure goes back to the server, which skips this
    // sink; it does not unwind the caller's wait.
    const bus::Message reply = bus::ReplyOrError(msg.get(), source::kClient, [&] {
      if (!from_server) throw AutomationError(hresult::kAccessDenied, source::kClient, "Access is denied.");
      if (!live.expired()) {
        // Copies: a handler may add or remove handlers, or destroy this
        // object (alive then expires and the rest are skipped).
        if (ready) {
          const auto handlers = on_ready;
          for (const auto& h : handlers)
            if (!live.expired()) h.fn();
        } else {
          const char* name = nullptr;
          Check(sd_bus_message_read(msg.get(), "s", &name), "reading an event");
          const std::string text = name ? name : "";
          const auto handlers = on_data_source_ready;
          for (const auto& h : handlers)
            if (!live.expired()) h.fn(text);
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
  if (impl_->released) return;
  bus::Message call = impl_->NewCall(kUnknownInterface, protocol::kRelease.name);
  impl_->released = true;
  --impl_->link->objects;
  impl_->cached_lists.clear();
  impl_->state.reset();
  impl_->cookie.reset();
  impl_->Call(call);
}

}  // namespace tarnwick::client
