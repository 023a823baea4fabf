/*
 * Lets threads that ask for the same key share one call. Get joins a read already in the table,
 * takes a finished result, or makes its caller the runner, which calls `read` unlocked and then
 * publishes the outcome to all who joined. Through Running the runner moves its read from waiting_
 * to sent_ and gives it the ticket that decides who may still join.
 */
#include "platform/loader/shared_reads.h"

namespace tarnwick::loader {

// Held by shared_ptr from the maps, the readers and the runner, so it outlives its map entry. Its
// result and error are set before done, under the table's mutex.
struct SharedReads::Read {
  std::string key;
  std::size_t readers = 0;             // readers still waiting for it
  bool done = false;
  LoaderProcess* running = nullptr;    // the loader of the call under way
  Ticket sent_at = 0;                  // once sent
  std::optional<ReadResult> result;
  std::exception_ptr error;
  std::condition_variable finished;
};

bool SharedReads::Reader::interrupted() const { return interrupted_; }

bool SharedReads::Running::Abandoned() const {
  const std::lock_guard lock(table_.mutex_);
  return read_->readers == 0;
}

void SharedReads::Running::Starting(LoaderProcess& loader) {
  const std::lock_guard lock(table_.mutex_);
  auto it = table_.waiting_.find(read_->key);
  // The entry may already belong to a newer read of this key, if all readers of this one left;
  // hence the pointer comparison.
  if (it != table_.waiting_.end() && it->second == read_) table_.waiting_.erase(it);
  table_.sent_[read_->key] = read_;
  // If a request holds ticket 5 and this becomes 6, that request may join; one that arrives next
  // gets 7 and may not.
  read_->sent_at = ++table_.tickets_;
  read_->running = &loader;
  ++table_.counts_.sent;
  // Readers that left earlier found `running` null and had nothing to kill, so it is done here.
  if (read_->readers == 0) loader.Kill();
}

void SharedReads::Running::Finished() {
  const std::lock_guard lock(table_.mutex_);
  // From here on a leaving reader can't kill a loader that has finished this call.
  read_->running = nullptr;
}

Ticket SharedReads::Running::sent_at() const {
  const std::lock_guard lock(table_.mutex_);
  return read_->sent_at;
}

Ticket SharedReads::Arrived() {
  const std::lock_guard lock(mutex_);
  return ++tickets_;
}

// The caller holds mutex_.
void SharedReads::LeaveLocked(Reader& reader) {
  const std::shared_ptr<Read> read = std::move(reader.current_);
  reader.current_.reset();
  if (!read || read->done) return;
  if (--read->readers > 0) return;
  // No one wants it any more: no one joins it, and its loader stops.
  auto it = waiting_.find(read->key);
  if (it != waiting_.end() && it->second == read) waiting_.erase(it);
  if (read->running) read->running->Kill();
}

std::optional<ReadResult> SharedReads::Get(const std::string& key, Reader& reader, Ticket arrived,
                                           const std::function<std::optional<ReadResult>()>& finished,
                                           const std::function<ReadResult(Running&)>& read) {
  std::unique_lock lock(mutex_);
  if (reader.interrupted_) return std::nullopt;
  std::shared_ptr<Read> r;
  bool runs = false;
  if (auto it = waiting_.find(key); it != waiting_.end()) {
    r = it->second;
    ++counts_.joined;
  } else if (auto sent = sent_.find(key); sent != sent_.end() && sent->second->sent_at > arrived) {
    r = sent->second;
    ++counts_.joined;
  } else if (std::optional<ReadResult> done = finished ? finished() : std::nullopt) {
    // `finished` ran with the mutex held, so it must not call back into this table.
    ++counts_.joined;
    return done;
  } else {
    r = std::make_shared<Read>();
    r->key = key;
    waiting_.emplace(key, r);
    ++counts_.reads;
    runs = true;
  }
  // The runner counts as a reader too, so it can be interrupted while its read goes on for the
  // others.
  ++r->readers;
  reader.current_ = r;
  if (runs) {
    lock.unlock();
    Running running(*this, r);
    std::optional<ReadResult> result;
    std::exception_ptr error;
    try {
      result = read(running);
    } catch (...) {
      // Kept rather than left to escape, since the joined readers would otherwise wait forever.
      error = std::current_exception();
    }
    lock.lock();
    // A read that failed before it was sent is still in the table.
    if (auto it = waiting_.find(key); it != waiting_.end() && it->second == r) waiting_.erase(it);
    // A later read of the same key may have replaced this one in sent_, and its entry must stay.
    if (auto it = sent_.find(key); it != sent_.end() && it->second == r) sent_.erase(it);
    r->running = nullptr;
    r->result = std::move(result);
    r->error = error;
    r->done = true;
    r->finished.notify_all();
  } else {
    r->finished.wait(lock, [&] { return r->done || reader.interrupted_; });
  }
  // An interrupted reader has left already (Interrupt).
  if (reader.current_ == r) {
    // Skipped after an interrupt, because LeaveLocked has already lowered the count and a second
    // decrement could wrap it below zero.
    reader.current_.reset();
    --r->readers;
  }
  if (reader.interrupted_) return std::nullopt;
  if (r->error) std::rethrow_exception(r->error);
  return r->result;
}

void SharedReads::AwaitSent(const std::string& key, Reader& reader) {
  std::unique_lock lock(mutex_);
  const auto it = sent_.find(key);
  if (it == sent_.end() || reader.interrupted_) return;
  // Keeps the read alive once its runner erases the map entry. This wait isn't counted in
  // `readers`, so it doesn't stop the read from being abandoned.
  const std::shared_ptr<Read> read = it->second;
  ++counts_.awaited;
  reader.awaited_ = read;
  read->finished.wait(lock, [&] { return read->done || reader.interrupted_; });
  reader.awaited_.reset();
}

void SharedReads::Interrupt(Reader& reader) {
  const std::lock_guard lock(mutex_);
  reader.interrupted_ = true;
  if (reader.awaited_) reader.awaited_->finished.notify_all();
  if (!reader.current_) return;
  // Copied first because LeaveLocked empties reader.current_, and the condition variable is still
  // needed to wake this reader.
  const std::shared_ptr<Read> read = reader.current_;
  LeaveLocked(reader);
  read->finished.notify_all();
}

SharedReads::Counts SharedReads::counts() const {
  const std::lock_guard lock(mutex_);
  Counts counts = counts_;
  counts.waiting = waiting_.size();
  return counts;
}

}  // namespace tarnwick::loader
