#include "client/follow/list_diff.h"

#include <algorithm>
#include <cstdint>

namespace tarnwick::client::follow {
namespace {

struct Edit {
  bool insert;       // else a removal
  std::ptrdiff_t x;  // where it starts: old index
  std::ptrdiff_t y;  // and new index
};

// Myers' O(ND) shortest edit script between a[0..n) and b[0..m); empty
// with `ok` false when it needs more than `limit` edits.
std::vector<Edit> Script(const ListItem* a, std::ptrdiff_t n, const ListItem* b, std::ptrdiff_t m,
                         std::ptrdiff_t limit, bool& ok) {
  const std::ptrdiff_t max = std::min(n + m, limit);
  const std::ptrdiff_t offset = max + 1;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 3), 0);
  std::vector<std::vector<std::ptrdiff_t>> trace;
  auto at = [&](std::vector<std::ptrdiff_t>& w, std::ptrdiff_t k) -> std::ptrdiff_t& {
    return w[static_cast<std::size_t>(k + offset)];
  };
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    trace.push_back(v);
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      at(v, k) = x;
      if (x >= n && y >= m) {
        // Walk back through the saved frontiers.
        std::vector<Edit> edits;
        std::ptrdiff_t cx = n, cy = m;
        for (std::ptrdiff_t e = d; e > 0; --e) {
          std::vector<std::ptrdiff_t>& w = trace[static_cast<std::size_t>(e)];
          const std::ptrdiff_t ck = cx - cy;
          const bool down = ck == -e || (ck != e && at(w, ck - 1) < at(w, ck + 1));
          const std::ptrdiff_t pk = down ? ck + 1 : ck - 1;
          const std::ptrdiff_t px = at(w, pk), py = px - pk;
          edits.push_back({down, px, py});
          cx = px;
          cy = py;
        }
        std::reverse(edits.begin(), edits.end());
        ok = true;
        return edits;
      }
    }
  }
  ok = false;
  return {};
}

}  // namespace

std::vector<Splice> Diff(const std::vector<ListItem>& before, const std::vector<ListItem>& after,
                         std::size_t max_edits) {
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
    ++tail;
  const auto n = static_cast<std::ptrdiff_t>(before.size() - head - tail);
  const auto m = static_cast<std::ptrdiff_t>(after.size() - head - tail);
  if (n == 0 && m == 0) return {};
  if (n == 0 || m == 0) return {{head, static_cast<std::size_t>(n), static_cast<std::size_t>(m)}};

  bool ok = false;
  const std::vector<Edit> edits =
      Script(before.data() + head, n, after.data() + head, m, static_cast<std::ptrdiff_t>(max_edits), ok);
  if (!ok) return {{head, static_cast<std::size_t>(n), static_cast<std::size_t>(m)}};

  // Edits that follow one another without a kept row between them make one
  // block; a block starts where the new list has got to.
  std::vector<Splice> splices;
  std::ptrdiff_t end_x = -1, end_y = -1;
  for (const Edit& e : edits) {
    if (splices.empty() || e.x != end_x || e.y != end_y)
      splices.push_back({head + static_cast<std::size_t>(e.y), 0, 0});
    Splice& s = splices.back();
    if (e.insert) {
      ++s.added;
      end_x = e.x;
      end_y = e.y + 1;
    } else {
      ++s.removed;
      end_x = e.x + 1;
      end_y = e.y;
    }
  }
  return splices;
}

}  // namespace tarnwick::client::follow
