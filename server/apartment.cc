#include "server/apartment.h"

#include <algorithm>
#include <string_view>

#include "platform/bus/errors.h"
#include "platform/ipc/block_files.h"
#include "platform/protocol/interface_xml.h"
#include "server/combo_object.h"
#include "server/dispatch_table.h"
#include "server/type_library.h"

namespace tarnwick::server {

Apartment::Apartment(std::string owner, Kind kind, Shared shared, Connect connect, std::function<void()> on_end)
    : owner_(std::move(owner)),
      direct_(kind == Kind::kDirect),
      shared_(shared),
      on_end_(std::move(on_end)),
      data_(shared.loaders, std::make_shared<bus::MemfdBlockStorage>(), shared.early_reads),
      thread_([this, connect = std::move(connect)]() mutable { Main(std::move(connect)); }) {}

Apartment::~Apartment() { Join(); }

void Apartment::Join() {
  End();
  if (thread_.joinable()) thread_.join();
}

void Apartment::AddClientGoneHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hooks_mutex_);
  hooks_.push_back(std::move(hook));
}

void Apartment::ClientGone() {
  gone_->store(true);
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex_);
    hooks.swap(hooks_);
  }
  for (auto& hook : hooks) hook();
  End();
}

void Apartment::End() {
  // Nothing waits for the client any more: its sinks' deliveries under way
  // end at once, and queued calls are dropped, as when it has gone.
  gone_->store(true);
  remote_.Post([this] {
    ReleaseAll();
    end_ = true;
  });
}

void Apartment::Settle(std::shared_ptr<void> ticket) {
  remote_.Post([this, ticket] { SettleStep(ticket, true); });
}

void Apartment::SettleStep(std::shared_ptr<void> ticket, bool read) {
  // Inside a wait (a pass raising an event, a nested call), or with work
  // queued: look again shortly. At the top level with nothing queued: done.
  constexpr std::chrono::milliseconds kLookAgain{10};
  if (loop_.depth() > 1) {
    loop_.AddTimer(kLookAgain, [this, ticket, read] { SettleStep(ticket, read); });
    return;
  }
  if (read && conn_) {
    conn_->Process();  // queues the calls that have arrived
    loop_.Post([this, ticket] { SettleStep(ticket, false); });
  }
  // Otherwise the ticket goes with this task: settled.
}

void Apartment::Main(Connect connect) {
  try {
    conn_ = connect(loop_);
    if (direct_) {
      unread_ = std::make_unique<UnreadReplies>(shared_.limits.unread, shared_.unread_total);
      // A peer that connects and never completes the handshake holds a
      // thread and descriptors: a few seconds, not sd-bus's 90.
      loop_.AddTimer(kHandshakeLimit, [this] {
        if (conn_ && sd_bus_is_ready(conn_->get()) > 0) ready_.store(true);
        if (!ready_.load()) {
          gone_->store(true);
          end_ = true;
        }
      });
    } else {
      ready_.store(true);
    }
    // Through the handshake: from here on a client that sends nothing (or
    // half a message) is the gate's to bound, not a pending handshake.
    conn_->OnRunning([this] { ready_.store(true); });
    conn_->OnDisconnect([this] {
      gone_->store(true);
      ReleaseAll();
      end_ = true;
    });
    // Every path: the table answers each as its target wants (a direct
    // client may introspect from "/" down).
    slot_ = conn_->AddFallback("/", [this](sd_bus_message* m) { return Queue(m); });
    conn_->Kick();
    loop_.RunUntil([this] { return end_; });
  } catch (...) {
    // A connection that cannot even start (or no memory for it, or a
    // failure of the loop itself): the apartment ends, its client with it.
  }
  // Teardown on this thread, in order: objects (and the sinks and timers
  // they hold) before the connection they use.
  remote_.Close();
  try {
    ReleaseAll();
    ping_ = {};
    slot_.reset();
    // Flushing a connection still in its handshake would wait for the
    // handshake (up to sd-bus's 90 s).
    if (conn_ && sd_bus_is_ready(conn_->get()) > 0) conn_->Flush();
    conn_.reset();
    loop_.CancelTimer(idle_trim_timer_);
    // What the client left behind (answers it never read) is free now.
    shared_.trim.Request();
  } catch (...) {
  }
  deepest_.store(loop_.deepest());
  if (on_end_) on_end_();
}

bool Apartment::Queue(sd_bus_message* m) {
  // Runs inside bus processing: only take the message and queue the call.
  std::uint8_t type = 0;
  sd_bus_message_get_type(m, &type);
  if (type != SD_BUS_MESSAGE_METHOD_CALL) return false;
  ready_.store(true);  // a call comes only after the handshake
  if (CarriesDescriptors(m)) {
    // Dropped now, its descriptors with it (a bus client's never get here:
    // the router refuses them).
    if (bus::Message refusal = RefusalOfDescriptors(m)) loop_.Post([this, refusal] {
        try {
          conn_->Send(refusal);
        } catch (const AutomationError&) {
          // The connection is closing.
        }
      });
    return true;
  }
  loop_.Post([this, msg = bus::Message::Ref(m)] { RunCall(msg); });
  return true;
}

void Apartment::RunCall(const bus::Message& msg) {
  if (end_) return;  // disconnected while the call was queued
  sd_bus_message* m = msg.get();
  const bool wants_reply = sd_bus_message_get_expect_reply(m) > 0;
  bool answer = true;
  // Failures that are not ours (out of memory, a system error) are still
  // automation errors for the caller, and the server goes on.
  bus::Message reply = ReplyOrRefusal(m, [&]() -> bus::Message {
    // Every caller on this connection is the owner.
    const Route& route = CheckCall(m, owner_, shared_.directory);
    if (route.target != Target::kObject) {
      if (route.runs == Runs::kRouter) return route.router(*this, m);
      return (this->*route.apartment)(m);
    }
    auto it = objects_.find(sd_bus_message_get_path(m));
    if (it == objects_.end())
      throw AutomationError(hresult::kDisconnected, kDispatchSource,
                            "The object invoked has disconnected from its clients.");
    const std::shared_ptr<ComboObject> object = it->second;  // held for the whole call
    if (gone_->load()) {
      answer = false;  // its client has left: nobody to answer
      return {};
    }
    if (route.runs == Runs::kApartment) return (this->*route.apartment)(m);
    return object->Handle(route, m);
  });
  if (!answer) return;
  if (wants_reply && reply) Answer(m, std::move(reply));
  TrimMemoryWhenIdle();
}

void Apartment::Answer(sd_bus_message* call, bus::Message reply) {
  bool ping = false;
  if (unread_ && CarriesDescriptors(reply.get())) {
    if (unread_->MaySend()) {
      ping = unread_->Sent();
    } else {
      if (!unread_->Refused())
        shared_.log.Write(Logger::Level::kNotice, "client " + owner_ + " has " + std::to_string(unread_->Unread()) +
                                                      " unread answers carrying a descriptor: refusing such "
                                                      "answers until it reads them");
      // Dropping the answer closes its descriptor now.
      reply = bus::TryNewErrorReply(call, unread_->Refusal());
      if (!reply) return;
    }
  }
  try {
    conn_->Send(reply);
  } catch (const AutomationError&) {
    // The caller is gone or the connection is closing; nobody to tell.
  }
  if (ping) Ping();
  BoundUnsent();
}

void Apartment::BoundUnsent() {
  // A bus client's answers go to the router, which reads them all; a direct
  // client's wait in this connection's queue once its socket is full.
  std::uint64_t unsent = 0;
  if (!direct_ || end_ || !conn_ || sd_bus_get_n_queued_write(conn_->get(), &unsent) < 0 ||
      unsent <= shared_.limits.max_unsent_answers)
    return;
  shared_.log.Write(Logger::Level::kNotice,
                    "client " + owner_ + " does not read its answers: limit of unsent answers (" +
                        std::to_string(shared_.limits.max_unsent_answers) +
                        ") reached (TARNWICK_MAX_UNSENT_ANSWERS); closing its connection");
  // The peer sees the end at once (the router's copy of the socket included),
  // and every queued message is dropped, whatever the peer does.
  conn_->Close();
  gone_->store(true);
  ReleaseAll();
  end_ = true;
}

void Apartment::Ping() {
  try {
    ping_ = conn_->CallAsync(NewPeerPing(conn_->get(), nullptr), bus::BusConnection::kNoTimeout,
                             [this](const bus::Message& answer) {
                               // Only the peer answers on a direct connection (a closing one ends
                               // the apartment anyway).
                               loop_.Post([this, answer] {
                                 if (unread_ && unread_->PingAnswered()) Ping();
                               });
                             });
  } catch (const AutomationError&) {
    // The connection is closing: its answers stay counted as unread.
  }
}

bus::Message Apartment::CreateInstance(sd_bus_message* call) {
  if (gone_->load())
    throw AutomationError(hresult::kDisconnected, kDispatchSource, "The caller has left the bus.");
  RequireRoom("CreateInstance", "objects", objects_.size(), shared_.limits.max_objects, "TARNWICK_MAX_OBJECTS");
  auto combo = ADComboDB::Create(ComboEnv{timers_, data_, sleeper_, shared_.log});
  combo->SetLimits(shared_.limits.combo);
  // Registrations run on this thread, inside a call to one of objects_,
  // so the apartment is there to count them.
  combo->SetListAdmission(
      [this] { RequireRoom("AddComboList", "lists", ListsHeld(), shared_.limits.max_lists, "TARNWICK_MAX_LISTS"); });
  // A client that has left wants nothing more loaded: its running query is
  // stopped from the router's thread at once, without waiting for this
  // thread to come back from the driver.
  AddClientGoneHook([load = combo->RunningLoadHandle()] {
    if (auto running = load.lock()) running->Interrupt();
  });
  const std::string path = shared_.directory.Add(owner_);
  std::shared_ptr<ComboObject> object;
  try {
    // Events go to the owner over this apartment's own connection (the
    // peer: the direct client, or the router that passes them on).
    object = std::make_shared<ComboObject>(path, owner_, std::string(), gone_, std::move(combo), conn_, files_);
    objects_.emplace(path, object);
  } catch (...) {
    shared_.directory.Remove(path);
    throw;
  }
  if (shared_.watches)
    object->WatchChangesWith(shared_.watches, [this](EventLoop::Callback task) { return Post(std::move(task)); });
  created_any_.store(true);
  bus::Message reply = bus::NewMethodReturn(call);
  bus::Check(sd_bus_message_append(reply.get(), "o", path.c_str()), "building a reply");
  return reply;
}

void Apartment::RequireRoom(const char* operation, const char* what, std::uint64_t held, std::uint64_t limit,
                            const char* variable) const {
  if (held < limit) return;
  throw AutomationError(hresult::kQuotaExceeded, kDispatchSource,
                        std::string(operation) + ": the client holds as many " + what + " as it may: limit of " +
                            what + " per client (" + std::to_string(limit) + ") reached (" + variable +
                            "); release some first.");
}

std::uint64_t Apartment::ListsHeld() const {
  std::uint64_t lists = 0;
  for (const auto& [path, object] : objects_) lists += object->ListCount();
  return lists;
}

bus::Message Apartment::Release(sd_bus_message* call) {
  ReleaseObject(sd_bus_message_get_path(call));
  return bus::NewMethodReturn(call);
}

void Apartment::ReleaseObject(std::string path) {
  // A call still running on the object holds its own reference; the object
  // ends when the last of them returns.
  objects_.erase(path);
  shared_.directory.Remove(path);
  TrimMemoryLater();
}

void Apartment::ReleaseAll() {
  // A copy of the key: erasing the entry frees the map's own.
  while (!objects_.empty()) ReleaseObject(std::string(objects_.begin()->first));
}

void Apartment::TrimMemoryWhenIdle() {
  // A load leaves the allocator holding the memory its driver and buffers
  // used (the rows themselves live in sealed files): once calls have been
  // quiet for a moment, and a pass that a registration armed has run, hand
  // the free memory back to the system.
  // One timer for a burst of calls, not one per call: each call only notes
  // its time, and the timer looks again until the calls have been quiet.
  last_call_ = EventLoop::Clock::now();
  if (idle_trim_timer_ == 0) ArmIdleTrim(kIdleTrimDelay);
}

void Apartment::ArmIdleTrim(std::chrono::milliseconds delay) {
  idle_trim_timer_ = loop_.AddTimer(delay, [this] {
    idle_trim_timer_ = 0;
    const auto quiet = EventLoop::Clock::now() - last_call_;
    if (quiet < kIdleTrimDelay)
      ArmIdleTrim(std::chrono::ceil<std::chrono::milliseconds>(kIdleTrimDelay - quiet));
    else
      shared_.trim.Request();
  });
}

void Apartment::TrimMemoryLater() {
  // Released lists free their memory to the allocator, which keeps it; hand
  // it back to the system once this turn's calls (which may still hold an
  // object) have run, so a server that outlives its clients shrinks again.
  if (trim_posted_) return;
  trim_posted_ = true;
  loop_.Post([this] {
    trim_posted_ = false;
    shared_.trim.Request();
  });
}

}  // namespace tarnwick::server
