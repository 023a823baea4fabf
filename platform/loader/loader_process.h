// LoaderProcess: one tarnwick-loader child of the server and the server's
// end of its socketpair. The loader runs the drivers; the server only sends
// it a request and waits for the reply, bounded by a deadline and by the
// process-wide stop descriptor (SIGTERM), and kills it (SIGKILL) when it
// does not answer in time. The process is held through a pidfd, so a kill
// can never reach another process that reused its pid.
//
// Ownership: the object owns the child: its destructor ends it (a polite
// close, then SIGKILL) and reaps it. Threading: Call from one thread at a
// time; Kill from any thread while the object lives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/unique_fd.h"
#include "platform/loader/loader_wire.h"

namespace tarnwick::loader {

class LoaderProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` with `args` (argv[1]...) and its end of the socket as
  // descriptor 3, every other descriptor of the server closed but 0, 1 and 2.
  // The child's parent-death signal follows the calling thread: start
  // loaders from a thread that lives as long as the pool. Throws
  // AutomationError (descriptors, memory, a missing program).
  static std::unique_ptr<LoaderProcess> Start(const std::string& program, const std::vector<std::string>& args);
  LoaderProcess(const LoaderProcess&) = delete;
  LoaderProcess& operator=(const LoaderProcess&) = delete;
  ~LoaderProcess();

  enum class Outcome {
    kReply,     // `reply` holds the loader's answer
    kDeadline,  // no answer by the deadline: the loader was killed
    kStopped,   // the stop descriptor became readable: the loader was killed
    kEnded,     // the loader died or closed its end (HowItEnded says how)
  };
  // Sends `request` and waits for its reply. Throws AutomationError when a
  // descriptor sent with the reply could not be received (the server's
  // table is full); the loader is then unusable.
  // Before sleeping on the reply the caller polls for up to `spin`: a small
  // list's reply comes in less time than two wake-ups take.
  Outcome Call(const Request& request, Reply& reply, Clock::time_point deadline, int stop_fd,
               std::chrono::microseconds spin = {});

  // Any thread: SIGKILL. The waiting Call then sees the loader end.
  void Kill() noexcept;
  // Closes the server's end: an idle loader then leaves by itself (the
  // destructor waits briefly for that). For ending many at once.
  void Hangup() { socket_.reset(); }
  // Once it has ended: "signal 11", "exit status 1". Reaps the child.
  std::string HowItEnded();
  pid_t pid() const { return pid_; }
  // The server's end of the socket, for a caller that reads the loader's
  // frames as they come (a watching loader) instead of calling it.
  int socket() const { return socket_.get(); }
  // Whether a Call failed in a way that leaves the socket out of step, or
  // the loader was killed (perhaps just after its reply was read, by an
  // interrupt from another thread): either way it is never used again.
  bool broken() const { return broken_ || killed_.load(); }

 private:
  LoaderProcess() = default;
  bool Reap(bool wait);

  pid_t pid_ = -1;
  bus::UniqueFd pidfd_;
  bus::UniqueFd socket_;
  bool reaped_ = false;
  bool broken_ = false;
  std::atomic<bool> killed_{false};  // Kill may be called from any thread
  std::string ended_;  // how it ended, once reaped
};

}  // namespace tarnwick::loader
