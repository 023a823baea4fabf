// PodBuffer: a growing array of trivially copyable values in malloc'd
// memory. Unlike std::vector it grows with realloc, which moves a large
// buffer by remapping its pages instead of copying them and faulting a new
// copy in, so a column of a million values is written about once. Throws
// std::bad_alloc when the memory cannot be had. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace tarnwick {

template <class T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodBuffer() = default;
  PodBuffer(PodBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  PodBuffer& operator=(PodBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  ~PodBuffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(T v) {
    if (size_ == capacity_) Reserve(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* values, std::size_t n) {
    if (n > capacity_ - size_) Reserve(size_ + n);
    if (n) std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  // Replaces the contents with `n` zero values.
  void assign_zero(std::size_t n) {
    size_ = 0;
    Reserve(n);
    if (n) std::memset(data_, 0, n * sizeof(T));
    size_ = n;
  }
  void clear() { size_ = 0; }

 private:
  void Reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    std::size_t capacity = capacity_ < 32 ? 32 : capacity_ * 2;
    if (capacity < wanted) capacity = wanted;
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = std::realloc(data_, capacity * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarnwick
