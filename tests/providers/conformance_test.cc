// One conformance table for every backend: the same lists give the same
// rows, field names, field types and NULLs, and the same failures give the
// same error numbers, with the provider as the source and no password in
// the description.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "platform/base/automation_error.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/driver.h"
#include "tests/providers/backends.h"

namespace tarnwick::testing {
namespace {

using Types = std::array<DataType, 4>;  // by Backend: SQLite, PostgreSQL, ODBC->SQLite, ODBC->PostgreSQL

struct Field {
  const char* name;
  Types types;
};

// Field types as each driver reports them. They agree except where a driver
// describes a column otherwise: ODBC drivers call TEXT a long character
// column, and the SQLite ODBC driver calls BLOB a fixed binary.
const Field kId{"id", {DataType::kBigInt, DataType::kBigInt, DataType::kBigInt, DataType::kBigInt}};
const Field kName{"name", {DataType::kVarWChar, DataType::kVarWChar, DataType::kVarWChar, DataType::kVarWChar}};
const Field kPrice{"price", {DataType::kDouble, DataType::kDouble, DataType::kDouble, DataType::kDouble}};
const Field kNote{"note",
                  {DataType::kVarWChar, DataType::kVarWChar, DataType::kLongVarWChar, DataType::kLongVarWChar}};
const Field kData{"data",
                  {DataType::kLongVarBinary, DataType::kLongVarBinary, DataType::kBinary, DataType::kLongVarBinary}};

Variant Expected(const FruitRow& r, const std::string& field) {
  if (field == "id") return Variant::Int64(r.id);
  if (field == "name") return r.name ? Variant::Text(r.name) : Variant();
  if (field == "price") return std::isnan(r.price) ? Variant() : Variant::Double(r.price);
  if (field == "note") return r.note == kNullMark ? Variant() : Variant::Text(r.note);
  return r.data == kNullMark ? Variant() : Variant::Binary(r.data);
}

struct ListCase {
  const char* label;
  const char* statement;
  std::vector<Field> fields;
  std::vector<long long> ids;  // the rows of FruitRows() expected, in order
};

const std::vector<ListCase>& ListCases() {
  static const std::vector<ListCase> cases = {
      {"all_columns", "SELECT id, name, price, note, data FROM fruit ORDER BY id", {kId, kName, kPrice, kNote, kData},
       {1, 2, 3, 4}},
      // The form a registered list sends: display column, item data, filter.
      {"combo_list", "SELECT name,id FROM fruit WHERE price > 0 ORDER BY id", {kName, kId}, {1, 4}},
      {"nulls_only_row", "SELECT price, note FROM fruit WHERE id = 2", {kPrice, kNote}, {2}},
      {"long_values", "SELECT note, data, id FROM fruit WHERE id >= 3 ORDER BY id", {kNote, kData, kId}, {3, 4}},
      {"no_rows", "SELECT id, name FROM fruit WHERE id < 0", {kId, kName}, {}},
  };
  return cases;
}

class ConformanceTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { TARNWICK_REQUIRE_BACKENDS(backends_); }
  std::unique_ptr<DriverSession> Connect() { return registry_.Connect(backends_.ConnectionString(GetParam())); }
  std::string Source() const {
    return GetParam() == Backend::kSQLite ? "Tarnwick.SQLite"
           : GetParam() == Backend::kPostgreSQL ? "Tarnwick.PostgreSQL"
                                                : "Tarnwick.ODBC";
  }

  BackendFixture backends_;
  ProviderRegistry registry_ = BuiltinProviders();
};

TEST_P(ConformanceTest, ListsGiveTheSameRowsFieldsTypesAndNulls) {
  auto session = Connect();  // one session serves every list, one after another
  for (const ListCase& c : ListCases()) {
    SCOPED_TRACE(c.label);
    const auto block = session->Query(c.statement);
    ASSERT_EQ(block->field_count(), c.fields.size());
    for (std::size_t f = 0; f < c.fields.size(); ++f) {
      EXPECT_EQ(block->field(f).name, c.fields[f].name);
      EXPECT_EQ(DataTypeName(block->field(f).type), DataTypeName(c.fields[f].types[static_cast<int>(GetParam())]))
          << "field " << c.fields[f].name;
    }
    ASSERT_EQ(block->row_count(), c.ids.size());
    for (std::size_t r = 0; r < c.ids.size(); ++r) {
      const FruitRow& row = FruitRows()[c.ids[r] - 1];
      for (std::size_t f = 0; f < c.fields.size(); ++f) {
        const Variant want = Expected(row, c.fields[f].name);
        EXPECT_EQ(block->IsNull(f, r), want.IsNull()) << "row " << r << " field " << c.fields[f].name;
        EXPECT_TRUE(block->Value(f, r) == want)
            << "row " << r << " field " << c.fields[f].name << ": got " << block->Value(f, r).ToString().substr(0, 80)
            << ", want " << want.ToString().substr(0, 80);
      }
    }
  }
}

struct ErrorCase {
  const char* label;
  const char* statement;
  std::int32_t number;
};

TEST_P(ConformanceTest, StatementFailuresGiveTheDocumentedNumbers) {
  const ErrorCase cases[] = {
      {"bad_statement", "SELEC id FROM fruit", hresult::kStatementError},
      {"missing_table", "SELECT id FROM no_such_table", hresult::kNoSuchTable},
      {"two_statements", "SELECT id FROM fruit; SELECT name FROM fruit", hresult::kStatementError},
      {"writes", "DELETE FROM fruit", hresult::kStatementError},
      {"writes_then_reads", "UPDATE fruit SET name = 'x' WHERE id = 1; SELECT id FROM fruit", hresult::kStatementError},
      {"no_statement", "  ", hresult::kStatementError},
  };
  auto session = Connect();
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      session->Query(c.statement);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.HexNumber(), AutomationError(c.number, "", "").HexNumber()) << e.description();
      EXPECT_EQ(e.source(), Source());
      EXPECT_FALSE(e.description().empty());
    }
  }
  // Nothing was changed, and the session still reads.
  const auto block = session->Query("SELECT name FROM fruit WHERE id = 1");
  ASSERT_EQ(block->row_count(), 1u);
  EXPECT_TRUE(block->Value(0, 0) == Variant::Text(FruitRows()[0].name));
  EXPECT_EQ(session->Query("SELECT id FROM fruit")->row_count(), FruitRows().size());
}

// A list past the row or byte limit fails while it is read, naming the
// limit, and the same session then reads the next list. PostgreSQL hands the
// rows over one at a time: the failure comes mid-result, and the rest of the
// result must be read off the connection before the transaction's rollback
// and the next statement can run on it.
TEST_P(ConformanceTest, AListPastTheBlockLimitsFailsAndTheSessionReadsOn) {
  struct Case {
    const char* label;
    BlockLimits limits;
    const char* names;
  };
  const Case cases[] = {
      {"rows", {.max_rows = 2}, "rows per list (2)"},
      {"bytes", {.max_bytes = 20}, "bytes per list (20)"},
  };
  auto session = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    session->set_block_limits(c.limits);
    try {
      session->Query("SELECT id, name FROM fruit ORDER BY id");
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kOutOfMemory) << e.description();
      EXPECT_NE(e.description().find(c.names), std::string::npos) << e.description();
    }
    session->set_block_limits({});
    EXPECT_EQ(session->Query("SELECT id FROM fruit")->row_count(), FruitRows().size());
  }
}

TEST_P(ConformanceTest, ConnectionFailuresGiveTheDocumentedNumbersWithoutSecrets) {
  struct Case {
    const char* label;
    std::string connection_string;
    std::int32_t number;
    std::string secret;
  };
  std::vector<Case> cases = {{"unreachable", backends_.Unreachable(GetParam()), hresult::kFail, "Unreach4ble_Secret"}};
  const std::string wrong = "Wr0ngSecret_4711";
  if (UsesPostgreSQL(GetParam()))
    cases.push_back({"wrong_password", backends_.WrongPassword(GetParam(), wrong), hresult::kLoginFailed, wrong});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      registry_.Connect(c.connection_string);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.HexNumber(), AutomationError(c.number, "", "").HexNumber()) << e.description();
      EXPECT_EQ(e.source(), Source());
      EXPECT_FALSE(e.description().empty());
      EXPECT_EQ(e.description().find(c.secret), std::string::npos) << e.description();
      EXPECT_EQ(e.description().find(c.connection_string), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ConformanceTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgreSQL, Backend::kODBCSQLite,
                                           Backend::kODBCPostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& info) { return BackendName(info.param); });

}  // namespace
}  // namespace tarnwick::testing
