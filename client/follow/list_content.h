// ListContent: what one toolkit model shows -- its rows and the item the
// user selected -- and the refill that keeps that selection on the same
// item data wherever the item moved.
//
// A refill changes the rows block by block (Diff), calling the model
// around each block so that it tells its views exactly what changed; the
// selection is then on the row with the item data it had (the first such
// row), or none when the new rows do not hold it. The model reports the
// outcome once, after the whole refill.
//
// Threading: the model's (GUI) thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "client/follow/list_diff.h"
#include "client/follow/list_items.h"

namespace tarnwick::client::follow {

class ListContent {
 public:
  // What a refill did to the selection.
  struct Outcome {
    std::optional<std::size_t> selected;  // where the selection is now
    bool moved = false;                   // the selected item is at another row
    std::optional<ItemData> lost;         // the selected item is gone: its item data
  };

  const std::vector<ListItem>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

  // The user's selection (none: nullopt or a row past the end).
  void Select(std::optional<std::size_t> row);
  std::optional<std::size_t> selected() const { return selected_; }
  const ItemData* selected_item_data() const {
    return selected_ && *selected_ < items_.size() ? &items_[*selected_].data : nullptr;
  }
  // The first row holding `data`.
  std::optional<std::size_t> RowOf(const ItemData& data) const;

  // Replaces the rows. Each block is a removal (added 0) or an insertion
  // (removed 0): `before(s)` runs before it changes the rows, `after(s)`
  // once it has (either may be empty).
  Outcome Replace(std::vector<ListItem> fresh, const std::function<void(const Splice&)>& before,
                  const std::function<void(const Splice&)>& after);

 private:
  std::vector<ListItem> items_;
  std::optional<std::size_t> selected_;
};

}  // namespace tarnwick::client::follow
