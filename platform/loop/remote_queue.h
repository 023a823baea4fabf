// RemoteQueue: the one way for another thread to hand work to an EventLoop.
// Post may be called from any thread; the task runs on the loop's thread as
// a deferred task (EventLoop::Post), in the order the posts were made, so a
// task that waits inside the loop sees the tasks behind it run inside its
// wait exactly as locally posted ones would.
//
// The queue wakes the loop through an eventfd it watches on the loop.
// Ownership and threading: made and destroyed on the loop's thread (or
// while no thread runs the loop); the loop must outlive it. Post and Close
// are thread-safe. Tasks still queued when it is destroyed are destroyed
// with it, unrun, on the destroying thread.
#pragma once

#include <mutex>
#include <vector>

#include "platform/loop/event_loop.h"

namespace tarnwick {

class RemoteQueue {
 public:
  // Throws an AutomationError (SystemError) when the eventfd cannot be made.
  explicit RemoteQueue(EventLoop& loop);
  RemoteQueue(const RemoteQueue&) = delete;
  RemoteQueue& operator=(const RemoteQueue&) = delete;
  ~RemoteQueue();

  // Any thread. Returns false (and destroys the task at once, on the
  // calling thread) once the queue is closed.
  bool Post(EventLoop::Callback task);
  // Any thread: later posts are refused; tasks already queued still run.
  void Close();

 private:
  void Drain();

  EventLoop& loop_;
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<EventLoop::Callback> tasks_;  // guarded by mutex_
  bool closed_ = false;                     // guarded by mutex_
};

}  // namespace tarnwick
