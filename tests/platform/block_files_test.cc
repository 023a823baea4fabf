// Sealed files for record-set blocks: small blocks are packed so that a
// storage holds a few files however many lists it loaded, each block stays a
// slice a client can map on its own, and packing never changes what a reader
// of a block (the server's or a client's) sees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/automation_error.h"
#include "platform/base/error_numbers.h"
#include "platform/ipc/block_files.h"
#include "platform/ipc/memfd.h"
#include "platform/records/record_block.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick {
namespace {

using bus::MemfdBlockStorage;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

std::string Label(int list, int row) { return "list " + std::to_string(list) + " row " + std::to_string(row); }

// A block of `rows` rows (label, number) that says which list it is.
std::shared_ptr<const RecordBlock> MakeBlock(BlockStorage& storage, int list, int rows) {
  RecordBlockBuilder b;
  b.AddColumn("label", DataType::kVarWChar, 0, false);
  b.AddColumn("number", DataType::kInteger, 0, false);
  for (int r = 0; r < rows; ++r) {
    b.AppendBytes(0, Label(list, r));
    b.AppendInt64(1, list * 1000 + r);
    b.EndRow();
  }
  return b.Finish(&storage);
}

void ExpectList(const RecordBlock& block, int list, int rows) {
  ASSERT_EQ(block.row_count(), static_cast<std::uint64_t>(rows));
  for (int r = 0; r < rows; r += std::max(1, rows / 7)) {
    EXPECT_EQ(block.BytesAt(0, static_cast<std::uint64_t>(r)), Label(list, r));
    EXPECT_EQ(block.Int64Column(1)[static_cast<std::size_t>(r)], list * 1000 + r);
  }
}

// What a client gets: the file mapped through a descriptor of its own, and
// the slice of it.
std::shared_ptr<const RecordBlock> AsAClientWould(const FileSlice& slice) {
  auto mapping = std::make_shared<bus::ReadOnlyMapping>(bus::ReadOnlyMapping::Map(slice.fd));
  const auto bytes = mapping->Slice(slice.offset, slice.size);
  return RecordBlock::Open(bytes, std::move(mapping));
}

TEST(BlockFilesTest, ManySmallListsHoldFewFilesAndReadTheSameBeforeAndAfterPacking) {
  const std::size_t before = OpenDescriptors();
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<std::shared_ptr<const RecordBlock>> blocks;
  std::vector<std::shared_ptr<const RecordBlock>> received;  // clients' copies, taken before packing moved them
  {
    MemfdBlockStorage storage;
    constexpr int kLists = 300;
    for (int i = 0; i < kLists; ++i) {
      blocks.push_back(MakeBlock(storage, i, 1 + i % 40));
      if (i % 50 == 0) received.push_back(AsAClientWould(blocks.back()->shared_file()->Where()));
    }
    EXPECT_LT(storage.SmallFiles(), MemfdBlockStorage::kMaxSmallFiles);
    // The clients' mappings keep a descriptor each.
    EXPECT_LE(OpenDescriptors() - before, MemfdBlockStorage::kMaxSmallFiles + received.size())
        << "one descriptor per list";

    for (int i = 0; i < kLists; ++i) {
      SCOPED_TRACE("list " + std::to_string(i));
      const RecordBlock& block = *blocks[static_cast<std::size_t>(i)];
      ExpectList(block, i, 1 + i % 40);
      // Where the block is now: a sealed file, at a page boundary, holding
      // exactly its bytes.
      const FileSlice slice = block.shared_file()->Where();
      EXPECT_EQ(slice.offset % static_cast<std::uint64_t>(page), 0u);
      EXPECT_EQ(slice.size, block.bytes().size());
      EXPECT_EQ(::fcntl(slice.fd, F_GET_SEALS) & bus::RequiredSeals(), bus::RequiredSeals());
      std::vector<std::byte> in_file(slice.size);
      ASSERT_EQ(::pread(slice.fd, in_file.data(), in_file.size(), static_cast<off_t>(slice.offset)),
                static_cast<ssize_t>(in_file.size()));
      EXPECT_TRUE(std::equal(in_file.begin(), in_file.end(), block.bytes().begin()));
      ExpectList(*AsAClientWould(slice), i, 1 + i % 40);
    }
    for (std::size_t k = 0; k < received.size(); ++k) ExpectList(*received[k], static_cast<int>(k * 50), 1 + k * 50 % 40);
  }
  // The storage is gone; its blocks live on, and with them their files.
  ExpectList(*blocks[299], 299, 1 + 299 % 40);
  blocks.clear();
  received.clear();
  EXPECT_EQ(OpenDescriptors(), before) << "files outlived their blocks";
}

TEST(BlockFilesTest, ALargeListKeepsAFileOfItsOwnAndDeadListsFreeTheirFiles) {
  const std::size_t before = OpenDescriptors();
  MemfdBlockStorage storage;
  // About 2 MiB: past the packing limit.
  const auto large = MakeBlock(storage, 7, 60'000);
  ASSERT_GT(large->bytes().size(), MemfdBlockStorage::kPackedBlockLimit);
  EXPECT_EQ(storage.SmallFiles(), 0u);
  std::vector<std::shared_ptr<const RecordBlock>> small;
  for (int i = 0; i < 200; ++i) small.push_back(MakeBlock(storage, i, 3));
  const FileSlice where = large->shared_file()->Where();
  EXPECT_EQ(where.offset, 0u);
  struct stat st {};
  ASSERT_EQ(::fstat(where.fd, &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), large->bytes().size()) << "the large list was packed";
  ExpectList(*large, 7, 60'000);

  // Lists that die (a reload replaced them) give their files back.
  small.erase(small.begin(), small.begin() + 150);
  for (std::size_t i = 0; i < small.size(); ++i) ExpectList(*small[i], static_cast<int>(150 + i), 3);
  small.clear();
  EXPECT_EQ(storage.SmallFiles(), 0u);
  EXPECT_EQ(OpenDescriptors(), before + 1) << "only the large list's file is left";
}

TEST(BlockFilesTest, ASliceOutsideItsFileOrOfAnUnsealedFileIsRefused) {
  MemfdBlockStorage storage;
  const auto block = MakeBlock(storage, 1, 5);
  const FileSlice good = block->shared_file()->Where();
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  struct stat st {};
  ASSERT_EQ(::fstat(good.fd, &st), 0);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const struct {
    const char* what;
    FileSlice slice;
  } cases[] = {
      {"empty", {good.fd, good.offset, 0}},
      {"not at a page boundary", {good.fd, good.offset + 8, good.size - 8}},
      {"past the end", {good.fd, good.offset, file_size - good.offset + 1}},
      {"beginning past the end", {good.fd, file_size + page, 8}},
      {"size wrapping around", {good.fd, page, ~std::uint64_t{0} - page + 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      bus::ReadOnlyMapping::Map(c.slice.fd).Slice(c.slice.offset, c.slice.size);
      ADD_FAILURE() << "mapped";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kInvalidArg) << e.description();
    }
  }
  const int plain = ::memfd_create("plain", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::ftruncate(plain, static_cast<off_t>(page)), 0);
  EXPECT_THROW(bus::ReadOnlyMapping::Map(plain), AutomationError);
  ::close(plain);
  EXPECT_NO_THROW(AsAClientWould(good));
}

}  // namespace
}  // namespace tarnwick
