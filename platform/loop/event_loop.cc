#include "platform/loop/event_loop.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tarnwick {

EventLoop::TimerId EventLoop::AddTimer(std::chrono::milliseconds delay, Callback callback) {
  const TimerId id = next_timer_++;
  const Clock::time_point when = Clock::now() + delay;
  timers_.emplace(std::make_pair(when, id), std::move(callback));
  timer_deadlines_.emplace(id, when);
  return id;
}

void EventLoop::CancelTimer(TimerId id) {
  auto it = timer_deadlines_.find(id);
  if (it == timer_deadlines_.end()) return;
  timers_.erase({it->second, id});
  timer_deadlines_.erase(it);
}

void EventLoop::WatchFd(int fd, int mask, FileCallback callback) {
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

bool EventLoop::RunDueTimers(const std::function<bool()>* stop) {
  // Only timers due now run; a timer that a callback adds with no delay waits
  // for the next turn, so a self-rearming timer cannot starve the loop.
  const Clock::time_point now = Clock::now();
  bool ran = false;
  while (!timers_.empty() && timers_.begin()->first.first <= now && !Stopped(stop)) {
    auto node = timers_.extract(timers_.begin());
    timer_deadlines_.erase(node.key().second);
    ran = true;
    ++callbacks_run_;
    node.mapped()();
  }
  return ran;
}

bool EventLoop::RunQueue(std::deque<Task>& queue, const std::function<bool()>* stop) {
  // Tasks queued while these run wait for the next turn (a self-posting task
  // cannot starve the loop).
  const std::uint64_t last = next_task_ - 1;
  bool ran = false;
  while (!queue.empty() && queue.front().seq <= last) {
    if (Stopped(stop)) return ran;  // the rest stays at the front, in order
    Callback task = std::move(queue.front().run);
    queue.pop_front();
    ran = true;
    ++callbacks_run_;
    task();
  }
  return ran;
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
  if (!posted_.empty() || (!shallow_.empty() && depth_ <= kMaxNesting)) timeout_ms = 0;
  if (!timers_.empty()) {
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
  const bool hooks = depth_ == 1 && timeout_ms != 0;
  if (hooks && before_sleep_) before_sleep_();
  const int n = Poll(fds, timeout_ms);
  const int poll_errno = errno;
  if (hooks && after_sleep_) after_sleep_();
  errno = poll_errno;
  if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");

  bool ran = false;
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
    ran = true;
    ++callbacks_run_;
    callback(bits);
  }
  ran = RunDueTimers(stop) || ran;
  ran = RunQueue(posted_, stop) || ran;
  if (depth_ <= kMaxNesting) ran = RunQueue(shallow_, stop) || ran;
  if (ran && busy_poll_.count() > 0) spin_until_ = Clock::now() + busy_poll_;
}

namespace {

// The loops of this process polling without sleeping right now. Polling
// pays only while a CPU is left for the peer whose answer it awaits: a
// server with many busy clients would otherwise spend its CPUs spinning in
// several threads at once, on the time its clients and its other threads
// need. So at most one loop fewer than the CPUs it may use spins at a time
// (one at least); the others sleep at once, as they would without polling.
std::atomic<int> spinning{0};

int MaxSpinning() {
  static const int limit = std::max(1, CpusThisProcessMayUse() - 1);
  return limit;
}

}  // namespace

int CpusThisProcessMayUse() {
  // The machine's count (hardware_concurrency) is wrong under taskset, a
  // cpuset cgroup or a container limited to a few CPUs: a server there
  // would let as many loops spin as the machine has CPUs, on the two it may
  // run on. The mask may be larger than cpu_set_t on very large machines.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (errno != EINVAL) break;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int EventLoop::Poll(std::vector<pollfd>& fds, int timeout_ms) {
  if (timeout_ms != 0 && busy_poll_.count() > 0 && Clock::now() < spin_until_) {
    if (spin_skip_ > 0) {
      --spin_skip_;  // the last spins found nothing: sleep at once
    } else if (spinning.fetch_add(1, std::memory_order_relaxed) < MaxSpinning()) {
      ++spins_;
      const int n = Spin(fds);
      spinning.fetch_sub(1, std::memory_order_relaxed);
      if (n != 0) {
        ++spin_hits_;
        spin_backoff_ = 0;
        return n;
      }
      spin_backoff_ = std::min(kMaxSpinSkip, std::max(1, spin_backoff_ * 2));
      spin_skip_ = spin_backoff_;
      spin_until_ = {};
    } else {
      spinning.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return ::poll(fds.data(), fds.size(), timeout_ms);
}

int EventLoop::Spin(std::vector<pollfd>& fds) {
  // A yield that gave the CPU away for a while means other threads are
  // waiting for it: spinning would only take their time, so after one more
  // look the spin ends.
  constexpr auto kContended = std::chrono::microseconds(4);
  bool contended = false;
  while (Clock::now() < spin_until_) {
    const int n = ::poll(fds.data(), fds.size(), 0);
    if (n != 0 || contended) return n;
    const auto before = Clock::now();
    ::sched_yield();  // a peer on this CPU runs meanwhile
    contended = Clock::now() - before > kContended;
  }
  return 0;
}

bool EventLoop::RunUntil(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  // A nested wait usually follows a call or an event sent to a peer, whose
  // answer is due shortly.
  if (busy_poll_.count() > 0) spin_until_ = Clock::now() + busy_poll_;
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
  stopped_ = false;
  while (!stopped_) RunOnce(std::nullopt);
}

std::chrono::microseconds BusyPollWindowFromEnvironment() {
  constexpr std::chrono::microseconds kDefault{50};
  const char* text = std::getenv("TARNWICK_BUSY_POLL_US");
  if (!text || !*text) return kDefault;
  long value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  // A malformed or out-of-range value keeps the default; 10 ms at most, so
  // a typo cannot make an idle process burn a CPU.
  if (ec != std::errc{} || ptr != end || value < 0 || value > 10'000) return kDefault;
  return std::chrono::microseconds(value);
}

}  // namespace tarnwick
