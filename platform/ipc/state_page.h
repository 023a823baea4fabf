// State pages: a server publishes one 64-bit word of an object's state in a
// small shared memory file, so that its client can tell without a call
// whether an answer it already has is still the answer.
//
// The word is (generation << 1) | all_loaded. The server adds one to the
// generation whenever anything that a ComboList could return changes (a
// list registered, a record set replaced, a pass ended, Init), and stores
// the word with release semantics before anyone can observe the change. A
// client that reads the same word before and after a call knows that
// nothing changed during it; while the word stays the same, so does the
// answer.
//
// The file is sealed against growing, shrinking, further sealing and new
// writable mappings (F_SEAL_FUTURE_WRITE): the server's own mapping, made
// before the seal, is the only one that can write. The reader checks those
// seals and maps the file read-only.
//
// Ownership: each side owns its descriptor and mapping and releases them in
// its destructor. Single-threaded on each side; the word itself is read and
// written atomically across processes.
#pragma once

#include <cstdint>

#include "platform/ipc/unique_fd.h"

namespace tarnwick::bus {

// The server's side: creates, maps and seals the file.
class StatePageWriter {
 public:
  // Throws AutomationError when the file cannot be made.
  StatePageWriter();
  StatePageWriter(const StatePageWriter&) = delete;
  StatePageWriter& operator=(const StatePageWriter&) = delete;
  ~StatePageWriter();

  // Publishes a change: a new generation with `all_loaded`.
  void Publish(bool all_loaded);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::uint64_t* word_ = nullptr;
  std::uint64_t generation_ = 0;
};

// The client's side: a read-only mapping of a page another process sent.
class StatePageReader {
 public:
  // Refuses a file without the seals above or too small for the word.
  // Keeps its own duplicate of `fd`. Throws AutomationError.
  explicit StatePageReader(int fd);
  StatePageReader(const StatePageReader&) = delete;
  StatePageReader& operator=(const StatePageReader&) = delete;
  ~StatePageReader();

  std::uint64_t Load() const;
  static bool AllLoaded(std::uint64_t word) { return (word & 1u) != 0; }

 private:
  UniqueFd fd_;
  const std::uint64_t* word_ = nullptr;
};

}  // namespace tarnwick::bus
