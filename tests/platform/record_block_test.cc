// Record-set blocks: what the builder writes reads back the same, cursors
// navigate as record-set users expect, and damaged blocks are refused
// before any value is read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/records/record_block_builder.h"
#include "platform/records/record_cursor.h"

namespace tarnwick {
namespace {

// `version_1_0`: the layout of format 1.0 (64-bit text offsets), which the
// builder writes on request; otherwise text gets 32-bit offsets.
std::shared_ptr<const RecordBlock> SampleBlock(bool version_1_0 = false) {
  RecordBlockBuilder b;
  if (version_1_0) b.WriteVersion1_0();
  b.AddColumn("Name", DataType::kVarWChar, 40, true);
  b.AddColumn("ID", DataType::kBigInt, 0, false);
  b.AddColumn("Price", DataType::kDouble, 0, true);
  b.AddColumn("Active", DataType::kBoolean, 0, false);
  b.AddColumn("Since", DataType::kDBTimeStamp, 0, true);
  b.AddColumn("Blob", DataType::kLongVarBinary, 0, true);
  // Row 1 holds an empty text and row 2 a null pointer, which turns into AppendNull below, so one
  // block covers both "empty" and "NULL" in the same column.
  const char* names[] = {"Bolt", "", nullptr};
  for (int r = 0; r < 3; ++r) {
    names[r] ? b.AppendBytes(0, names[r]) : b.AppendNull(0);
    b.AppendInt64(1, 10 + r);
    // Price becomes 0.0, NULL, 3.0 over the three rows; its NULL falls in a different row from
    // those of Name and Since, so a mix-up of the columns' null flags would show.
    r == 1 ? b.AppendNull(2) : b.AppendDouble(2, 1.5 * r);
    b.AppendInt64(3, r % 2);
    // Timestamps are microseconds since 1970-01-01: row 0 is the epoch itself, row 1 is exactly
    // one day later, row 2 is NULL.
    r == 2 ? b.AppendNull(4) : b.AppendInt64(4, 86400LL * 1000000 * r);
    b.BeginBytes(5);
    // The length is given because the first byte is zero, and a plain C string would end there.
    // Together the two pieces make the three-byte value 00 01 ff in every row.
    b.MoreBytes(5, std::string_view("\x00\x01", 2));
    b.MoreBytes(5, "\xff");
    b.EndBytes(5);
    b.EndRow();
  }
  return b.Finish();
}

// Appends up to ten identical rows under each limit and checks how many were completed before the
// builder threw. At 20 bytes a row, a limit of 100 admits 5 rows and refuses the sixth, while 200
// admits all ten, so a limit is the largest size still accepted and not the first one refused.
TEST(RecordBlock, BuilderRefusesTheRowThatPassesItsLimitsAndNamesTheLimit) {
  struct Case {
    const char* label;
    BlockLimits limits;
    int rows_allowed;  // rows of ("abcd", 1) that still fit; -1: all ten
    const char* named;
  };
  // Each row holds 8 + 8 bytes of numbers and offsets and 4 bytes of text.
  const Case cases[] = {
      {"no limits", {}, -1, ""},
      {"rows", {.max_rows = 3}, 3, "rows per list (3)"},
      {"bytes", {.max_bytes = 100}, 5, "bytes per list (100)"},
      {"exactly at the bytes", {.max_bytes = 200}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordBlockBuilder b(c.limits);
    b.AddColumn("Name", DataType::kVarWChar, 0, false);
    b.AddColumn("ID", DataType::kInteger, 0, false);
    int ended = 0;
    try {
      // `ended` goes up only after EndRow has returned, so it counts completed rows whether the
      // refusal comes from an append or from EndRow.
      for (; ended < 10; ++ended) {
        b.AppendBytes(0, "abcd");
        b.AppendInt64(1, ended);
        b.EndRow();
      }
      EXPECT_EQ(c.rows_allowed, -1) << "no limit reached";
    } catch (const AutomationError& e) {
      // In the cases marked -1 this fails for every thrown error, since `ended` is never negative.
      EXPECT_EQ(ended, c.rows_allowed);
      EXPECT_EQ(e.number(), hresult::kOutOfMemory);
      EXPECT_NE(e.description().find(c.named), std::string::npos) << e.description();
    }
  }
}

// Reads back every kind of column that SampleBlock writes, in both layouts; the expected values
// are the ones set there. Value takes the column first and the row second.
TEST(RecordBlock, BuilderRoundTripKeepsValuesTypesAndNulls) {
  for (const bool version_1_0 : {false, true}) {
  SCOPED_TRACE(version_1_0 ? "format 1.0" : "format 1.1");
  auto block = SampleBlock(version_1_0);
  ASSERT_EQ(block->row_count(), 3u);
  ASSERT_EQ(block->field_count(), 6u);
  EXPECT_EQ(block->field(0).name, "Name");
  EXPECT_EQ(block->field(0).defined_size, 40u);
  EXPECT_TRUE(block->field(0).nullable);
  EXPECT_FALSE(block->field(1).nullable);

  EXPECT_EQ(block->Value(0, 0), Variant::Text("Bolt"));
  EXPECT_EQ(block->Value(0, 1), Variant::Text("")) << "empty is not NULL";
  EXPECT_TRUE(block->Value(0, 2).IsNull());
  EXPECT_EQ(block->Value(1, 2), Variant::Int64(12));
  EXPECT_TRUE(block->Value(2, 1).IsNull());
  EXPECT_EQ(block->Value(2, 2), Variant::Double(3.0));
  // Written with AppendInt64 as 1 % 2; the column's declared type is what makes it read back as a
  // Boolean.
  EXPECT_EQ(block->Value(3, 1), Variant::Boolean(true));
  EXPECT_EQ(block->Value(4, 1), Variant::Timestamp(86400LL * 1000000));
  EXPECT_EQ(block->Value(4, 1).ToString(), "1970-01-02 00:00:00");
  EXPECT_EQ(block->Value(5, 0), Variant::Binary(std::string_view("\x00\x01\xff", 3)));
  EXPECT_EQ(block->Value(5, 0).ToString(), "0x0001ff");

  EXPECT_THAT(std::vector<std::int64_t>(block->Int64Column(1).begin(), block->Int64Column(1).end()),
              ::testing::ElementsAre(10, 11, 12));
  // A column of another storage gives an empty view and no error, so callers must check for
  // emptiness before indexing by row.
  EXPECT_TRUE(block->Int64Column(0).empty()) << "no int view of a text column";
  EXPECT_EQ(block->field(0).storage, Storage::kBytes) << "either offset width reads as text";
  }
}

// Looks at the raw header and first column descriptor, because the reading methods hide the offset
// width, and then measures what the narrow width saves.
TEST(RecordBlock, TextOffsetsAreThirtyTwoBitsUnlessTheOldLayoutIsAskedFor) {
  struct Case {
    bool version_1_0;
    std::uint16_t minor;
    std::uint8_t storage;
  };
  for (const Case c : {Case{false, 1, block::kStorageBytes32}, Case{true, 0, 3}}) {
    auto b = SampleBlock(c.version_1_0);
    block::Header h;
    // Copied out with memcpy, so the test need not assume that a Header object lives at that
    // address.
    std::memcpy(&h, b->bytes().data(), sizeof h);
    block::ColumnDesc name;
    std::memcpy(&name, b->bytes().data() + h.columns_offset, sizeof name);
    EXPECT_EQ(h.version_minor, c.minor);
    EXPECT_EQ(name.storage, c.storage);
    EXPECT_EQ(name.data_offset % 8, 0u) << "the heap starts on an 8-byte boundary";
  }
  // Many short names: the narrow offsets save four bytes a row.
  auto many = [](bool version_1_0) {
    // One text column and no NULLs, so the two layouts differ in size only through the width of
    // their offsets.
    RecordBlockBuilder b;
    if (version_1_0) b.WriteVersion1_0();
    b.AddColumn("name", DataType::kVarWChar, 0, false);
    for (int r = 0; r < 1000; ++r) {
      b.AppendBytes(0, "item " + std::to_string(r));
      b.EndRow();
    }
    return b.Finish();
  };
  auto narrow = many(false), wide = many(true);
  // 1000 rows need 1001 offsets, one more than rows, so that the last value has an end. Wide they
  // take 8008 bytes; narrow they take 4004, padded to 4008 so that the heap starts on a multiple
  // of 8. The difference is 4000.
  EXPECT_EQ(wide->bytes().size() - narrow->bytes().size(), 4u * 1001u - 4u);  // alignment of 1001 narrow offsets
  for (std::uint64_t r = 0; r < 1000; ++r) ASSERT_EQ(narrow->Value(0, r), wide->Value(0, r)) << r;
}

TEST(RecordBlock, ACopyAnywhereInMemoryReadsTheSame) {
  auto block = SampleBlock();
  // A vector of 64-bit words gives the copy 8-byte alignment; the extra word covers a size that
  // does not divide by 8.
  auto copy = std::make_shared<std::vector<std::uint64_t>>(block->bytes().size() / 8 + 1);
  std::memcpy(copy->data(), block->bytes().data(), block->bytes().size());
  // The span keeps the block's exact size, without the spare word, and the vector is passed along
  // as the owner of the memory that the span points into.
  auto moved = RecordBlock::Open({reinterpret_cast<const std::byte*>(copy->data()), block->bytes().size()}, copy);
  for (std::size_t c = 0; c < block->field_count(); ++c)
    for (std::uint64_t r = 0; r < block->row_count(); ++r) EXPECT_EQ(moved->Value(c, r), block->Value(c, r));
}

// A column added as kEmpty takes its type from the first append that is not NULL, here AppendInt64
// in row 1, and the NULL before it must stay NULL. A column that never gets a value ends as
// kVarWChar.
TEST(RecordBlock, TypeOfAnUntypedColumnComesFromItsFirstValue) {
  RecordBlockBuilder b;
  b.AddColumn("expr", DataType::kEmpty, 0, true);
  b.AddColumn("nothing", DataType::kEmpty, 0, true);
  b.AppendNull(0);
  b.AppendNull(1);
  b.EndRow();
  b.AppendInt64(0, 7);
  b.AppendNull(1);
  b.EndRow();
  auto block = b.Finish();
  EXPECT_EQ(block->field(0).type, DataType::kBigInt);
  EXPECT_TRUE(block->Value(0, 0).IsNull());
  EXPECT_EQ(block->Value(0, 1), Variant::Int64(7));
  EXPECT_EQ(block->field(1).type, DataType::kVarWChar);
  EXPECT_TRUE(block->Value(1, 1).IsNull());
}

// With no rows the cursor is at both ends at once, and reading a field throws because there is no
// current row.
TEST(RecordBlock, EmptyResultHasFieldsAndNoRows) {
  RecordBlockBuilder b;
  b.AddColumn("Name", DataType::kVarWChar, 0, true);
  auto block = b.Finish();
  RecordCursor cursor(block);
  EXPECT_EQ(cursor.RecordCount(), 0);
  EXPECT_TRUE(cursor.IsBOF());
  EXPECT_TRUE(cursor.IsEOF());
  EXPECT_EQ(cursor.FieldCount(), 1u);
  EXPECT_THROW(cursor.Value(0), AutomationError);
}

// EndRow requires a value or an explicit NULL for each column. Leaving one out is a mistake of the
// calling code, hence std::logic_error and not the AutomationError used for limits.
TEST(RecordBlock, RowMissingAValueIsALogicError) {
  RecordBlockBuilder b;
  b.AddColumn("a", DataType::kBigInt, 0, false);
  b.AddColumn("b", DataType::kBigInt, 0, false);
  b.AppendInt64(0, 1);
  EXPECT_THROW(b.EndRow(), std::logic_error);
}

// Walks one cursor over the three rows and off both ends. Positions count from 1, and the places
// before the first and after the last row are valid stops: moving onto one succeeds, moving
// further the same way throws, and moving back lands on the nearest row.
TEST(RecordCursor, NavigatesLikeARecordSetAndEachHolderHasItsOwnPosition) {
  auto block = SampleBlock();
  RecordCursor a(block), b(block);
  EXPECT_FALSE(a.IsBOF());
  EXPECT_EQ(a.AbsolutePosition(), 1);
  a.MoveNext();
  a.MoveNext();
  EXPECT_EQ(a.AbsolutePosition(), 3);
  EXPECT_EQ(b.AbsolutePosition(), 1) << "moving one cursor never moves another";
  a.MoveNext();
  EXPECT_TRUE(a.IsEOF());
  // Past the last row the position reads 0, not 4.
  EXPECT_EQ(a.AbsolutePosition(), 0);
  EXPECT_THROW(a.MoveNext(), AutomationError);
  EXPECT_THROW(a.Value(0), AutomationError);
  a.MovePrevious();
  EXPECT_EQ(a.Value("id"), Variant::Int64(12)) << "names match without regard to case";
  a.MoveFirst();
  a.MovePrevious();
  EXPECT_TRUE(a.IsBOF());
  EXPECT_THROW(a.MovePrevious(), AutomationError);
  // Setting a position also brings the cursor back from before the first row; only 1 to 3 are rows
  // here, so 4 is refused below.
  a.SetAbsolutePosition(2);
  EXPECT_EQ(a.Value(1), Variant::Int64(11));
  EXPECT_THROW(a.SetAbsolutePosition(4), AutomationError);
  EXPECT_THROW(a.Value("NoSuchField"), AutomationError);
  EXPECT_THROW(a.Value(99), AutomationError);
  a.MoveLast();
  EXPECT_EQ(a.AbsolutePosition(), 3);
}

// Each case damages one field of a valid block; Open must refuse it.
struct Damage {
  const char* what;
  // Edits the bytes in place and may also shorten them. `offset_width` is 4 or 8, by the layout of
  // the block, and matters only to cases that touch text offsets.
  std::function<void(std::vector<std::byte>&, std::size_t offset_width)> apply;
};

template <typename T>
void Put(std::vector<std::byte>& bytes, std::size_t offset, T value) {
  // The caller names T explicitly, since it decides how many bytes are overwritten: a bare literal
  // would be written as an int. The offset plus the size of T must lie within `bytes`.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Writes text offset `row` of a column whose offsets are `width` bytes wide.
void PutOffset(std::vector<std::byte>& bytes, std::uint64_t values_offset, std::uint64_t row, std::uint64_t value,
               std::size_t width) {
  if (width == 4) Put<std::uint32_t>(bytes, values_offset + row * 4, static_cast<std::uint32_t>(value));
  else Put<std::uint64_t>(bytes, values_offset + row * 8, value);
}

block::ColumnDesc ColumnAt(const std::vector<std::byte>& bytes, std::size_t i) {
  block::ColumnDesc d;
  // Takes the descriptors to follow the header directly, instead of reading columns_offset, so it
  // suits blocks as SampleBlock builds them.
  std::memcpy(&d, bytes.data() + sizeof(block::Header) + i * sizeof d, sizeof d);
  return d;
}

constexpr std::size_t kCol0 = sizeof(block::Header);  // Name: kBytes with NULLs

// Applies each damage to its own copy of a valid block, in both layouts, and expects TryOpen to
// return null with a reason. Several values are picked to make careless bounds arithmetic wrap: a
// row count of ~0 plus one gives 0 offsets, and a name offset of ~0 - 2 plus the 4 bytes of "Name"
// gives 1, which would look in range.
TEST(RecordBlock, DamagedBlocksAreRefused) {
  const Damage damages[] = {
      {"magic", [](auto& b, std::size_t) { Put<std::uint32_t>(b, 0, 0x12345678); }},
      {"major version", [](auto& b, std::size_t) { Put<std::uint16_t>(b, 4, 2); }},
      {"total size", [](auto& b, std::size_t) { Put<std::uint64_t>(b, 8, b.size() + 8); }},
      {"row count", [](auto& b, std::size_t) { Put<std::uint64_t>(b, 16, 1ULL << 60); }},
      {"row count max", [](auto& b, std::size_t) { Put<std::uint64_t>(b, 16, ~0ULL); }},
      {"column count", [](auto& b, std::size_t) { Put<std::uint32_t>(b, 24, 5000); }},
      {"columns offset", [](auto& b, std::size_t) { Put<std::uint64_t>(b, 32, b.size() - 8); }},
      {"columns offset misaligned", [](auto& b, std::size_t) { Put<std::uint64_t>(b, 32, 65); }},
      {"name offset", [](auto& b, std::size_t) { Put<std::uint64_t>(b, kCol0, ~0ULL - 2); }},
      {"name length", [](auto& b, std::size_t) { Put<std::uint32_t>(b, kCol0 + 8, 0xffffffff); }},
      {"type", [](auto& b, std::size_t) { Put<std::uint16_t>(b, kCol0 + 12, 9999); }},
      {"storage", [](auto& b, std::size_t) { Put<std::uint8_t>(b, kCol0 + 14, 9); }},
      {"nulls offset", [](auto& b, std::size_t) { Put<std::uint64_t>(b, kCol0 + 24, b.size()); }},
      {"values offset", [](auto& b, std::size_t) { Put<std::uint64_t>(b, kCol0 + 32, b.size() - 8); }},
      {"data size", [](auto& b, std::size_t) { Put<std::uint64_t>(b, kCol0 + 48, b.size()); }},
      {"offsets descending",
       [](auto& b, std::size_t w) {
         // Name's offsets are 0, 4, 4, 4 for "Bolt", "" and NULL. They become 0, 3, 1, 4: each
         // still lies inside the heap, but row 1 would have a length of -2, so only a check of the
         // order can catch it.
         auto c = ColumnAt(b, 0);
         PutOffset(b, c.values_offset, 1, 3, w);
         PutOffset(b, c.values_offset, 2, 1, w);
       }},
      {"first offset", [](auto& b, std::size_t w) { PutOffset(b, ColumnAt(b, 0).values_offset, 0, 1, w); }},
      {"last offset past heap",
       [](auto& b, std::size_t w) {
         // Three rows have offsets 0 to 3, so index 3 is the end of the last value, set here one
         // byte beyond the column's data.
         auto c = ColumnAt(b, 0);
         PutOffset(b, c.values_offset, 3, c.data_size + 1, w);
       }},
      {"offsets past the block",
       [](auto& b, std::size_t w) { Put<std::uint64_t>(b, kCol0 + 32, b.size() - 2 * w); }},
      {"rows without columns",
       [](auto& b, std::size_t) {
         // Both fields change together: with no columns there is no column data against which an
         // absurd row count could be measured, so it has to be refused by itself.
         Put<std::uint32_t>(b, 24, 0);
         Put<std::uint64_t>(b, 16, 1ULL << 62);
       }},
      {"Boolean other than 0 and 1",
       [](auto& b, std::size_t) { Put<std::int64_t>(b, ColumnAt(b, 3).values_offset + 8, 2); }},
      {"truncated", [](auto& b, std::size_t) { b.resize(b.size() - 8); }},
      {"shorter than a header", [](auto& b, std::size_t) { b.resize(16); }},
  };
  for (const bool version_1_0 : {false, true}) {
  auto good = SampleBlock(version_1_0);
  const std::size_t width = version_1_0 ? 8 : 4;
  for (const auto& d : damages) {
    SCOPED_TRACE(version_1_0 ? "format 1.0" : "format 1.1");
    // A fresh copy for each case keeps one damage from hiding behind an earlier one.
    std::vector<std::byte> bytes(good->bytes().begin(), good->bytes().end());
    d.apply(bytes, width);
    // Sized after the damage, so the two shortened cases are opened at their reduced length; the
    // 64-bit words keep the start aligned, so that alignment is not what gets refused.
    auto owner = std::make_shared<std::vector<std::uint64_t>>(bytes.size() / 8 + 1);
    std::memcpy(owner->data(), bytes.data(), bytes.size());
    std::string problem;
    auto opened = RecordBlock::TryOpen({reinterpret_cast<const std::byte*>(owner->data()), bytes.size()}, owner, &problem);
    EXPECT_EQ(opened, nullptr) << d.what;
    EXPECT_FALSE(problem.empty()) << d.what;
  }
  }
}

// A Boolean column stores 1 for any non-zero input, which matters because opening a block refuses
// a stored Boolean other than 0 and 1. The values 2 and INT64_MIN have a zero lowest bit, so
// keeping just that bit would turn them into false. The integer column beside it gets the same
// inputs and must keep them unchanged.
TEST(RecordBlock, BuilderKeepsEveryNonZeroBooleanAsTrue) {
  RecordBlockBuilder b;
  b.AddColumn("Flag", DataType::kBoolean, 0, true);
  b.AddColumn("Count", DataType::kBigInt, 0, true);
  const std::int64_t values[] = {0, 1, 2, -1, INT64_MIN};
  for (const std::int64_t v : values) {
    b.AppendInt64(0, v);
    b.AppendInt64(1, v);
    b.EndRow();
  }
  auto block = b.Finish();
  const auto flags = block->Int64Column(0);
  const auto counts = block->Int64Column(1);
  for (std::size_t r = 0; r < std::size(values); ++r) {
    EXPECT_EQ(flags[r], values[r] != 0 ? 1 : 0) << values[r];
    EXPECT_EQ(counts[r], values[r]) << "integers other than Booleans are kept";
  }
}

// Open reports by throwing what TryOpen reports through a null result and a text. The input is 128
// zero bytes, and no owner is passed because `junk` outlives the call.
TEST(RecordBlock, OpenReportsDamageAsAnAutomationError) {
  std::vector<std::uint64_t> junk(16, 0);
  try {
    RecordBlock::Open({reinterpret_cast<const std::byte*>(junk.data()), junk.size() * 8}, nullptr);
    FAIL();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), hresult::kFail);
    EXPECT_THAT(e.description(), ::testing::HasSubstr("not a record-set block"));
  }
}

}  // namespace
}  // namespace tarnwick
