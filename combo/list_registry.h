// ListRegistry: the lists of one ADComboDB, keyed by list name. Keys compare
// exactly (letter case included; the empty name is a name); entries keep the
// order in which their names were first stored, are never removed or
// replaced, and every value is a descriptor. Lookups are O(1), so
// registering stays flat however many lists an object holds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "combo/ADRSDesc.h"

namespace tarnwick {

class ListRegistry {
 public:
  bool Exists(const std::string& key) const { return index_.contains(key); }
  // The descriptor stored under `key`, or null. Unlike a scripting
  // Dictionary, reading an absent key adds nothing.
  std::shared_ptr<ADRSDesc> Item(const std::string& key) const;
  // Adds `value` at the end of the order; `key` must be absent.
  void Add(const std::string& key, std::shared_ptr<ADRSDesc> value);

  std::size_t Count() const { return items_.size(); }
  // The descriptors in insertion order, as of this call.
  std::vector<std::shared_ptr<ADRSDesc>> Items() const { return items_; }
  // The name at position i of the order (i < Count()). A copy: a caller
  // that hands the name to a sink may see the registry grow meanwhile.
  std::string KeyAt(std::size_t i) const { return keys_[i]; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::shared_ptr<ADRSDesc>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tarnwick
