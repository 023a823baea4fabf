/*
 * Maps each name to its position in two parallel vectors, which Add must grow together.
 */
#include "combo/list_registry.h"

#include <stdexcept>

namespace tarnwick {

std::shared_ptr<ADRSDesc> ListRegistry::Item(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : items_[it->second];
}

void ListRegistry::Add(const std::string& key, std::shared_ptr<ADRSDesc> value) {
  if (!value) throw std::logic_error("ListRegistry: every entry is a descriptor");
  // Read before the appends below, the size is the new entry's position: the third name gets 2.
  auto [it, inserted] = index_.emplace(key, items_.size());
  if (!inserted) throw std::logic_error("ListRegistry: entries are never replaced");
  keys_.push_back(key);
  items_.push_back(std::move(value));
}

}  // namespace tarnwick
