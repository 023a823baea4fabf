/*
 * Pairs a table of results with a list of their keys in order of use; each table entry holds an
 * iterator to its list node, so lookups, replacements and evictions update both without scanning
 * the list.
 */
#include "platform/loader/finished_results.h"

namespace tarnwick::loader {
namespace {

std::size_t BytesOf(const ReadResult& result) {
  if (result.file) return result.file->bytes().size();
  return result.small_block ? result.small_block->size() : 0;
}

}  // namespace

std::optional<FinishedResults::Entry> FinishedResults::Find(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  // Splicing relinks the node without invalidating the stored iterator.
  order_.splice(order_.end(), order_, it->second.order);
  return it->second.entry;
}

void FinishedResults::Keep(const std::string& key, Entry entry) {
  const std::size_t bytes = BytesOf(entry.result);
  const std::lock_guard lock(mutex_);
  if (const auto it = table_.find(key); it != table_.end()) EraseLocked(it);
  // The older result is already gone here, even when the new one is too large. With a limit of
  // 100, 70 kept and 50 arriving, the oldest go until at most 50 remain.
  if (bytes > byte_limit_) return;
  while (!order_.empty() && counts_.bytes + bytes > byte_limit_) EraseLocked(table_.find(order_.front()));
  order_.push_back(key);
  table_.emplace(key, Kept{std::move(entry), bytes, std::prev(order_.end())});
  counts_.bytes += bytes;
  ++counts_.kept;
}

void FinishedResults::CountReuse() {
  const std::lock_guard lock(mutex_);
  ++counts_.reused;
}

FinishedResults::Counts FinishedResults::counts() const {
  const std::lock_guard lock(mutex_);
  Counts counts = counts_;
  counts.entries = table_.size();
  return counts;
}

// The caller holds the mutex. The table entry goes last because the other two steps read from it.
void FinishedResults::EraseLocked(std::map<std::string, Kept>::iterator it) {
  counts_.bytes -= it->second.bytes;
  order_.erase(it->second.order);
  table_.erase(it);
}

}  // namespace tarnwick::loader
