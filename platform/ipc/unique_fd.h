// UniqueFd: the one owner of a plain file descriptor, closed when the owner
// goes. Move-only. It needs nothing of sd-bus, so the memory files and the
// state page use it without the bus; it keeps the bus layer's namespace,
// where it has always been used.
#pragma once

#include <unistd.h>

#include <utility>

namespace tarnwick::bus {

// A file descriptor that is closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::bus
