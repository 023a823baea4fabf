// EventLoop: a single-threaded loop (one per thread that serves). It runs three kinds of
// events, one at a time, on the thread that calls Run:
//  - time events: a callback once a delay has passed;
//  - file events: a callback when a descriptor is readable or writable;
//  - deferred tasks: callbacks posted to run on the next turn.
// A callback may wait inside the loop with RunUntil (a nested wait), which
// keeps serving every event until its condition holds; that is how a call
// that waits for another process goes on serving incoming calls.
//
// Callbacks may add or remove any event, including their own, at any time.
// Not thread-safe: everything happens on the loop's thread. Each thread
// of the server (the router, each apartment) and each client session has
// a loop of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

struct pollfd;

namespace tarnwick {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;
  using FileCallback = std::function<void(int revents)>;
  using TimerId = std::uint64_t;
  static constexpr int kReadable = 1;
  static constexpr int kWritable = 2;
  // The peer has closed its end of a socket (POLLRDHUP): reported at once,
  // whatever data is still unread, for a watcher that never reads.
  static constexpr int kHangUp = 4;

  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();  // both out of line, where PollScratch is complete

  // A one-shot time event; returns its id, never 0.
  TimerId AddTimer(std::chrono::milliseconds delay, Callback callback);
  // Forgets a time event that has not fired. Unknown ids are ignored.
  void CancelTimer(TimerId id);

  // Watches `fd` for `mask` (kReadable | kWritable | kHangUp); replaces an
  // earlier watch of the same fd. The callback gets kReadable/kWritable
  // bits, with both set on an error or hang-up so that the reader sees it,
  // and kHangUp when the mask asked for it and the peer has gone.
  void WatchFd(int fd, int mask, FileCallback callback);
  // The mask `fd` is watched for, -1 when it is not watched.
  int WatchedMask(int fd) const;
  void UnwatchFd(int fd);

  // Runs `task` on the next turn of the loop.
  void Post(Callback task);

  // One turn: waits at most `max_wait` (forever when nullopt, but never past
  // the next time event) and runs what is ready. With `stop`, the turn ends
  // as soon as stop() holds between two callbacks; what it did not run stays
  // queued, in order, for a later turn.
  void RunOnce(std::optional<std::chrono::milliseconds> max_wait, const std::function<bool()>* stop = nullptr);
  // Serves events until `done()` holds or `timeout` passes; returns done().
  // Safe to call from inside a callback. The wait ends as soon as done()
  // holds: work that became ready in the same turn (a call that arrived
  // right after the awaited reply, say) runs after this wait has returned,
  // not nested inside it.
  bool RunUntil(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Serves events until Stop.
  void Run();
  void Stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  // How deep the loop is nested: 0 outside it, 1 inside a callback of the
  // outermost turn, one more inside each nested wait.
  int depth() const { return depth_; }
  // The deepest a time-started piece of work (a TickTimer's tick) may begin:
  // deeper, it is held by PostWhenShallow until the waits above it unwind.
  // Each nested wait costs stack; one client's silent sink must not be able
  // to stack up every timer of the process. See docs/reliability.md.
  static constexpr int kMaxNesting = 32;
  // Runs `task` on the first turn taken at depth kMaxNesting or less (at
  // once on the next turn if the loop is that shallow already), in order.
  void PostWhenShallow(Callback task) { shallow_.push_back(Task{next_task_++, std::move(task)}); }
  // Whether work that would begin a nested wait here must not begin: the
  // one test of the bound, for the timer's ticks and for calls alike.
  bool TooDeepToWait() const { return depth_ > kMaxNesting; }
  // The deepest the loop has been nested so far (for diagnostics and tests).
  int deepest() const { return deepest_; }

 private:
  struct FileEvent {
    int mask;
    std::uint64_t generation;
    FileCallback callback;
  };
  // A deferred task and its place in the order of posting.
  struct Task {
    std::uint64_t seq;
    Callback run;
  };
  void RunDueTimers(const std::function<bool()>* stop);
  // Runs the tasks that were in `queue` when it began, in order; those a
  // stop leaves stay at its front. A task that waits (a nested turn) lets
  // that turn run the ones behind it: they stay in `queue`, never in a
  // local batch that only this frame could reach.
  void RunQueue(std::deque<Task>& queue, const std::function<bool()>* stop);

  // What one turn polls: reused from turn to turn, one per nesting level
  // (a callback's nested turn must not overwrite its caller's), so a turn
  // allocates nothing once the loop has run at that depth.
  struct PollScratch;  // the descriptors and their watches' generations
  std::vector<std::unique_ptr<PollScratch>> scratch_;  // [depth - 1]; pointers stay put as it grows

  std::map<std::pair<Clock::time_point, TimerId>, Callback> timers_;
  std::unordered_map<TimerId, Clock::time_point> timer_deadlines_;
  std::unordered_map<int, FileEvent> files_;
  std::deque<Task> posted_;
  std::deque<Task> shallow_;  // PostWhenShallow's tasks
  std::uint64_t next_task_ = 1;
  int depth_ = 0;
  int deepest_ = 0;
  TimerId next_timer_ = 1;
  std::uint64_t next_generation_ = 1;
  bool stopped_ = false;
};

}  // namespace tarnwick
