// PostgreSQL types: each built-in type becomes its field type and value,
// the same whether the rows come in binary (every column's type known) or
// in text (a column of another type is present), and the session cannot be
// made to write.
#include <gtest/gtest.h>

#include <limits>

#include "platform/base/automation_error.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/driver.h"
#include "tests/providers/backends.h"

namespace tarnwick::testing {
namespace {

constexpr std::int64_t kDay = 86'400'000'000;

struct TypeCase {
  const char* expression;
  DataType type;
  Variant value;
};

const std::vector<TypeCase>& TypeCases() {
  static const std::vector<TypeCase> cases = {
      {"(-3)::int2", DataType::kSmallInt, Variant::Int64(-3)},
      {"70000::int4", DataType::kInteger, Variant::Int64(70000)},
      {"(-9007199254740993)::int8", DataType::kBigInt, Variant::Int64(-9007199254740993LL)},
      {"0.25::float4", DataType::kSingle, Variant::Double(0.25)},
      {"(-1.5e300)::float8", DataType::kDouble, Variant::Double(-1.5e300)},
      {"'-1234.500'::numeric(10,3)", DataType::kNumeric, Variant::Text("-1234.500")},
      {"'0.00001'::numeric", DataType::kNumeric, Variant::Text("0.00001")},
      {"'12345678901234.5678'::numeric", DataType::kNumeric, Variant::Text("12345678901234.5678")},
      {"100000::numeric", DataType::kNumeric, Variant::Text("100000")},
      {"'NaN'::numeric", DataType::kNumeric, Variant::Text("NaN")},
      {"true", DataType::kBoolean, Variant::Boolean(true)},
      {"false", DataType::kBoolean, Variant::Boolean(false)},
      {"'ab'::char(3)", DataType::kWChar, Variant::Text("ab ")},
      {"'x'::varchar(5)", DataType::kVarWChar, Variant::Text("x")},
      {"'\xC3\x84pfel'::text", DataType::kVarWChar, Variant::Text("\xC3\x84pfel")},
      {"'nm'::name", DataType::kVarWChar, Variant::Text("nm")},
      {"'1970-01-02'::date", DataType::kDBDate, Variant::Timestamp(kDay)},
      {"'2000-01-01'::date", DataType::kDBDate, Variant::Timestamp(10957 * kDay)},
      {"'0044-03-15 BC'::date", DataType::kDBDate, Variant::Timestamp(-735160 * kDay)},
      {"'1969-12-31 23:59:59.5'::timestamp", DataType::kDBTimeStamp, Variant::Timestamp(-500'000)},
      {"'2000-01-01 00:00:01.000002'::timestamp", DataType::kDBTimeStamp,
       Variant::Timestamp(10957 * kDay + 1'000'002)},
      {"'1970-01-01 02:00:00+02'::timestamptz", DataType::kDBTimeStamp, Variant::Timestamp(0)},
      {"'infinity'::timestamp", DataType::kDBTimeStamp,
       Variant::Timestamp(std::numeric_limits<std::int64_t>::max())},
      {"'-infinity'::date", DataType::kDBDate, Variant::Timestamp(std::numeric_limits<std::int64_t>::min())},
      // Finite values past the reach of 64-bit microseconds: one short of
      // the infinities, never equal to them.
      {"'5874897-12-31'::date", DataType::kDBDate, Variant::Timestamp(std::numeric_limits<std::int64_t>::max() - 1)},
      {"'294276-12-31 23:59:59.999999'::timestamp", DataType::kDBTimeStamp,
       Variant::Timestamp(std::numeric_limits<std::int64_t>::max() - 1)},
      {"'4713-01-01 BC'::date", DataType::kDBDate, Variant::Timestamp(-2440550LL * kDay)},
      {"'\\x00ff'::bytea", DataType::kLongVarBinary, Variant::Binary(std::string_view("\x00\xff", 2))},
      {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", DataType::kGuid,
       Variant::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"'10.0.0.1'::inet", DataType::kVarWChar, Variant::Text("10.0.0.1")},
      {"'{1,2}'::int4[]", DataType::kVarWChar, Variant::Text("{1,2}")},
      {"NULL::int4", DataType::kInteger, Variant()},
      {"NULL::numeric", DataType::kNumeric, Variant()},
  };
  return cases;
}

class PostgreSQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_BACKENDS(backends_);
    session_ = BuiltinProviders().Connect(backends_.ConnectionString(Backend::kPostgreSQL));
  }
  BackendFixture backends_;
  std::unique_ptr<DriverSession> session_;
};

TEST_F(PostgreSQLTest, TypesGiveTheirFieldTypesAndValuesInBinaryAndText) {
  // A trailing inet column makes the provider ask for text results.
  for (const char* extra : {"", ", '1.2.3.4'::inet AS forced_text"}) {
    for (const TypeCase& c : TypeCases()) {
      SCOPED_TRACE(std::string(c.expression) + (*extra ? " (text)" : " (binary)"));
      const auto block = session_->Query(std::string("SELECT ") + c.expression + " AS v" + extra);
      ASSERT_EQ(block->row_count(), 1u);
      EXPECT_EQ(block->field(0).name, "v");
      EXPECT_EQ(DataTypeName(block->field(0).type), DataTypeName(c.type));
      EXPECT_TRUE(block->Value(0, 0) == c.value)
          << "got " << block->Value(0, 0).ToString() << ", want " << c.value.ToString();
    }
  }
}

TEST_F(PostgreSQLTest, DeclaredSizesAreReported) {
  const auto block = session_->Query("SELECT name, 'x'::char(7) AS c, 1.5::numeric(9,2) AS n FROM fruit LIMIT 1");
  EXPECT_EQ(block->field(0).defined_size, 40u);
  EXPECT_EQ(block->field(1).defined_size, 7u);
  EXPECT_EQ(block->field(2).defined_size, 9u);
}

TEST_F(PostgreSQLTest, NoStatementCanWriteOrLeaveTheSessionWritable) {
  const char* attempts[] = {
      "WITH d AS (DELETE FROM fruit RETURNING id) SELECT id FROM d",
      "SET default_transaction_read_only = off",
      "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
      "COMMIT",
      "INSERT INTO fruit (id) VALUES (99) RETURNING id",
      "SELECT id FROM fruit FOR UPDATE",
  };
  for (const char* a : attempts) {
    SCOPED_TRACE(a);
    EXPECT_THROW(session_->Query(a), AutomationError);
    // A writing statement right after must still be refused.
    EXPECT_THROW(session_->Query("UPDATE fruit SET name = 'x' RETURNING id"), AutomationError);
  }
  EXPECT_EQ(backends_.PgAdmin("SELECT count(*) FROM fruit WHERE name IS DISTINCT FROM 'x'"),
            std::to_string(FruitRows().size()));
}

}  // namespace
}  // namespace tarnwick::testing
