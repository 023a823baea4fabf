/*
 * Drives an sd-bus connection from an EventLoop. Rearm translates what sd-bus waits for into
 * descriptor watches and a timer; these, and the turns posted by Kick, call Process, which
 * dispatches messages to the C callbacks below and then calls Rearm again. Sending also ends in
 * Rearm, since sd-bus may have queued bytes or gained a timeout. A gated peer reads through a
 * socket pair fed by its MessageGate but writes straight to the peer, so it has two descriptors to
 * watch. Once disconnected_ is set, Process and Rearm return at once.
 */
#include "platform/bus/connection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "platform/base/descriptor_budget.h"
#include "platform/base/system_error.h"
#include "platform/bus/errors.h"

namespace tarnwick::bus {
namespace {

// Upper bound on messages handled per turn, so that a flood cannot starve
// the loop's timers and queued work.
constexpr int kMaxMessagesPerTurn = 64;

std::uint64_t NowMonotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

int OnObjectMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* handler = static_cast<ObjectSlot::Handler*>(userdata);
  return (*handler)(m) ? 1 : 0;
}

int OnTrackEmpty(sd_bus_track*, void* userdata) {
  auto* gone = static_cast<std::function<void()>*>(userdata);
  if (*gone) {
    // Moved to a local first: the callback may destroy the NameWatch that owns this function
    // object, which would otherwise end while running.
    auto callback = std::move(*gone);
    *gone = nullptr;  // once
    callback();
  }
  // Handled: sd-bus queues an empty track again after a handler that
  // returns 0, and every sd_bus_process would call it anew while the
  // watch lives -- a busy loop.
  return 1;
}

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<PendingCall::State*>(userdata);
  // sd-bus gives up its own reference after this handler, so the state takes one. Reply and done
  // are set before the callback, which thus sees a finished call. A timeout arrives here too, as
  // an error message.
  state->reply = Message::Ref(m);
  state->done = true;
  if (state->on_reply) {
    auto callback = std::move(state->on_reply);
    state->on_reply = nullptr;
    callback(state->reply);
  }
  return 1;
}

}  // namespace

BusConnection::BusConnection(EventLoop& loop, BusPtr bus) : loop_(loop), bus_(std::move(bus)) {
  fd_ = sd_bus_get_fd(bus_.get());
  if (fd_ >= 0) Rearm();  // a gated peer's descriptors are set by AcceptGatedPeer
}

std::unique_ptr<BusConnection> BusConnection::OpenSession(EventLoop& loop) {
  sd_bus* raw = nullptr;
  Check(sd_bus_open_user(&raw), "connecting to the session bus");
  BusPtr bus(raw);
  return std::unique_ptr<BusConnection>(new BusConnection(loop, std::move(bus)));
}

std::unique_ptr<BusConnection> BusConnection::OpenAddress(EventLoop& loop, const std::string& address) {
  sd_bus* raw = nullptr;
  Check(sd_bus_new(&raw), "sd_bus_new");
  BusPtr bus(raw);
  Check(sd_bus_set_address(raw, address.c_str()), "setting the bus address");
  Check(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
  Check(sd_bus_negotiate_fds(raw, 1), "sd_bus_negotiate_fds");
  Check(sd_bus_start(raw), "connecting to the bus");
  return std::unique_ptr<BusConnection>(new BusConnection(loop, std::move(bus)));
}

std::unique_ptr<BusConnection> BusConnection::AcceptPeer(EventLoop& loop, UniqueFd fd, sd_id128_t server_id) {
  return StartPeer(loop, std::move(fd), &server_id);
}

// Puts a gate between the peer and sd-bus: the gate reads the peer's socket and passes data into
// the socket pair, whose other end is sd-bus's input, while sd-bus's output is the peer's socket
// itself.
std::unique_ptr<BusConnection> BusConnection::AcceptGatedPeer(EventLoop& loop, UniqueFd fd, sd_id128_t server_id,
                                                              MessageGate::Limits limits,
                                                              std::shared_ptr<PartialBytes> totals,
                                                              MessageGate::Ended ended, Refusal refusal,
                                                              std::shared_ptr<std::atomic<bool>> heard) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
    throw SystemError(source::kBus, "socketpair for a direct connection", errno);
  UniqueFd bus_end(pair[0]), gate_end(pair[1]);
  // As large a buffer as sd-bus asks for its own sockets (where allowed):
  // sd-bus grows its buffer for a message with each read, so a large call
  // should arrive in few reads, not one per default-sized buffer.
  const int buffer = 8 << 20;
  if (::setsockopt(gate_end.get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) < 0)
    ::setsockopt(gate_end.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (WithinDescriptorBudget(bus_end.get()) < 0 || WithinDescriptorBudget(gate_end.get()) < 0)
    throw SystemError(source::kBus, "socketpair for a direct connection", EMFILE);
  // The gate needs its own descriptor for the peer's socket, because sd-bus will own and close the
  // one in fd.
  UniqueFd reader(WithinDescriptorBudget(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)));
  if (!reader) throw SystemError(source::kBus, "a descriptor for a direct connection", errno);
  sd_bus* raw = nullptr;
  Check(sd_bus_new(&raw), "sd_bus_new");
  BusPtr bus(raw);
  Check(sd_bus_set_fd(raw, bus_end.get(), fd.get()), "sd_bus_set_fd");
  // Released only once sd_bus_set_fd has succeeded: when Check throws, the two UniqueFds still own
  // them.
  const int in = bus_end.release(), out = fd.release();  // the sd_bus closes them from now on
  Check(sd_bus_set_server(raw, 1, server_id), "sd_bus_set_server");
  Check(sd_bus_set_anonymous(raw, 0), "sd_bus_set_anonymous");
  Check(sd_bus_negotiate_fds(raw, 1), "sd_bus_negotiate_fds");
  Check(sd_bus_start(raw), "starting a direct connection");
  std::unique_ptr<BusConnection> c(new BusConnection(loop, std::move(bus)));
  c->peer_ = true;
  c->fd_ = in;
  c->out_fd_ = out;
  BusConnection* self = c.get();  // the gate is the connection's own, and goes first
  c->gate_ = std::make_unique<MessageGate>(
      loop, std::move(reader), std::move(gate_end), limits, std::move(totals), std::move(ended),
      [self, refusal = std::move(refusal)](std::uint32_t serial) { self->RefuseDropped(serial, refusal); },
      [self] { self->Process(); }, std::move(heard));
  c->Rearm();
  return c;
}

std::unique_ptr<BusConnection> BusConnection::OpenPeer(EventLoop& loop, UniqueFd fd) {
  return StartPeer(loop, std::move(fd), nullptr);
}

// Both ends of a direct connection start here: with a server id this is the side that
// authenticates the other, with null the client side.
std::unique_ptr<BusConnection> BusConnection::StartPeer(EventLoop& loop, UniqueFd fd, const sd_id128_t* server_id) {
  sd_bus* raw = nullptr;
  Check(sd_bus_new(&raw), "sd_bus_new");
  BusPtr bus(raw);
  Check(sd_bus_set_fd(raw, fd.get(), fd.get()), "sd_bus_set_fd");
  fd.release();  // the sd_bus closes it from now on
  if (server_id) Check(sd_bus_set_server(raw, 1, *server_id), "sd_bus_set_server");
  Check(sd_bus_set_anonymous(raw, 0), "sd_bus_set_anonymous");
  Check(sd_bus_negotiate_fds(raw, 1), "sd_bus_negotiate_fds");
  Check(sd_bus_start(raw), server_id ? "starting a direct connection" : "connecting directly to the server");
  std::unique_ptr<BusConnection> c(new BusConnection(loop, std::move(bus)));
  c->peer_ = true;
  return c;
}

BusConnection::~BusConnection() {
  *alive_ = false;
  // The watches go while the descriptors are still open, before bus_ closes them.
  Unwatch();
  if (timer_) loop_.CancelTimer(timer_);
}

void BusConnection::RefuseDropped(std::uint32_t serial, const Refusal& refusal) {
  if (!refusal || disconnected_) return;
  try {
    sd_bus_message* raw = nullptr;
    Check(sd_bus_message_new_method_call(bus_.get(), &raw, nullptr, "/", nullptr, "Dropped"), "building a call");
    const Message stand_in = Message::Adopt(raw);
    Check(sd_bus_message_seal(raw, serial, 0), "building a call");
    const Message reply = refusal(raw);
    if (reply) Send(reply);
  } catch (const AutomationError&) {
    // No memory for the answer, or the connection is closing: the caller's
    // timeout tells it.
  }
}

void BusConnection::Unwatch() {
  if (fd_ >= 0) loop_.UnwatchFd(fd_);
  if (out_fd_ >= 0) loop_.UnwatchFd(out_fd_);
}

std::string BusConnection::UniqueName() const {
  const char* name = nullptr;
  if (sd_bus_get_unique_name(bus_.get(), &name) < 0 || !name) return {};
  return name;
}

bool BusConnection::IsOpen() const { return !disconnected_ && sd_bus_is_open(bus_.get()) > 0; }

ObjectSlot BusConnection::AddObject(const std::string& path, ObjectSlot::Handler handler) {
  return AddPathHandler(path, std::move(handler), false);
}

ObjectSlot BusConnection::AddFallback(const std::string& prefix, ObjectSlot::Handler handler) {
  return AddPathHandler(prefix, std::move(handler), true);
}

ObjectSlot BusConnection::AddPathHandler(const std::string& path, ObjectSlot::Handler handler, bool subtree) {
  ObjectSlot slot;
  // On the heap, because sd-bus keeps its address as userdata: the slot can then be moved to the
  // caller without that address changing.
  slot.handler_ = std::make_unique<ObjectSlot::Handler>(std::move(handler));
  sd_bus_slot* raw = nullptr;
  const int r = subtree ? sd_bus_add_fallback(bus_.get(), &raw, path.c_str(), OnObjectMessage, slot.handler_.get())
                        : sd_bus_add_object(bus_.get(), &raw, path.c_str(), OnObjectMessage, slot.handler_.get());
  Check(r, subtree ? "registering an object subtree" : "registering an object path");
  slot.slot_.reset(raw);
  return slot;
}

ObjectSlot BusConnection::AddFilter(ObjectSlot::Handler handler) {
  ObjectSlot slot;
  slot.handler_ = std::make_unique<ObjectSlot::Handler>(std::move(handler));
  sd_bus_slot* raw = nullptr;
  Check(sd_bus_add_filter(bus_.get(), &raw, OnObjectMessage, slot.handler_.get()), "adding a message filter");
  slot.slot_.reset(raw);
  return slot;
}

// Arranges for gone to run once when the name's owner leaves the bus. If the name has no owner
// now, the track is dropped, gone is not called and the caller gets an empty watch.
NameWatch BusConnection::Watch(const std::string& name, std::function<void()> gone) {
  NameWatch watch;
  watch.gone_ = std::make_unique<std::function<void()>>(std::move(gone));
  sd_bus_track* raw = nullptr;
  Check(sd_bus_track_new(bus_.get(), &raw, OnTrackEmpty, watch.gone_.get()), "sd_bus_track_new");
  watch.track_.reset(raw);
  // A round trip to the bus daemon (never to a peer), so blocking is fine;
  // it may read other messages, which the kick below dispatches.
  const int r = sd_bus_track_add_name(raw, name.c_str());
  Kick();
  if (r < 0) {
    if (r == -ENXIO || r == -ESRCH || r == -ENOENT) return NameWatch{};
    Check(r, "watching a bus name");
  }
  return watch;
}

void BusConnection::Send(const Message& m) {
  Check(sd_bus_send(bus_.get(), m.get(), nullptr), "sending a message");
  Rearm();
}

// Returns without waiting for the reply. sd-bus holds only a plain pointer to the state, which has
// to live as long as the slot; the PendingCall keeps both together.
PendingCall BusConnection::CallAsync(const Message& call, std::chrono::microseconds timeout,
                                     std::function<void(const Message&)> on_reply) {
  PendingCall pending;
  pending.state_->on_reply = std::move(on_reply);
  sd_bus_slot* raw = nullptr;
  // sd-bus reads UINT64_MAX as "no timeout" (0 would be its default).
  const std::uint64_t usec =
      timeout == kNoTimeout ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(timeout.count());
  Check(sd_bus_call_async(bus_.get(), &raw, call.get(), OnReply, pending.state_.get(), usec), "sending a call");
  pending.slot_.reset(raw);
  Rearm();
  return pending;
}

Message BusConnection::CallAndWait(const Message& call, std::chrono::microseconds timeout) {
  return std::move(CallAllAndWait({call}, timeout).front());
}

// Sends every call before waiting, so the waits overlap, and returns the replies in the order of
// the calls, whichever came first. Error replies are returned too; Call is what turns one into an
// exception. Must not be called from a handler that this connection's Process is running: Process
// does not nest, so the replies would not be read.
std::vector<Message> BusConnection::CallAllAndWait(const std::vector<Message>& calls,
                                                   std::chrono::microseconds timeout) {
  std::vector<PendingCall> pending;
  pending.reserve(calls.size());
  for (const Message& call : calls) pending.push_back(CallAsync(call, timeout));
  const auto all_done = [&] {
    return std::all_of(pending.begin(), pending.end(), [](const PendingCall& p) { return p.done(); });
  };
  // sd-bus itself answers with a timeout error when a reply does not come;
  // the loop's own limit is a backstop a little later.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout) + std::chrono::seconds(2);
  // A timeout of 25 s gives a limit of 27 s; losing the connection ends the wait early.
  loop_.RunUntil([&] { return all_done() || !IsOpen(); }, limit);
  // Tested before IsOpen, so that replies that all came in just before the connection was lost are
  // still returned.
  if (!all_done()) {
    if (!IsOpen()) throw AutomationError(hresult::kDisconnected, source::kBus, "The bus connection was lost.");
    throw AutomationError(hresult::kTimeout, source::kBus, "No reply in time.");
  }
  std::vector<Message> replies;
  replies.reserve(pending.size());
  for (const PendingCall& p : pending) replies.push_back(p.reply());
  return replies;
}

Message BusConnection::Call(const Message& call, std::chrono::microseconds timeout) {
  Message reply = CallAndWait(call, timeout);
  if (sd_bus_message_is_method_error(reply.get(), nullptr)) throw ErrorFromReply(reply.get());
  return reply;
}

// Needed for messages sd-bus has already read into its queue: the descriptor need not become
// readable again for them. Further kicks before the posted turn share that one turn.
void BusConnection::Kick() {
  if (kicked_) return;
  kicked_ = true;
  std::weak_ptr<bool> alive = alive_;
  loop_.Post([this, alive] {
    if (alive.expired()) return;
    // Cleared before Process, which may itself have to post the next turn.
    kicked_ = false;
    Process();
  });
}

// Runs sd-bus until it has nothing to do, fails, or the turn's share is used up. With 100 steps
// waiting and no full backlog, 64 run now and the kicked turn does the other 36, so the loop gets
// to its other work in between. A nested call from a handler returns at once, as the outer one
// carries on.
void BusConnection::Process() {
  if (processing_ || disconnected_) return;
  processing_ = true;
  int handled = 0;
  int r = 0;
  for (;;) {
    r = sd_bus_process(bus_.get(), nullptr);
    if (r <= 0) break;
    if (++handled >= kMaxMessagesPerTurn || (backlog_full_ && backlog_full_())) {
      Kick();
      break;
    }
  }
  processing_ = false;
  // -EBUSY means that sd-bus is already processing, not that the connection is lost.
  if (r < 0 && r != -EBUSY) {
    // The connection is gone (ENOTCONN, ECONNRESET, ...).
    disconnected_ = true;
    Unwatch();
    if (gate_) gate_->Close();
    if (timer_) loop_.CancelTimer(timer_);
    timer_ = 0;
    if (on_disconnect_) {
      auto callback = std::move(on_disconnect_);
      on_disconnect_ = nullptr;
      loop_.Post(std::move(callback));
    }
    return;
  }
  const bool running = (gate_ || on_running_) && sd_bus_is_ready(bus_.get()) > 0;
  if (gate_) gate_->BusRead(running);
  // Emptied before the call, so it runs once. The connection must outlive the callback, because
  // Rearm follows.
  if (running && on_running_) std::exchange(on_running_, nullptr)();
  Rearm();
}

void BusConnection::Flush() {
  if (!disconnected_) sd_bus_flush(bus_.get());
}

// Ends the connection from this side, so on_disconnect_ is dropped uncalled. Queued messages are
// not written out first; call Flush before this if they matter.
void BusConnection::Close() {
  if (disconnected_) return;
  disconnected_ = true;
  on_disconnect_ = nullptr;
  if (timer_) loop_.CancelTimer(timer_);
  timer_ = 0;
  Unwatch();
  // shutdown acts on the socket itself, so the peer sees the end even while a duplicate descriptor
  // is open. It has to come before sd_bus_close, after which the numbers may belong to something
  // else.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (out_fd_ >= 0) ::shutdown(out_fd_, SHUT_RDWR);
  if (gate_) gate_->Close();
  fd_ = out_fd_ = -1;
  sd_bus_close(bus_.get());
}

void BusConnection::Rearm() {
  if (disconnected_) return;
  if (sd_bus_is_open(bus_.get()) <= 0) {
    Kick();  // processing reports the loss
    return;
  }
  const int events = sd_bus_get_events(bus_.get());
  // A negative result counts as nothing to write. Reading is watched regardless; write interest
  // goes to out_fd_ for a gated peer, whose fd_ is input only.
  const bool writing = events > 0 && (events & POLLOUT);
  int mask = EventLoop::kReadable;
  if (writing && out_fd_ < 0) mask |= EventLoop::kWritable;
  std::weak_ptr<bool> alive = alive_;
  // Rearm runs after every message: the watch and the timer are replaced
  // only when they must change, not re-made (and re-allocated) each time.
  if (loop_.WatchedMask(fd_) != mask) {
    loop_.WatchFd(fd_, mask, [this, alive](int) {
      if (!alive.expired()) Process();
    });
  }
  // A negative mask means unwatched, so this asks whether "watched" differs from "wanted": watched
  // with nothing left to write gives true != false, and the watch is removed.
  if (out_fd_ >= 0 && (loop_.WatchedMask(out_fd_) >= 0) != writing) {
    if (writing)
      loop_.WatchFd(out_fd_, EventLoop::kWritable, [this, alive](int) {
        if (!alive.expired()) Process();
      });
    else
      loop_.UnwatchFd(out_fd_);
  }
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus_.get(), &until) < 0) until = std::numeric_limits<std::uint64_t>::max();
  // A timer due no later than sd-bus's next timeout may stay: at worst it
  // runs Process early, which arms the timer again. Each call moves the
  // timeout of the oldest pending call only later, so the timer set for the
  // first of a run of calls serves them all. With no timeout left, the timer
  // set earlier is kept likewise.
  if (timer_ && timer_until_ <= until) return;
  if (timer_) loop_.CancelTimer(timer_);
  timer_ = 0;
  if (until != std::numeric_limits<std::uint64_t>::max()) {
    const std::uint64_t now = NowMonotonicUsec();
    // Rounded up to whole milliseconds: 1500 us left give (1500 + 999) / 1000 = 2 ms, so the delay
    // does not end before sd-bus's timeout is due. A time already past gives 0.
    const auto delay = std::chrono::milliseconds(until > now ? (until - now + 999) / 1000 : 0);
    timer_until_ = until;
    timer_ = loop_.AddTimer(delay, [this, alive] {
      if (alive.expired()) return;
      // Cleared first: Rearm, at the end of Process, would otherwise take the fired timer for one
      // still pending and set no new one.
      timer_ = 0;
      Process();
    });
  }
}

Message NewMethodCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                      const char* member) {
  sd_bus_message* raw = nullptr;
  // sd-bus rejects an empty name, while null means no destination, as on a direct connection.
  if (destination && !*destination) destination = nullptr;
  Check(sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member), "building a call");
  return Message::Adopt(raw);
}

Message NewSignal(sd_bus* bus, const char* destination, const char* path, const char* interface,
                  const char* member) {
  sd_bus_message* raw = nullptr;
  Check(sd_bus_message_new_signal(bus, &raw, path, interface, member), "building a signal");
  Message m = Message::Adopt(raw);
  if (destination && *destination) Check(sd_bus_message_set_destination(raw, destination), "building a signal");
  return m;
}

Message NewMethodReturn(sd_bus_message* call) {
  sd_bus_message* raw = nullptr;
  Check(sd_bus_message_new_method_return(call, &raw), "building a reply");
  return Message::Adopt(raw);
}

namespace {

// `out` with the whole body of `in` appended, as it came; `out` returned.
Message WithBodyOf(Message out, sd_bus_message* in) {
  // Rewinds fully, since part of the body may have been read already. The copy leaves `in` read to
  // its end, so a later reader has to rewind it again.
  Check(sd_bus_message_rewind(in, 1), "reading a message");
  Check(sd_bus_message_copy(out.get(), in, 1), "copying a message");
  return out;
}

}  // namespace

// Rebuilds `reply` as an answer to `call`, with the serial of `call` as its reply serial. An error
// keeps its name, or gets the general Failed name if it has none, so the caller sees the same kind
// of error.
Message NewRelayedReply(sd_bus_message* call, sd_bus_message* reply) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    // No message: the body copied below carries it first, as it came.
    const sd_bus_error named =
        SD_BUS_ERROR_MAKE_CONST(e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed", nullptr);
    Check(sd_bus_message_new_method_error(call, &raw, &named), "building a reply");
  } else {
    Check(sd_bus_message_new_method_return(call, &raw), "building a reply");
  }
  return WithBodyOf(Message::Adopt(raw), reply);
}

// Carries over path, interface, member and body, but not serial, sender or header flags: the new
// call gets its own serial, so whoever relays it has to keep `call` to answer it through
// NewRelayedReply.
Message NewRelayedCall(sd_bus* bus, const char* destination, sd_bus_message* call) {
  return WithBodyOf(NewMethodCall(bus, destination, sd_bus_message_get_path(call), sd_bus_message_get_interface(call),
                                  sd_bus_message_get_member(call)),
                    call);
}

Message NewRelayedSignal(sd_bus* bus, const char* destination, sd_bus_message* signal) {
  return WithBodyOf(NewSignal(bus, destination, sd_bus_message_get_path(signal), sd_bus_message_get_interface(signal),
                              sd_bus_message_get_member(signal)),
                    signal);
}

}  // namespace tarnwick::bus
