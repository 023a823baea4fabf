// FetchServer: an apartment's end of its client's fetch channel
// (platform/ipc/fetch_channel.h).
//
// A thread of its own waits on the channel, so that a fetch costs the server
// one read and one send, not a turn of the apartment's loop (a poll over
// every descriptor the apartment watches, then the read, then the answer).
// That thread answers from the view: the answers the apartment gave since it
// last did anything else, and only while the apartment's loop sleeps at its
// top level. A record set the client says it holds already is answered
// "unchanged", without its descriptor. Any other request it forwards to the apartment's loop, which
// answers it there (with `answer`, as the apartment always did) and keeps
// the answer in the view.
//
// Why the view gives the apartment's own answers: the apartment opens it
// right before its loop sleeps at the top level and closes it right after
// the loop wakes, before it runs anything; and it empties the view when the
// loop has run anything but forwarded requests since it last opened it (a
// call, a time event or a task may change any answer, or raise an event that
// must reach the client first). An answer from the view is sent while the
// view's lock is held, so the apartment, which takes the lock to close the
// view, never closes a record-set file whose descriptor is being sent.
//
// A channel that breaks the wire format or the one-request-at-a-time rule,
// or whose client cannot take an answer, is shut down: the client reads a
// hang-up and asks the bus; the apartment's loop then closes it.
//
// Ownership: owned by its Apartment; made, opened, closed and destroyed on
// the apartment's thread; the destructor stops and joins the channel's
// thread. The client's end is handed out once and kept by nobody here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/ipc/fetch_channel.h"
#include "platform/loop/event_loop.h"

namespace tarnwick::server {

class FetchServer {
 public:
  // What to answer a request for list `name` of the object at `path`, on
  // the loop's thread. Must not throw; kAskTheBus for anything it cannot
  // answer at once. Any other answer is kept in the view.
  using Answer = std::function<bus::FetchAnswer(std::string_view path, std::string_view name)>;

  // Makes the pair, watches for forwarded requests on `loop` and starts the
  // channel's thread. Throws AutomationError.
  FetchServer(EventLoop& loop, Answer answer);
  FetchServer(const FetchServer&) = delete;
  FetchServer& operator=(const FetchServer&) = delete;
  ~FetchServer();

  // The client's end, once; the caller hands it over and closes its copy.
  bus::UniqueFd TakeClientEnd() { return std::move(client_end_); }
  // Whether the channel still serves (not broken, not closed).
  bool open() const { return static_cast<bool>(server_end_) && !broken_.load(); }

  // When the channel last brought a request (any thread).
  EventLoop::Clock::time_point last_fetch() const {
    return EventLoop::Clock::time_point(EventLoop::Clock::duration(last_fetch_.load(std::memory_order_relaxed)));
  }

  // The loop's sleep hooks (EventLoop::SetSleepHooks), on its thread.
  void OpenView();
  void CloseView();

 private:
  // Looks up the view with the request's packet itself.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // An answer, and for a record set the name of its file slice, so that a
  // client that holds it already is told "unchanged" instead.
  struct Kept {
    bus::FetchAnswer answer;
    bus::HeldFile file;
  };
  using View = std::unordered_map<std::string, Kept, KeyHash, std::equal_to<>>;
  // What to send a client that holds `held` when the answer is `kept`.
  static bus::FetchAnswer Reply(const Kept& kept, const bus::HeldFile& held);
  // Adds an answer to the view, within kMaxViewBytes; under mutex_.
  void Keep(std::string key, const Kept& kept);

  void Serve();        // the channel's thread
  void OnForwarded();  // the loop: a request the view could not answer, or the end
  void Break();        // any thread: the channel is done
  void Close();        // the loop: stops the thread, closes everything

  EventLoop& loop_;
  Answer answer_;
  bus::UniqueFd server_end_;
  bus::UniqueFd client_end_;
  bus::UniqueFd wake_;  // eventfd: the thread tells the loop of `forwarded_` or a break
  std::atomic<bool> broken_{false};
  std::atomic<EventLoop::Clock::rep> last_fetch_{0};

  std::mutex mutex_;
  bool view_open_ = false;  // guarded by mutex_
  View view_;               // guarded by mutex_
  std::size_t view_bytes_ = 0;  // guarded by mutex_; the keys' bytes in view_
  // What the view's keys may hold in all: thousands of lists' names.
  static constexpr std::size_t kMaxViewBytes = 256 * 1024;
  std::string forwarded_;   // guarded by mutex_; the request (its key) waiting for the loop
  bus::HeldFile forwarded_held_;  // guarded by mutex_; and what its client holds
  std::condition_variable forward_done_;  // forwarded_ answered (emptied), or broken_

  // The loop's own.
  std::uint64_t forwarded_runs_ = 0;     // callbacks of the loop that were OnForwarded
  std::uint64_t other_runs_ = 0;         // the loop's other callbacks when the view was last opened
  bus::FetchRequest loop_request_;

  std::thread thread_;  // last: started once everything above is made
};

}  // namespace tarnwick::server
