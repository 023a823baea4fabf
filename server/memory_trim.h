// MemoryTrim: hands the allocator's free memory back to the system for the
// whole server, on a thread of its own. Apartments ask for it when their
// clients' memory has been freed (objects released, a client gone, calls
// quiet); one trim serves every request made before it starts, because
// malloc_trim walks every arena of the process whichever thread calls it.
//
// Why one thread and a gap between trims: a trim unmaps free pages in every
// arena, and each unmapping takes the process's memory map for writing and
// flushes the TLB of every CPU running one of its threads. With hundreds of
// clients coming and going at once, a trim per apartment stalled every
// other client's thread (their page faults wait for the same lock) for
// most of a second; one trim at a time, at most one per `gap`, returns the
// same memory.
//
// Threading: Request is safe from any thread and never waits for a trim.
// The constructor starts the thread, the destructor stops and joins it (a
// request still waiting then is dropped: the process is ending).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwick::server {

class MemoryTrim {
 public:
  // The allocator's own trim (none under AddressSanitizer, whose allocator
  // owns the heap).
  static void ReturnFreeMemory();

  static constexpr std::chrono::milliseconds kGap{250};

  // `trim` does the work (ReturnFreeMemory unless a test says otherwise);
  // a request waits at most `gap` after the end of the previous trim.
  explicit MemoryTrim(std::chrono::milliseconds gap = kGap, std::function<void()> trim = ReturnFreeMemory);
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;
  ~MemoryTrim();

  // Any thread: a trim will start after this call (at once, or once the
  // gap since the last one has passed).
  void Request();
  // How many trims have ended.
  std::uint64_t trims() const;

 private:
  void Main();

  const std::chrono::milliseconds gap_;
  const std::function<void()> trim_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stop_ = false;
  std::uint64_t trims_ = 0;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace tarnwick::server
