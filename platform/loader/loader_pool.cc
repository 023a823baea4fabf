/*
 * Lends loader processes to callers, while one thread, running Main, starts and ends them. Acquire
 * takes an idle loader, or reserves a place in the counts and queues a start that Main carries
 * out. A Lease gives its loader back through Give, which parks it as idle or puts it on to_end_
 * for Main to destroy. A loader stays in its database's count and in total_ from the reservation
 * on, whether lent or idle, until it is given up for ending.
 */
#include "platform/loader/loader_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tarnwick::loader {
namespace {

std::atomic<int> g_stop_fd{-1};
std::atomic<bool> g_stopped{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "StopAllLoads must be async-signal-safe");

constexpr std::chrono::milliseconds kCheckEvery{100};

}  // namespace

int StopLoadsFd() {
  static const int fd = [] {
    const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Stored before g_stopped is read, while StopAllLoads sets g_stopped before it reads the
    // descriptor: whichever way the two interleave, at least one side writes. If both do, the
    // counter is 2 and the descriptor just as readable.
    g_stop_fd.store(made);
    // A stop that came before the descriptor existed still holds.
    if (made >= 0 && g_stopped.load()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(made, &one, sizeof one);
    }
    return made;
  }();
  return fd;
}

void StopAllLoads() noexcept {
  g_stopped.store(true);
  const int fd = g_stop_fd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
}

bool AllLoadsStopped() noexcept { return g_stopped.load(); }

LoaderPool::Lease& LoaderPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The old loader must go back while pool_ and key_ still name where it belongs.
    Return();
    pool_ = std::move(o.pool_);
    key_ = std::move(o.key_);
    loader_ = std::move(o.loader_);
    keep_ = std::exchange(o.keep_, false);
  }
  return *this;
}

LoaderPool::Lease::~Lease() { Return(); }

void LoaderPool::Lease::Return() {
  // The move leaves loader_ null, so a second Return, or one on a moved-from or empty lease, gives
  // nothing back.
  if (loader_) pool_->Give(key_, std::move(loader_), keep_);
  keep_ = false;
}

LoaderPool::LoaderPool(LoaderSettings settings) : settings_(std::move(settings)), thread_([this] { Main(); }) {
  StopLoadsFd();
}

LoaderPool::~LoaderPool() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    for (auto& [key, db] : databases_)
      for (Idle& idle : db.idle) to_end_.push_back(std::move(idle.loader));
    databases_.clear();
    total_ = 0;
  }
  work_.notify_all();
  thread_.join();
}

std::size_t LoaderPool::size() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

void LoaderPool::Forget(const std::string& key) {
  auto it = databases_.find(key);
  if (it == databases_.end()) return;
  // The loader must still be counted here: an entry with a count above 0 is never erased, so the
  // lookup finds it and the count cannot wrap below 0.
  --it->second.count;
  --total_;
  if (it->second.count == 0) databases_.erase(it);
}

LoaderPool::Lease LoaderPool::Acquire(const std::string& key, std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool()>& cancelled, pid_t prefer) {
  Lease lease;
  lease.pool_ = shared_from_this();
  lease.key_ = key;
  std::unique_lock lock(mutex_);
  for (;;) {
    // cancelled runs with mutex_ held, so it must not call back into the pool.
    if (AllLoadsStopped() || ending_ || cancelled()) return {};
    // Looked up afresh on each pass, because an entry with count 0 may be erased while the wait
    // below has released the mutex.
    Database& db = databases_[key];
    if (!db.idle.empty()) {
      // The most recently used loader is lent unless prefer matches, so the surplus ones at the
      // front stay idle and reach their limit.
      auto chosen = std::prev(db.idle.end());
      for (auto it = db.idle.begin(); prefer != 0 && it != db.idle.end(); ++it)
        if (it->loader->pid() == prefer) chosen = it;
      lease.loader_ = std::move(chosen->loader);
      db.idle.erase(chosen);
      return lease;
    }
    if (db.count < settings_.per_database) {
      if (total_ >= settings_.total) {
        // Make room: the loader of another database idle the longest.
        Database* victim = nullptr;
        for (auto& [other_key, other] : databases_)
          if (&other != &db && !other.idle.empty() && (!victim || other.idle.front().since < victim->idle.front().since))
            victim = &other;
        if (victim) {
          to_end_.push_back(std::move(victim->idle.front().loader));
          victim->idle.erase(victim->idle.begin());
          --victim->count;
          --total_;
          // An emptied entry is erased by the pool's thread's sweep.
          work_.notify_one();
        }
      }
      if (total_ < settings_.total) {
        // The place is reserved before the mutex is released, so that other callers cannot pass
        // the bounds during the start. The deadline does not limit the start itself.
        ++db.count;
        ++total_;
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (db.count == 0 && db.idle.empty()) databases_.erase(key);
      return {};
    }
    ++waiting_;
    // Neither a cancellation nor StopAllLoads signals returned_, hence the short waits: with 250
    // ms left they last about 100, 100 and 50 ms.
    returned_.wait_until(lock, std::min(deadline, now + kCheckEvery));
    --waiting_;
  }
  lock.unlock();
  try {
    lease.loader_ = StartLoader();
  } catch (...) {
    {
      const std::lock_guard relock(mutex_);
      Forget(key);
    }
    returned_.notify_all();
    throw;
  }
  return lease;
}

std::unique_ptr<LoaderProcess> LoaderPool::StartLoader() {
  StartRequest request;
  std::unique_lock lock(mutex_);
  // The request lives on this stack, so the wait has no time limit: Main holds the pointer until
  // it has set done.
  starts_.push_back(&request);
  work_.notify_one();
  started_.wait(lock, [&] { return request.done; });
  if (request.error) std::rethrow_exception(request.error);
  return std::move(request.loader);
}

void LoaderPool::Give(const std::string& key, std::unique_ptr<LoaderProcess> loader, bool keep) {
  bool wake_pool_thread = true;
  bool wake_waiters = false;
  {
    const std::lock_guard lock(mutex_);
    if (keep && !ending_ && !AllLoadsStopped() && !loader->broken()) {
      // The pool's thread sleeps until the oldest idle loader's end; a
      // loader idle from now ends later than that, unless the thread sleeps
      // for good (no loader was idle when it last looked). A loader leased
      // and returned again and again thus costs the thread no wake-up.
      const auto now = std::chrono::steady_clock::now();
      // With a limit of 5 s and a wake-up due at 5 s, a loader returned at 2 s would end at 7 s,
      // so no wake-up is needed. Against max the test is true, against min false.
      wake_pool_thread = now + settings_.idle_limit < pool_thread_wakes_;
      databases_[key].idle.push_back(Idle{std::move(loader), now});
    } else {
      Forget(key);
      // Ended on the pool's thread: the caller does not wait for it.
      to_end_.push_back(std::move(loader));
    }
    wake_waiters = waiting_ > 0;
  }
  // Waiters for different keys share returned_; waking just one might pick a caller that this
  // loader cannot help.
  if (wake_waiters) returned_.notify_all();
  if (wake_pool_thread) work_.notify_one();
}

void LoaderPool::Main() {
  const std::vector<std::string> args{"--parent",    std::to_string(::getpid()),
                                      "--max-rows",  std::to_string(settings_.block.max_rows),
                                      "--max-bytes", std::to_string(settings_.block.max_bytes),
                                      "--memory",    std::to_string(settings_.memory_bytes),
                                      "--spin-us",   std::to_string(settings_.spin.count())};
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!starts_.empty()) {
      StartRequest* request = starts_.front();
      starts_.pop_front();
      lock.unlock();
      std::unique_ptr<LoaderProcess> loader;
      std::exception_ptr error;
      try {
        loader = LoaderProcess::Start(settings_.program, args);
      } catch (...) {
        // Carried to the caller in StartLoader, which rethrows it; escaping from this thread it
        // would end the server.
        error = std::current_exception();
      }
      lock.lock();
      request->loader = std::move(loader);
      request->error = error;
      request->done = true;
      started_.notify_all();
      continue;
    }
    // Idle loaders past their time end; the next expiry is waited for.
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = databases_.begin(); it != databases_.end();) {
      std::vector<Idle>& idle = it->second.idle;
      // Give appends with a time taken under the mutex, so the front is always the oldest and the
      // scan can stop at the first loader still within its limit.
      while (!idle.empty() && now - idle.front().since >= settings_.idle_limit) {
        to_end_.push_back(std::move(idle.front().loader));
        idle.erase(idle.begin());
        --it->second.count;
        --total_;
      }
      if (!idle.empty()) next = std::min(next, idle.front().since + settings_.idle_limit);
      if (it->second.count == 0) it = databases_.erase(it);
      else ++it;
    }
    if (!to_end_.empty()) {
      std::vector<std::unique_ptr<LoaderProcess>> ending = std::move(to_end_);
      to_end_.clear();
      lock.unlock();
      // All told to leave first, so that they leave together.
      for (auto& loader : ending) loader->Hangup();
      ending.clear();  // each is waited for briefly, killed if still there, and reaped
      lock.lock();
      continue;
    }
    // Reached with starts_ and to_end_ both empty under the same hold of the mutex, so the thread
    // leaves no queued work behind.
    if (ending_) return;
    pool_thread_wakes_ = next;
    if (next == std::chrono::steady_clock::time_point::max()) work_.wait(lock);
    else work_.wait_until(lock, next);
    pool_thread_wakes_ = std::chrono::steady_clock::time_point::min();  // awake: it looks again before sleeping
  }
}

}  // namespace tarnwick::loader
