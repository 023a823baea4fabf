#include "server/memory_trim.h"

#include <malloc.h>

#include <utility>

namespace tarnwick::server {

void MemoryTrim::ReturnFreeMemory() {
  // Under AddressSanitizer the sanitizer's allocator owns the heap and
  // glibc's trim would walk an arena that may never have been set up: it
  // crashed the server at its descriptor limit, where nothing else had
  // touched the arena.
#if defined(__SANITIZE_ADDRESS__)
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
  ::malloc_trim(0);
#endif
#else
  ::malloc_trim(0);
#endif
}

MemoryTrim::MemoryTrim(std::chrono::milliseconds gap, std::function<void()> trim)
    : gap_(gap), trim_(std::move(trim)), thread_([this] { Main(); }) {}

MemoryTrim::~MemoryTrim() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void MemoryTrim::Request() {
  {
    const std::lock_guard lock(mutex_);
    if (pending_) return;  // the coming trim serves this one too
    pending_ = true;
  }
  wake_.notify_one();
}

std::uint64_t MemoryTrim::trims() const {
  const std::lock_guard lock(mutex_);
  return trims_;
}

void MemoryTrim::Main() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stop_; });
    if (stop_) return;
    // Taken before the trim starts: a request from here on asks for another.
    pending_ = false;
    lock.unlock();
    trim_();
    lock.lock();
    ++trims_;
    // The next trim no sooner than the gap from now: requests meanwhile
    // are gathered into it.
    wake_.wait_for(lock, gap_, [this] { return stop_; });
  }
}

}  // namespace tarnwick::server
