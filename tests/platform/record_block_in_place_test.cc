// Long columns written in place: once a column's bytes pass the builder's
// threshold they grow inside the block's own region, and the finished block
// must read exactly as one laid out at the end would, be no larger, and (in
// a sealed file) leave no slack in the file. Cases cross the threshold with
// whole values, with pieces, with NULLs between them, with a second long
// column that stays apart, with 64-bit offsets, and with the storage named
// only when the block is finished.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/block_files.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick {
namespace {

// A storage whose regions cannot grow: the builder lays blocks out at the
// end, as it does for any such storage.
class FixedStorage final : public BlockStorage {
 public:
  std::unique_ptr<BlockRegion> Allocate(std::size_t size) override { return std::make_unique<Fixed>(size); }

 private:
  class Fixed final : public BlockRegion {
   public:
    explicit Fixed(std::size_t size) : inner_(NewHeapRegion(size)) {}
    std::span<std::byte> writable() override { return inner_->writable(); }
    SealedBlock Seal() override { return inner_->Seal(); }

   private:
    std::unique_ptr<BlockRegion> inner_;
  };
};

// Row r of a long column: distinct, of varied length around 1 KiB, with
// bytes that are not text (every byte value occurs).
std::string LongValue(int column, int r) {
  std::string v = "c" + std::to_string(column) + "r" + std::to_string(r) + ":";
  const std::size_t n = 700 + static_cast<std::size_t>((r * 37) % 700);
  for (std::size_t i = 0; v.size() < n; ++i) v.push_back(static_cast<char>((r + i * 7 + column) & 0xff));
  return v;
}

struct Shape {
  const char* label;
  int rows;
  int long_columns;    // kLongVarBinary columns of LongValue
  int null_every;      // a NULL in the long columns every Nth row; 0: none
  bool in_pieces;      // long values appended in three pieces
  bool version_1_0;
};

std::optional<std::string> Expected(const Shape& s, int column, int r) {
  if (s.null_every && r % s.null_every == s.null_every - 1) return std::nullopt;
  return LongValue(column, r);
}

std::shared_ptr<const RecordBlock> Build(const Shape& s, BlockStorage* made_with, BlockStorage* finished_with) {
  RecordBlockBuilder b({}, made_with);
  if (s.version_1_0) b.WriteVersion1_0();
  b.AddColumn("id", DataType::kBigInt, 0, false);
  for (int c = 0; c < s.long_columns; ++c) b.AddColumn("body" + std::to_string(c), DataType::kLongVarBinary, 0, true);
  b.AddColumn("short", DataType::kVarWChar, 0, true);
  for (int r = 0; r < s.rows; ++r) {
    b.AppendInt64(0, r * 3 - 7);
    for (int c = 0; c < s.long_columns; ++c) {
      const std::size_t col = static_cast<std::size_t>(c) + 1;
      const std::optional<std::string> v = Expected(s, c, r);
      if (!v) {
        b.AppendNull(col);
      } else if (s.in_pieces) {
        const std::string_view all(*v);
        b.BeginBytes(col);
        b.MoreBytes(col, all.substr(0, 5));
        b.MoreBytes(col, all.substr(5, 600));
        b.MoreBytes(col, all.substr(605));
        b.EndBytes(col);
      } else {
        b.AppendBytes(col, *v);
      }
    }
    r % 5 == 0 ? b.AppendNull(static_cast<std::size_t>(s.long_columns) + 1)
               : b.AppendBytes(static_cast<std::size_t>(s.long_columns) + 1, "s" + std::to_string(r));
    b.EndRow();
  }
  return b.Finish(finished_with);
}

void ExpectRows(const Shape& s, const RecordBlock& block) {
  ASSERT_EQ(block.row_count(), static_cast<std::uint64_t>(s.rows));
  const std::size_t short_column = static_cast<std::size_t>(s.long_columns) + 1;
  for (int r = 0; r < s.rows; ++r) {
    const auto row = static_cast<std::uint64_t>(r);
    ASSERT_EQ(block.Int64Column(0)[static_cast<std::size_t>(r)], r * 3 - 7) << r;
    for (int c = 0; c < s.long_columns; ++c) {
      const std::optional<std::string> v = Expected(s, c, r);
      const std::size_t col = static_cast<std::size_t>(c) + 1;
      ASSERT_EQ(block.IsNull(col, row), !v) << "column " << c << " row " << r;
      if (v) {
        ASSERT_EQ(block.BytesAt(col, row), *v) << "column " << c << " row " << r;
      }
    }
    ASSERT_EQ(block.IsNull(short_column, row), r % 5 == 0) << r;
    if (r % 5 != 0) {
      ASSERT_EQ(block.BytesAt(short_column, row), "s" + std::to_string(r));
    }
  }
}

TEST(RecordBlockInPlace, LongColumnsReadAsBlocksLaidOutAtTheEndAndAreNoLarger) {
  // 1 KiB values: 200 rows pass the threshold (64 KiB) about twice, 3,000
  // rows pass it many times and make the region grow again and again.
  const Shape shapes[] = {
      {"one long column", 3000, 1, 0, false, false},
      {"pieces and NULLs", 3000, 1, 4, true, false},
      {"two long columns", 200, 2, 3, false, false},
      {"64-bit offsets", 200, 1, 0, true, true},
      {"under the threshold", 20, 1, 2, false, false},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.label);
    FixedStorage fixed;
    const auto reference = Build(s, &fixed, nullptr);
    ExpectRows(s, *reference);

    bus::MemfdBlockStorage files;
    struct Where {
      const char* label;
      BlockStorage* made_with;
      BlockStorage* finished_with;
      bool in_file;
    };
    const Where wheres[] = {
        {"on the heap", nullptr, nullptr, false},
        {"in a sealed file", &files, nullptr, true},
        {"storage named only at the end", nullptr, &files, true},
    };
    for (const Where& w : wheres) {
      SCOPED_TRACE(w.label);
      const auto block = Build(s, w.made_with, w.finished_with);
      ExpectRows(s, *block);
      EXPECT_EQ(block->bytes().size(), reference->bytes().size());
      ASSERT_EQ(block->shared_file() != nullptr, w.in_file);
      if (w.in_file) {
        const FileSlice slice = block->shared_file()->Where();
        EXPECT_EQ(slice.size, block->bytes().size());
        struct stat st {};
        ASSERT_EQ(::fstat(slice.fd, &st), 0);
        // A block of its own ends where its file ends; a packed one lies
        // inside its pack.
        if (slice.offset == 0 && slice.size > bus::MemfdBlockStorage::kPackedBlockLimit) {
          EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), slice.size);
        }
        EXPECT_LE(slice.offset + slice.size, static_cast<std::uint64_t>(st.st_size));
      }
    }
  }
}

TEST(RecordBlockInPlace, AFinishInAnotherStorageThanTheBuilderWasMadeForIsALogicError) {
  bus::MemfdBlockStorage a, b;
  RecordBlockBuilder builder({}, &a);
  builder.AddColumn("x", DataType::kBigInt, 0, false);
  builder.AppendInt64(0, 1);
  builder.EndRow();
  EXPECT_THROW(builder.Finish(&b), std::logic_error);
}

}  // namespace
}  // namespace tarnwick
