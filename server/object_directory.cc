#include "server/object_directory.h"

#include "platform/protocol/protocol.h"

namespace tarnwick::server {

bool IsObjectPath(std::string_view path) {
  const std::string_view prefix = protocol::kObjectPathPrefix;
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

std::string ObjectDirectory::Add(const std::string& owner) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = protocol::kObjectPathPrefix + std::to_string(next_id_++);
    owners_.emplace(path, owner);
    created_any_ = true;
  }
  if (on_change_) on_change_();
  return path;
}

void ObjectDirectory::Remove(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owners_.erase(path) == 0) return;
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
  for (const auto& [path, key] : owners_)
    if (key == owner) return true;
  return false;
}

}  // namespace tarnwick::server
