// BusConnection: one sd-bus connection joined to the process's EventLoop.
// It is the one re-entrant bus loop that the server and the client library
// share.
//
// sd-bus does not allow processing messages from inside a message handler,
// and a blocking sd_bus_call reads incoming calls without dispatching them.
// So: handlers registered here only look at the message and queue work on
// the loop (they must not call back into the bus synchronously); outgoing
// calls are made asynchronously and waited for with EventLoop::RunUntil,
// which keeps serving the bus fd, timers and queued work meanwhile. That is
// the nested wait: a call that waits for a reply goes on serving calls that
// arrive in the meantime, on the same thread.
//
// Ownership: owns the sd_bus and its fd watch and timeout timer on the loop;
// the loop must outlive it. Slots returned by AddObject / Watch are RAII and
// must be dropped before the connection.
// Threading: the loop's thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bus/handles.h"
#include "platform/bus/message_gate.h"
#include "platform/loop/event_loop.h"

namespace tarnwick::bus {

class BusConnection;

// A registered object path: the handler is called for every message to the
// path while the slot lives.
class ObjectSlot {
 public:
  // Returns true when it took the message (queued or answered it); false
  // lets sd-bus answer "unknown method". Must not throw.
  using Handler = std::function<bool(sd_bus_message*)>;
  ObjectSlot() = default;
  ObjectSlot(ObjectSlot&&) noexcept = default;
  ObjectSlot& operator=(ObjectSlot&&) noexcept = default;
  explicit operator bool() const { return static_cast<bool>(slot_); }
  void reset() { slot_.reset(); handler_.reset(); }

 private:
  friend class BusConnection;
  std::unique_ptr<Handler> handler_;  // declared first: the slot goes first
  SlotPtr slot_;
};

// Watches one peer name; `gone` is called (from inside bus processing, so
// it must only queue work) once the name has left the bus.
class NameWatch {
 public:
  NameWatch() = default;
  NameWatch(NameWatch&&) noexcept = default;
  NameWatch& operator=(NameWatch&&) noexcept = default;
  explicit operator bool() const { return static_cast<bool>(track_); }

 private:
  friend class BusConnection;
  std::unique_ptr<std::function<void()>> gone_;
  TrackPtr track_;
};

// An outgoing call in flight. Destroying it cancels the wait for the reply.
class PendingCall {
 public:
  bool done() const { return state_->done; }
  // The reply (a method return or an error), once done().
  const Message& reply() const { return state_->reply; }

  // Where the reply lands; at a fixed address for the sd-bus callback.
  // `on_reply`, when set, is called once with the reply from inside bus
  // processing (so it must only queue work).
  struct State {
    bool done = false;
    Message reply;
    std::function<void(const Message&)> on_reply;
  };

 private:
  friend class BusConnection;
  std::unique_ptr<State> state_ = std::make_unique<State>();
  SlotPtr slot_;
};

class BusConnection {
 public:
  // The session bus (DBUS_SESSION_BUS_ADDRESS).
  static std::unique_ptr<BusConnection> OpenSession(EventLoop& loop);
  // A bus daemon at `address` (a D-Bus address string).
  static std::unique_ptr<BusConnection> OpenAddress(EventLoop& loop, const std::string& address);
  // Server end of a direct (peer-to-peer) connection on an accepted socket,
  // whose peer's user id the caller has checked. No bus daemon: messages
  // carry no sender or destination, and the handshake (EXTERNAL, anonymous
  // logins refused, fd passing offered) runs in the loop.
  static std::unique_ptr<BusConnection> AcceptPeer(EventLoop& loop, UniqueFd fd, sd_id128_t server_id);
  // The same for a client that is not trusted (a direct client): sd-bus
  // reads what a MessageGate (message_gate.h) passes on from the socket,
  // within `limits`; it writes to the socket itself. `ended` hears why the
  // gate ended the connection (the disconnect callback follows). A call
  // past the size limit, which the gate drops, is answered with what
  // `refusal` makes of a stand-in for it (a call with its serial alone).
  // `heard` is set once the client has sent anything (MessageGate).
  using Refusal = std::function<Message(sd_bus_message* stand_in)>;
  static std::unique_ptr<BusConnection> AcceptGatedPeer(EventLoop& loop, UniqueFd fd, sd_id128_t server_id,
                                                        MessageGate::Limits limits,
                                                        std::shared_ptr<PartialBytes> totals,
                                                        MessageGate::Ended ended, Refusal refusal,
                                                        std::shared_ptr<std::atomic<bool>> heard = nullptr);
  // Client end of a direct connection on a connected socket (ConnectDirect).
  static std::unique_ptr<BusConnection> OpenPeer(EventLoop& loop, UniqueFd fd);

  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  ~BusConnection();

  sd_bus* get() const { return bus_.get(); }
  EventLoop& loop() const { return loop_; }
  std::string UniqueName() const;
  bool IsOpen() const;
  // True for a direct (peer-to-peer) connection.
  bool IsPeer() const { return peer_; }
  // The descriptor sd-bus reads (for a gated peer, its end of the gate's
  // pair; it writes to the client's socket).
  int Fd() const { return fd_; }

  // Called once, on the loop, when the connection to the bus is lost.
  void OnDisconnect(std::function<void()> callback) { on_disconnect_ = std::move(callback); }
  // Asked after each message that processing hands on: true ends the turn
  // (the rest is read on a later one, after the loop's queued work), so
  // that what a handler queues stays bounded however fast messages come.
  void SetBacklogFull(std::function<bool()> full) { backlog_full_ = std::move(full); }
  // Called once, from inside processing (so it must only note it), when the
  // handshake is done and messages may flow.
  void OnRunning(std::function<void()> callback) { on_running_ = std::move(callback); }

  ObjectSlot AddObject(const std::string& path, ObjectSlot::Handler handler);
  // Like AddObject, for the path and every path below it.
  ObjectSlot AddFallback(const std::string& prefix, ObjectSlot::Handler handler);
  // Sees every message that arrives (signals included, which object paths
  // never see), before any other handler; returning true ends its dispatch.
  ObjectSlot AddFilter(ObjectSlot::Handler handler);
  // Starts watching `name`. Returns an empty watch when the name is already
  // gone (ENXIO) or unknown; the caller treats that as "gone now".
  NameWatch Watch(const std::string& name, std::function<void()> gone);

  // Sends a reply, signal or call that expects no reply.
  void Send(const Message& m);
  // A timeout for CallAsync that never expires (the callee's own limits
  // govern, as when relaying a call to the thread that serves it).
  static constexpr std::chrono::microseconds kNoTimeout = std::chrono::microseconds::max();
  // Sends a method call; the reply is collected by bus processing, and
  // handed to `on_reply` (see PendingCall::State) when given. A closed
  // connection answers every pending call with an error reply.
  PendingCall CallAsync(const Message& call, std::chrono::microseconds timeout,
                        std::function<void(const Message&)> on_reply = nullptr);
  // Sends a call and waits for its reply in the loop (nested): every other
  // event is served meanwhile. Returns the reply, which may be an error.
  Message CallAndWait(const Message& call, std::chrono::microseconds timeout);
  // Sends every call before waiting for any reply (one round trip for all,
  // the peer answering them in order), then waits as CallAndWait does until
  // all have come. The replies, in the calls' order, may be errors; each
  // call has `timeout` from the moment all were sent.
  std::vector<Message> CallAllAndWait(const std::vector<Message>& calls, std::chrono::microseconds timeout);
  // Like CallAndWait, but throws the reply's error as AutomationError.
  Message Call(const Message& call, std::chrono::microseconds timeout);

  // Processes what the bus has ready (incoming messages, replies, timeouts)
  // and re-arms the fd watch and the timeout. Does nothing when called from
  // inside bus processing.
  void Process();
  // Arranges for Process to run on the next turn of the loop.
  void Kick();
  // Writes everything queued for sending (blocking on the socket only).
  void Flush();
  // Ends the connection now: what is queued either way is dropped (and its
  // memory freed), the socket is shut down, so the peer sees the end even
  // while another descriptor of it stays open, and then closed. For a peer
  // that does not read; no disconnect callback follows.
  void Close();

 private:
  BusConnection(EventLoop& loop, BusPtr bus);
  void Rearm();
  void Unwatch();
  // Answers the dropped call `serial` with `refusal`'s error.
  void RefuseDropped(std::uint32_t serial, const Refusal& refusal);
  // AcceptPeer (the server's side, with its id) or OpenPeer (no id).
  static std::unique_ptr<BusConnection> StartPeer(EventLoop& loop, UniqueFd fd, const sd_id128_t* server_id);
  // AddObject (one path) or AddFallback (`subtree`).
  ObjectSlot AddPathHandler(const std::string& path, ObjectSlot::Handler handler, bool subtree);

  EventLoop& loop_;
  BusPtr bus_;
  int fd_ = -1;
  int out_fd_ = -1;  // when sd-bus writes to another descriptor than fd_
  std::unique_ptr<MessageGate> gate_;
  EventLoop::TimerId timer_ = 0;
  std::uint64_t timer_until_ = 0;  // when timer_ fires, in sd-bus's clock (µs)
  bool processing_ = false;
  bool disconnected_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for posted work
  bool kicked_ = false;
  bool peer_ = false;
  std::function<void()> on_disconnect_;
  std::function<void()> on_running_;
  std::function<bool()> backlog_full_;
};

// Builds a method call message; an empty or null destination sends it to
// the peer of a direct connection. Throws AutomationError.
Message NewMethodCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                      const char* member);
// Builds the (empty) method return to `call`. Throws AutomationError.
Message NewMethodReturn(sd_bus_message* call);
// A signal from `path`; addressed to `destination` alone unless it is empty.
Message NewSignal(sd_bus* bus, const char* destination, const char* path, const char* interface,
                  const char* member);
// Builds the answer to `call` (a message of the connection it arrived on)
// that carries what `reply` (from any connection) says: a method return
// with the same body, or an error of the same name and body. For passing a
// call on to another connection and its answer back. Throws AutomationError.
Message NewRelayedReply(sd_bus_message* call, sd_bus_message* reply);
// A copy of the method call `call` on `bus`, to `destination` (empty: the
// peer of a direct connection), body included. Throws AutomationError.
Message NewRelayedCall(sd_bus* bus, const char* destination, sd_bus_message* call);
// A copy of the signal `signal` on `bus`, to `destination` alone, body
// included. Throws AutomationError.
Message NewRelayedSignal(sd_bus* bus, const char* destination, sd_bus_message* signal);

}  // namespace tarnwick::bus
