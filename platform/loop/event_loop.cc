/*
 * RunOnce makes one turn: poll, the callbacks of ready descriptors, due timers, posted tasks, then
 * the shallow queue if nesting allows. RunUntil may call it from inside a callback, so turns nest
 * and share the same watches, timers and queues. For that reason an entry is taken out of its
 * container, or its callback copied, before it is called.
 */
#include "platform/loop/event_loop.h"

#include <poll.h>

#include <algorithm>

#include <cerrno>
#include <system_error>

namespace tarnwick {

EventLoop::TimerId EventLoop::AddTimer(std::chrono::milliseconds delay, Callback callback) {
  const TimerId id = next_timer_++;
  const Clock::time_point when = Clock::now() + delay;
  // The id in the key keeps timers with equal deadlines apart and fires them in the order they
  // were added.
  timers_.emplace(std::make_pair(when, id), std::move(callback));
  timer_deadlines_.emplace(id, when);
  return id;
}

void EventLoop::CancelTimer(TimerId id) {
  auto it = timer_deadlines_.find(id);
  if (it == timer_deadlines_.end()) return;
  // The stored deadline rebuilds the key of timers_; the two maps must gain and lose an entry
  // together.
  timers_.erase({it->second, id});
  timer_deadlines_.erase(it);
}

void EventLoop::WatchFd(int fd, int mask, FileCallback callback) {
  // Even for the same fd the generation is new, so a turn that polled the earlier watch sees the
  // mismatch and drops its stale result.
  files_[fd] = FileEvent{mask, next_generation_++, std::move(callback)};
}

void EventLoop::UnwatchFd(int fd) { files_.erase(fd); }

int EventLoop::WatchedMask(int fd) const {
  const auto it = files_.find(fd);
  return it == files_.end() ? -1 : it->second.mask;
}

void EventLoop::Post(Callback task) { posted_.push_back(Task{next_task_++, std::move(task)}); }

namespace {
bool Stopped(const std::function<bool()>* stop) { return stop && (*stop)(); }
}  // namespace

void EventLoop::RunDueTimers(const std::function<bool()>* stop) {
  // Only timers due now run; a timer that a callback adds with no delay waits
  // for the next turn, so a self-rearming timer cannot starve the loop.
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now && !Stopped(stop)) {
    // Out of both maps before the call: the callback may then change the timers freely, and a
    // nested turn cannot fire this one again.
    auto node = timers_.extract(timers_.begin());
    timer_deadlines_.erase(node.key().second);
    node.mapped()();
  }
}

void EventLoop::RunQueue(std::deque<Task>& queue, const std::function<bool()>* stop) {
  // Tasks queued while these run wait for the next turn (a self-posting task
  // cannot starve the loop).
  const std::uint64_t last = next_task_ - 1;
  // With next_task_ at 8, last is 7, and a task posted meanwhile gets 8 or more and ends the loop.
  // Comparing numbers, not counting, stays right when a nested turn has already taken some tasks.
  while (!queue.empty() && queue.front().seq <= last) {
    if (Stopped(stop)) return;  // the rest stays at the front, in order
    Callback task = std::move(queue.front().run);
    queue.pop_front();
    task();
  }
}

struct EventLoop::PollScratch {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> generations;
};

EventLoop::EventLoop() = default;
EventLoop::~EventLoop() = default;

void EventLoop::RunOnce(std::optional<std::chrono::milliseconds> max_wait, const std::function<bool()>* stop) {
  struct Deeper {
    int& depth;
    explicit Deeper(int& d) : depth(d) { ++depth; }
    ~Deeper() { --depth; }
  } deeper(depth_);
  if (depth_ > deepest_) deepest_ = depth_;
  int timeout_ms = max_wait ? static_cast<int>(max_wait->count()) : -1;
  // The shallow queue counts only where this turn may run it; otherwise a deep wait would spin on
  // tasks it has to leave.
  if (!posted_.empty() || (!shallow_.empty() && depth_ <= kMaxNesting)) timeout_ms = 0;
  if (!timers_.empty()) {
    // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would return at once,
    // again and again, until the timer was due.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
    const int t = until.count() < 0 ? 0 : static_cast<int>(until.count());
    if (timeout_ms < 0 || t < timeout_ms) timeout_ms = t;
  }

  if (scratch_.size() < static_cast<std::size_t>(depth_)) scratch_.push_back(std::make_unique<PollScratch>());
  PollScratch& scratch = *scratch_[static_cast<std::size_t>(depth_) - 1];
  std::vector<pollfd>& fds = scratch.fds;
  std::vector<std::uint64_t>& generations = scratch.generations;
  fds.clear();
  generations.clear();
  for (const auto& [fd, ev] : files_) {
    short events = 0;
    if (ev.mask & kReadable) events |= POLLIN;
    if (ev.mask & kWritable) events |= POLLOUT;
    if (ev.mask & kHangUp) events |= POLLRDHUP;
    fds.push_back(pollfd{fd, events, 0});
    generations.push_back(ev.generation);
  }
  const int n = ::poll(fds.data(), fds.size(), timeout_ms);
  // After EINTR n is -1: the loop below is skipped, but timers and tasks still get their turn.
  if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");

  for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    if (Stopped(stop)) return;  // the rest stays ready for the next poll
    // The watch may have been removed or replaced by an earlier callback.
    auto it = files_.find(fds[i].fd);
    if (it == files_.end() || it->second.generation != generations[i]) continue;
    int bits = 0;
    if (fds[i].revents & POLLIN) bits |= kReadable;
    if (fds[i].revents & POLLOUT) bits |= kWritable;
    if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) bits |= kReadable | kWritable;
    if ((it->second.mask & kHangUp) && (fds[i].revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL))) bits |= kHangUp;
    FileCallback callback = it->second.callback;  // a copy: the callback may unwatch itself
    callback(bits);
  }
  RunDueTimers(stop);
  RunQueue(posted_, stop);
  if (depth_ <= kMaxNesting) RunQueue(shallow_, stop);
}

bool EventLoop::RunUntil(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  while (!done()) {
    std::optional<std::chrono::milliseconds> wait;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return done();
      wait = left;
    }
    RunOnce(wait, &done);
  }
  return true;
}

void EventLoop::Run() {
  // Cleared here, so a Stop made before Run has no effect. A Stop from a callback lets the current
  // turn finish.
  stopped_ = false;
  while (!stopped_) RunOnce(std::nullopt);
}

}  // namespace tarnwick
