// The smallest set of blocks that turns one list of rows into another, for
// the models' items-changed / rowsRemoved / rowsInserted: rows that stay
// are never removed, so a view keeps its selection, scroll position and
// open popup on them.
#pragma once

#include <cstddef>
#include <vector>

#include "client/follow/list_items.h"

namespace tarnwick::client::follow {

// At `position` (in the list as the blocks before it have left it, which
// is also where the block's rows are in the new list), `removed` rows go
// and `added` rows of the new list come in their place.
struct Splice {
  std::size_t position = 0;
  std::size_t removed = 0;
  std::size_t added = 0;
  friend bool operator==(const Splice&, const Splice&) = default;
};

// The blocks, in order, that turn `before` into `after`: a shortest edit
// script (Myers) between the common head and tail. When more than
// `max_edits` single-row edits would be needed, the middle is one block
// instead (a list that changed that much has no rows worth keeping in
// place). Equal lists give no block.
std::vector<Splice> Diff(const std::vector<ListItem>& before, const std::vector<ListItem>& after,
                         std::size_t max_edits = 512);

}  // namespace tarnwick::client::follow
