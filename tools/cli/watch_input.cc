/*
 * Lets a poll loop take signals and single keystrokes from descriptors, with the signal mask and
 * terminal mode changed for as long as the objects live.
 */
#include "tools/cli/watch_input.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::cli {

SignalInput::SignalInput(std::initializer_list<int> signals) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : signals) sigaddset(&mask, s);
  if (int r = pthread_sigmask(SIG_BLOCK, &mask, &old_mask_); r != 0)
    throw std::system_error(r, std::generic_category(), "pthread_sigmask");
  fd_ = bus::UniqueFd(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_) {
    const int err = errno;
    // The destructor does not run when a constructor throws, so the mask is put back here, after
    // errno has been saved.
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    throw std::system_error(err, std::generic_category(), "signalfd");
  }
}

SignalInput::~SignalInput() {
  fd_.reset();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

std::optional<int> SignalInput::Read() {
  signalfd_siginfo info;
  const ssize_t n = ::read(fd_.get(), &info, sizeof info);
  // The descriptor is non-blocking: with no signal pending the read fails and gives nullopt.
  if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

KeyInput::KeyInput(int fd) : fd_(fd) {
  termios t;
  if (!isatty(fd) || tcgetattr(fd, &t) != 0) return;
  saved_ = t;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // A read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

KeyInput::~KeyInput() {
  if (saved_) tcsetattr(fd_, TCSANOW, &*saved_);
}

}  // namespace tarnwick::cli
