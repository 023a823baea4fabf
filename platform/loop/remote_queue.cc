#include "platform/loop/remote_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/descriptor_budget.h"
#include "platform/base/system_error.h"

namespace tarnwick {

RemoteQueue::RemoteQueue(EventLoop& loop) : loop_(loop) {
  fd_ = WithinDescriptorBudget(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // An AutomationError like every failed system call's: a new client's
  // apartment at the descriptor limit is refused naming the limit.
  if (fd_ < 0) throw SystemError(source::kLoop, "eventfd", errno);
  loop_.WatchFd(fd_, EventLoop::kReadable, [this](int) { Drain(); });
}

RemoteQueue::~RemoteQueue() {
  loop_.UnwatchFd(fd_);
  ::close(fd_);
}

bool RemoteQueue::Post(EventLoop::Callback task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
  }
  // A counter that only grows until read: a failed write (it cannot
  // overflow in practice) still leaves it readable.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  return true;
}

void RemoteQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

void RemoteQueue::Drain() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  std::vector<EventLoop::Callback> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(tasks_);
  }
  // Through the loop's own queue, never run here: a task that waits would
  // otherwise let later remote tasks overtake the rest of this batch.
  for (auto& task : batch) loop_.Post(std::move(task));
}

}  // namespace tarnwick
