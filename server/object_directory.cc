/*
 * Keeps two maps in step under one mutex, path to owner and owner to number of live objects, so
 * that Owns needs one lookup and no scan.
 */
#include "server/object_directory.h"

#include "platform/protocol/protocol.h"

namespace tarnwick::server {

bool IsObjectPath(std::string_view path) {
  const std::string_view prefix = protocol::kObjectPathPrefix;
  // The bare prefix fails, as something must follow it; what follows is not checked to be a
  // number.
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

std::string ObjectDirectory::Add(const std::string& owner) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = protocol::kObjectPathPrefix + std::to_string(next_id_++);
    const auto added = owners_.emplace(path, owner).first;
    try {
      // A new owner's count starts at 0 and becomes 1 here; if that insertion throws, the path is
      // taken out again, since Remove relies on every path having a count.
      ++held_by_[owner];
    } catch (...) {
      owners_.erase(added);
      throw;
    }
    created_any_ = true;
  }
  if (on_change_) on_change_();
  return path;
}

void ObjectDirectory::Remove(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = owners_.find(path);
    // An unknown or already removed path changes nothing and calls no on_change_.
    if (it == owners_.end()) return;
    const auto held = held_by_.find(it->second);
    // A count falling from 1 to 0 drops the entry, because Owns tests only for presence.
    if (--held->second == 0) held_by_.erase(held);
    owners_.erase(it);
  }
  if (on_change_) on_change_();
}

std::optional<std::string> ObjectDirectory::OwnerOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = owners_.find(path);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

bool ObjectDirectory::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.empty();
}

std::size_t ObjectDirectory::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.size();
}

bool ObjectDirectory::created_any() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_any_;
}

bool ObjectDirectory::Owns(const std::string& owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_by_.contains(owner);
}

}  // namespace tarnwick::server
