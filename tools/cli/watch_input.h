// What `tarnwick watch` waits on besides the bus: signals, received as a
// descriptor (signalfd) so the poll loop handles them like any input, and
// the terminal, switched to single-key input while watching.
//
// Ownership (RAII): SignalInput blocks its signals and owns the signalfd;
// its destructor closes it and restores the previous signal mask.
// KeyInput switches a terminal to non-canonical, no-echo mode and restores
// the saved mode in its destructor (nothing happens for a non-terminal).
// Both belong to the one thread that runs the loop.
#pragma once

#include <signal.h>
#include <termios.h>

#include <initializer_list>
#include <optional>

#include "platform/bus/handles.h"

namespace tarnwick::cli {

class SignalInput {
 public:
  // Blocks `signals` for this thread and delivers them through Fd().
  // Throws std::system_error.
  explicit SignalInput(std::initializer_list<int> signals);
  SignalInput(const SignalInput&) = delete;
  SignalInput& operator=(const SignalInput&) = delete;
  ~SignalInput();

  int Fd() const { return fd_.get(); }
  // The next pending signal number, or nullopt when none is pending.
  std::optional<int> Read();

 private:
  sigset_t old_mask_{};
  bus::UniqueFd fd_;
};

class KeyInput {
 public:
  explicit KeyInput(int fd);
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;
  ~KeyInput();

  int Fd() const { return fd_; }

 private:
  int fd_;
  std::optional<termios> saved_;
};

}  // namespace tarnwick::cli
