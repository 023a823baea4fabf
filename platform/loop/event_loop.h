// EventLoop: the process's one single-threaded loop. It runs three kinds of
// events, one at a time, on the thread that calls Run:
//  - time events: a callback once a delay has passed;
//  - file events: a callback when a descriptor is readable or writable;
//  - deferred tasks: callbacks posted to run on the next turn.
// A callback may wait inside the loop with RunUntil (a nested wait), which
// keeps serving every event until its condition holds; that is how a call
// that waits for another process goes on serving incoming calls.
//
// Callbacks may add or remove any event, including their own, at any time.
// Not thread-safe: everything happens on the loop's thread.
//
// Busy polling (off unless SetBusyPoll is called): right after the loop has
// run something, and when a nested wait begins, it polls its descriptors
// without sleeping for a short window, yielding the CPU between polls, and
// only then sleeps. A peer's answer that arrives within the window finds this
// process running; otherwise the kernel must wake an idle CPU for it, which
// on virtual machines costs tens of microseconds per wake-up, several times
// the cost of a local call itself. An idle loop never spins, and in one
// process at most one loop fewer than the CPUs it may use (one at least)
// spins at a time: the others sleep at once, leaving the CPUs to the peers
// they wait for (a server with many busy clients). A loop that finds its CPU
// wanted by other threads (a yield that gave it away for a while) stops
// spinning too.
// And it learns: a spin that finds nothing in its window, or finds the CPU
// wanted, makes the loop skip the next 1, 2, 4 ... (up to kMaxSpinSkip)
// chances to spin; one spin that finds its event ends that. A peer that
// answers slowly (a client reading a long list) or a machine whose CPUs
// are all taken stops costing spins after a few tries.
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

  // Hooks around the top-level wait (as ae.c's before- and after-sleep):
  // `before` runs right before an outermost turn waits for events, `after`
  // right after it has waited, before it runs what came; neither runs on a
  // turn that has work already queued (it does not wait), nor in nested
  // waits. For a thread that serves from this loop's state while the loop
  // sleeps. Both must be quick, must not throw and must not add work.
  void SetSleepHooks(Callback before, Callback after) {
    before_sleep_ = std::move(before);
    after_sleep_ = std::move(after);
  }
  // How many callbacks (file events, time events, tasks) have run so far.
  std::uint64_t callbacks_run() const { return callbacks_run_; }

  // The busy-poll window; 0 turns busy polling off.
  void SetBusyPoll(std::chrono::microseconds window) { busy_poll_ = window; }
  // The most chances to spin a loop skips after spins that found nothing.
  static constexpr int kMaxSpinSkip = 64;
  // How many waits have spun, and how many of those found their event
  // while spinning (for diagnostics and tests).
  std::uint64_t spins() const { return spins_; }
  std::uint64_t spin_hits() const { return spin_hits_; }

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
  bool RunDueTimers(const std::function<bool()>* stop);
  // Runs the tasks that were in `queue` when it began, in order; those a
  // stop leaves stay at its front. A task that waits (a nested turn) lets
  // that turn run the ones behind it: they stay in `queue`, never in a
  // local batch that only this frame could reach.
  bool RunQueue(std::deque<Task>& queue, const std::function<bool()>* stop);
  int Poll(std::vector<pollfd>& fds, int timeout_ms);
  // Polls without sleeping until the window ends, an event comes or the
  // CPU is found wanted; returns what the last poll returned.
  int Spin(std::vector<pollfd>& fds);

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
  std::uint64_t callbacks_run_ = 0;
  Callback before_sleep_;
  Callback after_sleep_;
  std::chrono::microseconds busy_poll_{0};
  Clock::time_point spin_until_{};
  int spin_skip_ = 0;     // chances to spin still to skip
  int spin_backoff_ = 0;  // what the next miss sets spin_skip_ to, halved
  std::uint64_t spins_ = 0;
  std::uint64_t spin_hits_ = 0;
};

// The busy-poll window for a process's loop: TARNWICK_BUSY_POLL_US when set
// (0 turns it off, for machines where CPU time matters more than latency),
// else 50 microseconds, about ten local round trips.
std::chrono::microseconds BusyPollWindowFromEnvironment();

// The CPUs this process may run on (its affinity mask, as taskset or a
// cpuset leaves it), at least 1. Busy polling counts them.
int CpusThisProcessMayUse();

}  // namespace tarnwick
