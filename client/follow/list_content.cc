#include "client/follow/list_content.h"

#include <utility>

namespace tarnwick::client::follow {

void ListContent::Select(std::optional<std::size_t> row) {
  selected_ = row && *row < items_.size() ? row : std::nullopt;
}

std::optional<std::size_t> ListContent::RowOf(const ItemData& data) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].data == data) return i;
  return std::nullopt;
}

ListContent::Outcome ListContent::Replace(std::vector<ListItem> fresh, const std::function<void(const Splice&)>& before,
                                          const std::function<void(const Splice&)>& after) {
  std::optional<ItemData> kept;
  if (selected_) kept = items_[*selected_].data;
  const std::optional<std::size_t> was = selected_;
  // Followed through the blocks: a row the diff keeps is the same item.
  std::optional<std::size_t> tracked = selected_;
  for (const Splice& s : Diff(items_, fresh)) {
    if (tracked && *tracked >= s.position) {
      if (*tracked < s.position + s.removed)
        tracked.reset();
      else
        *tracked = *tracked - s.removed + s.added;
    }
    // The selection is where the rows will put it, before anyone looks.
    selected_ = tracked;
    // A removal and an insertion each on its own: what Qt's views need.
    if (s.removed > 0) {
      const Splice gone{s.position, s.removed, 0};
      if (before) before(gone);
      const auto at = items_.begin() + static_cast<std::ptrdiff_t>(s.position);
      items_.erase(at, at + static_cast<std::ptrdiff_t>(s.removed));
      if (after) after(gone);
    }
    if (s.added > 0) {
      const Splice come{s.position, 0, s.added};
      if (before) before(come);
      const auto from = fresh.begin() + static_cast<std::ptrdiff_t>(s.position);
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(s.position), from,
                    from + static_cast<std::ptrdiff_t>(s.added));
      if (after) after(come);
    }
  }
  items_ = std::move(fresh);  // equal by now; frees the old capacity
  Outcome out;
  if (kept) {
    // Gone from its place (its row changed): the same item data elsewhere.
    selected_ = tracked ? tracked : RowOf(*kept);
    if (!selected_) out.lost = std::move(kept);
  }
  out.selected = selected_;
  out.moved = selected_ && was && *selected_ != *was;
  return out;
}

}  // namespace tarnwick::client::follow
