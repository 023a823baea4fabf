// ObjectDirectory: which client owns which object, across apartments. Each
// apartment adds the objects it creates and removes those it releases; the
// router reads it to answer a call for an object of another client (access
// denied) or of none (disconnected) and to know when the last object has
// ended. Object numbers are unique in the process.
//
// Threading: every member is safe from any thread. `on_change` (set before
// any apartment starts) is called after each change, on the changing
// thread, outside the lock; it must only hand work to the router.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::server {

// Whether `path` is of the form of an object's path (it may name none).
bool IsObjectPath(std::string_view path);

class ObjectDirectory {
 public:
  explicit ObjectDirectory(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

  // Numbers a new object of `owner` and records it; returns its path.
  std::string Add(const std::string& owner);
  void Remove(const std::string& path);
  // The owner of the object at `path`, or nullopt.
  std::optional<std::string> OwnerOf(const std::string& path) const;
  bool empty() const;
  // How many objects live now.
  std::size_t size() const;
  // Whether any object was ever created.
  bool created_any() const;
  // Whether `owner` has an object now.
  bool Owns(const std::string& owner) const;

 private:
  const std::function<void()> on_change_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> owners_;  // path -> owner key
  // owner key -> how many objects it has (never 0): the router asks for
  // each new client whether every other one holds an object.
  std::map<std::string, std::size_t> held_by_;
  std::uint64_t next_id_ = 1;
  bool created_any_ = false;
};

}  // namespace tarnwick::server
