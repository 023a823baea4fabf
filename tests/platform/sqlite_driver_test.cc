// The SQLite provider through the data-access layer: one read-only
// statement, types and NULLs, and the errors clients see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/provider_data_access.h"
#include "platform/records/record_cursor.h"
#include "tests/support/sample_database.h"

namespace tarnwick {
namespace {

// Each test gets its own freshly written SQLite file and an open connection to it. SetUp builds
// both, Query runs one statement over connection_ and returns the rows detached from it, and
// QueryError turns the error such a run throws into a value to inspect. Query reads connection_ at
// each call, so a test can point it at another database by replacing that member. TearDown lets go
// of the connection before it deletes the file.
class SQLiteProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side off each other's file. Tests within
    // one process run in turn, so they can share the name.
    path_ = std::filesystem::temp_directory_path() / ("tarnwick-sqlite-" + std::to_string(::getpid()) + ".db");
    // A file left behind under a reused process id could already hold Items, and CREATE TABLE
    // would then fail. Removing a path that does not exist is no error.
    std::filesystem::remove(path_);
    // Row 1 is filled except for Note, row 2 has NULL in Name, Price and Data, and row 3 has empty
    // text and an empty blob, which must stay distinct from NULL. Note has no declared type and
    // holds NULL, 'n' and 3, so its type has to come from its values.
    testing::CreateSqliteDatabase(
        path_.string(),
        "CREATE TABLE Items(ID INTEGER NOT NULL, Name VARCHAR(30), Price REAL, Active BOOLEAN, Data BLOB, Note);"
        "INSERT INTO Items VALUES (1,'Bolt',0.25,1,x'00ff',NULL),(2,NULL,NULL,0,NULL,'n'),(3,'',2,1,x'',3);");
    connection_ = data_.CreateConnection();
    connection_->Open("Provider=SQLite;Data Source=" + path_.string(), "", "", adConnectUnspecified);
  }
  void TearDown() override {
    connection_.reset();
    std::filesystem::remove(path_);
  }
  // The recordset is local and ends with this call; the returned shared pointer is what keeps the
  // rows alive. Callers may therefore read them after the connection has been closed or replaced.
  std::shared_ptr<const RecordBlock> Query(const std::string& sql) {
    auto rs = data_.CreateRecordset();
    rs->SetCursorLocation(adUseClient);
    rs->Open(sql, connection_, adOpenStatic, adLockReadOnly, adCmdText);
    rs->DetachConnection();
    return rs->Rows();
  }
  // Only AutomationError is caught. An exception of another type passes through and fails the test
  // in GoogleTest itself.
  AutomationError QueryError(const std::string& sql) {
    try {
      Query(sql);
    } catch (const AutomationError& e) {
      return e;
    }
    // GoogleTest's fatal checks need a function returning void, so this one records the failure
    // and goes on. The placeholder's number 0 then reaches the caller's own checks.
    ADD_FAILURE() << "no error for: " << sql;
    return AutomationError(0, "", "");
  }

  std::filesystem::path path_;
  ProviderDataAccess data_{std::make_shared<ProviderRegistry>(BuiltinProviders())};
  std::shared_ptr<Connection> connection_;
};

TEST_F(SQLiteProvider, ReadsTypesValuesAndNulls) {
  // Twice is an expression and has no declared type; its values 2, 4 and 6 make it a big integer.
  auto rows = Query("SELECT ID, Name, Price, Active, Data, Note, ID*2 AS Twice FROM Items ORDER BY ID");
  ASSERT_EQ(rows->row_count(), 3u);
  const std::pair<const char*, DataType> fields[] = {
      {"ID", DataType::kBigInt},        {"Name", DataType::kVarWChar},     {"Price", DataType::kDouble},
      {"Active", DataType::kBoolean},   {"Data", DataType::kLongVarBinary}, {"Note", DataType::kVarWChar},
      {"Twice", DataType::kBigInt},
  };
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(rows->field(i).name, fields[i].first);
    EXPECT_EQ(rows->field(i).type, fields[i].second) << fields[i].first;
  }
  EXPECT_FALSE(rows->field(0).nullable) << "NOT NULL column";
  EXPECT_TRUE(rows->field(1).nullable);
  // The size is the 30 declared in VARCHAR(30), not the length of the longest stored value, which
  // is the 4 characters of 'Bolt'.
  EXPECT_EQ(rows->field(1).defined_size, 30u);

  // The cursor stands on the first row from the start, so row 1 is read before any MoveNext. The
  // ORDER BY in the query fixes which item each step reaches.
  RecordCursor c(rows);
  EXPECT_EQ(c.Value("Name"), Variant::Text("Bolt"));
  EXPECT_EQ(c.Value("Price"), Variant::Double(0.25));
  EXPECT_EQ(c.Value("Active"), Variant::Boolean(true));
  // The length is given because the first byte is NUL: a view made from the bare literal would end
  // there and be empty.
  EXPECT_EQ(c.Value("Data"), Variant::Binary(std::string_view("\x00\xff", 2)));
  EXPECT_TRUE(c.Value("Note").IsNull());
  c.MoveNext();
  EXPECT_TRUE(c.Value("Name").IsNull());
  EXPECT_TRUE(c.Value("Price").IsNull());
  EXPECT_EQ(c.Value("Note"), Variant::Text("n"));
  c.MoveNext();
  EXPECT_EQ(c.Value("Name"), Variant::Text("")) << "empty text is not NULL";
  EXPECT_EQ(c.Value("Twice"), Variant::Int64(6));
}

// One case per row of the column-type table in docs/recordset-format.md:
// whatever the declared type and whichever value comes first, the column's
// type holds every value exactly.
TEST_F(SQLiteProvider, ColumnTypeHoldsEveryValueOfTheColumn) {
  using namespace std::string_view_literals;
  struct Case {
    const char* rule;
    const char* declared;
    const char* values;  // SQL literals, inserted in this order
    DataType type;
    std::vector<Variant> expected;  // by insertion order; NULL as Variant()
  };
  // With only NULLs the declared type decides, and a BOOLEAN column stays Boolean for 0, 1, 2 and
  // -1; elsewhere the stored values count. A double holds every integer up to 2^53 =
  // 9007199254740992, so 10 beside 0.5 can be a double. 9007199254740993 would be rounded, so that
  // column becomes decimal text. A blob or ill-formed text turns the whole column binary, and the
  // integer 5 is then the single byte "5".
  const Case cases[] = {
      {"only NULLs: the declared INTEGER", "INTEGER", "NULL", DataType::kBigInt, {Variant()}},
      {"only NULLs: the declared BOOLEAN", "BOOLEAN", "NULL", DataType::kBoolean, {Variant()}},
      {"only NULLs: the declared REAL", "REAL", "NULL", DataType::kDouble, {Variant()}},
      {"only NULLs: the declared BLOB", "BLOB", "NULL", DataType::kLongVarBinary, {Variant()}},
      {"only NULLs: NUMERIC affinity is text", "DECIMAL(10,2)", "NULL", DataType::kVarWChar, {Variant()}},
      {"Booleans: any non-zero is True", "BOOLEAN", "0),(1),(2),(-1),(NULL", DataType::kBoolean,
       {Variant::Boolean(false), Variant::Boolean(true), Variant::Boolean(true), Variant::Boolean(true), Variant()}},
      {"integers only", "DECIMAL(20)", "10),(9223372036854775807),(-9223372036854775808", DataType::kBigInt,
       {Variant::Int64(10), Variant::Int64(INT64_MAX), Variant::Int64(INT64_MIN)}},
      {"reals only, in an INTEGER column", "INTEGER", "0.5),(-2.25", DataType::kDouble,
       {Variant::Double(0.5), Variant::Double(-2.25)}},
      {"integers then reals, integers within 2^53", "DECIMAL(10,2)", "10),(0.5),(19.99", DataType::kDouble,
       {Variant::Double(10), Variant::Double(0.5), Variant::Double(19.99)}},
      {"a real past the integers' range", "NUMERIC(38,10)", "1),(1.2345678901234569e27),(3.1415926535),(9.9e99",
       DataType::kDouble,
       {Variant::Double(1), Variant::Double(1.2345678901234569e27), Variant::Double(3.1415926535),
        Variant::Double(9.9e99)}},
      {"an integer past 2^53 with reals: exact decimal text", "NUMERIC", "9007199254740993),(0.1),(-3",
       DataType::kNumeric, {Variant::Text("9007199254740993"), Variant::Text("0.1"), Variant::Text("-3")}},
      {"text among integers", "INTEGER", "1),('abc'),(NULL", DataType::kVarWChar,
       {Variant::Text("1"), Variant::Text("abc"), Variant()}},
      {"text among reals", "REAL", "1.5),('x'", DataType::kVarWChar, {Variant::Text("1.5"), Variant::Text("x")}},
      {"text with a NUL stays text", "TEXT", "CAST(x'610062' AS TEXT)", DataType::kVarWChar,
       {Variant::Text("a\0b"sv)}},
      {"a blob among integers", "INTEGER", "5),(x'00ff'", DataType::kLongVarBinary,
       {Variant::Binary("5"), Variant::Binary("\x00\xff"sv)}},
      {"text that is not UTF-8", "TEXT", "'ok'),(CAST(x'ff41' AS TEXT)", DataType::kLongVarBinary,
       {Variant::Binary("ok"), Variant::Binary("\xff\x41"sv)}},
  };
  const auto db = std::filesystem::temp_directory_path() / ("tarnwick-types-" + std::to_string(::getpid()) + ".db");
  std::string script;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // One table per case, C0, C1 and so on, keeps each column's type independent of the other
    // cases. The reading loop below rebuilds the same names from the index.
    const std::string table = "C" + std::to_string(i);
    script += "CREATE TABLE " + table + "(v " + cases[i].declared + ");";
    // The outer parentheses are added here, so a case's "),(" separates rows: "0.5),(-2.25"
    // becomes VALUES (0.5),(-2.25), which is two rows.
    script += "INSERT INTO " + table + " VALUES (" + cases[i].values + ");";
  }
  std::filesystem::remove(db);
  testing::CreateSqliteDatabase(db.string(), script);
  // Replacing the member redirects Query to the new file. The file from SetUp stays on disk until
  // TearDown.
  connection_ = data_.CreateConnection();
  connection_->Open("Provider=SQLite;Data Source=" + db.string(), "", "", adConnectUnspecified);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.rule);
    // Rowids grow in insertion order in these new tables, which is the order of the expected
    // values. Without ORDER BY, SQL promises no order.
    auto rows = Query("SELECT v FROM C" + std::to_string(i) + " ORDER BY rowid");
    EXPECT_EQ(rows->field(0).type, c.type);
    ASSERT_EQ(rows->row_count(), c.expected.size());
    for (std::size_t r = 0; r < c.expected.size(); ++r)
      EXPECT_EQ(rows->Value(0, r), c.expected[r]) << "row " << r << ": " << rows->Value(0, r).ToString();
  }
  connection_.reset();
  std::filesystem::remove(db);
}

TEST_F(SQLiteProvider, AcceptsOneStatementWithTrailingSemicolonsAndComments) {
  // The newline ends the comment, so the last semicolon lies outside it and forms an empty
  // statement, which must not count as a second one.
  EXPECT_EQ(Query("SELECT ID FROM Items; -- the list\n ;")->row_count(), 3u);
  EXPECT_EQ(Query("SELECT ID FROM Items /* c */")->row_count(), 3u);
}

TEST_F(SQLiteProvider, RefusesStatementsThatWriteOrComeInPairs) {
  // The first pair contains a DELETE but is reported for being a pair, not for writing. Both kinds
  // of refusal share one error number, so only the description tells them apart.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT ID FROM Items; DELETE FROM Items", "more than one statement"},
      {"SELECT ID FROM Items; SELECT 1", "more than one statement"},
      {"DELETE FROM Items", "would change the database"},
      {"INSERT INTO Items(ID) VALUES (9)", "would change the database"},
      {"CREATE TABLE X(a)", "would change the database"},
  };
  for (const auto& [sql, expected] : cases) {
    auto e = QueryError(sql);
    EXPECT_EQ(e.number(), hresult::kStatementError) << sql;
    EXPECT_EQ(e.source(), "Tarnwick.SQLite");
    EXPECT_THAT(e.description(), ::testing::HasSubstr(expected)) << sql;
  }
  // A DELETE that ran would leave fewer than 3 rows, and an INSERT alone would make 4.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items")->Value(0, 0), Variant::Int64(3)) << "nothing was written";
}

TEST_F(SQLiteProvider, StatementErrorsCarryTheOleDbNumbers) {
  auto missing = QueryError("SELECT a FROM Missing");
  EXPECT_EQ(missing.number(), hresult::kNoSuchTable);
  EXPECT_EQ(missing.description(), "no such table: Missing");
  auto syntax = QueryError("SELEKT 1");
  EXPECT_EQ(syntax.number(), hresult::kStatementError);
  // A missing column gets the general statement number, unlike a missing table, which has its own.
  auto column = QueryError("SELECT Nope FROM Items");
  EXPECT_EQ(column.number(), hresult::kStatementError);
  EXPECT_THAT(column.description(), ::testing::HasSubstr("no such column"));
}

TEST_F(SQLiteProvider, MissingDatabaseFailsWithoutNamingThePath) {
  auto c = data_.CreateConnection();
  try {
    c->Open("Provider=SQLite;Data Source=/nonexistent/secret-dir/x.db", "", "", adConnectUnspecified);
    FAIL();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), hresult::kFail);
    EXPECT_EQ(e.source(), "Tarnwick.SQLite");
    EXPECT_THAT(e.description(), ::testing::Not(::testing::HasSubstr("secret-dir")));
  }
  // A failed Open must leave the connection object closed, not half open.
  EXPECT_FALSE(c->IsOpen());
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/secret-dir/x.db")) << "read-only open creates nothing";
}

TEST_F(SQLiteProvider, AFolderAsDataSourceIsNamedAsSuch) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-folder-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto c = data_.CreateConnection();
  try {
    c->Open("Provider=SQLite;Data Source=" + dir.string(), "", "", adConnectUnspecified);
    // This failure does not end the test, so the folder is still removed below.
    ADD_FAILURE() << "a folder opened as a database";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), hresult::kFail);
    EXPECT_THAT(e.description(), ::testing::HasSubstr("names a folder, not an SQLite file"));
    EXPECT_THAT(e.description(), ::testing::Not(::testing::HasSubstr(dir.string())));
  }
  std::filesystem::remove_all(dir);
}

// A Data Source is a file path, never an SQLite URI: otherwise a connection
// string could switch off locking (immutable=1) or pick another VFS. The
// folder holds both "x.db" (what a URI would open) and a file literally named
// after the whole value; only the latter may be read.
TEST_F(SQLiteProvider, DataSourceBeginningWithFileIsAPathNotAUri) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-uri-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  // The value in the row tells which file was read: 'uri' here, 'path' in the file with the
  // literal name.
  testing::CreateSqliteDatabase((dir / "x.db").string(), "CREATE TABLE T(v); INSERT INTO T VALUES ('uri');");
  {
  struct InFolder {  // restores the working folder even when a check throws
    // Member initializers run before the constructor's body, so this records the old folder before
    // the body changes it.
    std::filesystem::path saved = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& d) { std::filesystem::current_path(d); }
    ~InFolder() { std::filesystem::current_path(saved); }
  } in_folder(dir);
  // These names are relative, so both readings resolve inside the working folder. As a URI,
  // "file:x.db?immutable=1" would mean x.db plus an option; as a path it is one file name,
  // question mark included.
  for (const char* source : {"file:x.db?immutable=1", "file:x.db?vfs=unix-dotfile", "file:x.db"}) {
    SCOPED_TRACE(source);
    // Created under a plain name and renamed, so the library never sees the
    // name as a URI while the fixture is made.
    testing::CreateSqliteDatabase((dir / "plain.db").string(), "CREATE TABLE T(v); INSERT INTO T VALUES ('path');");
    std::filesystem::rename(dir / "plain.db", dir / source);
    auto c = data_.CreateConnection();
    c->Open(std::string("Provider=SQLite;Data Source=") + source, "", "", adConnectUnspecified);
    auto rs = data_.CreateRecordset();
    rs->SetCursorLocation(adUseClient);
    rs->Open("SELECT v FROM T", c, adOpenStatic, adLockReadOnly, adCmdText);
    rs->DetachConnection();
    RecordCursor cursor(rs->Rows());
    EXPECT_EQ(cursor.Value("v"), Variant::Text("path"));
    c.reset();
    std::filesystem::remove(dir / source);
  }
  }
  // The block above has ended, so the working folder is restored and no longer the one being
  // deleted.
  std::filesystem::remove_all(dir);
}

TEST_F(SQLiteProvider, RecordsetNeedsAnOpenConnectionAndKeepsRowsAfterClose) {
  auto rs = data_.CreateRecordset();
  EXPECT_THROW(rs->Open("SELECT 1", nullptr, adOpenStatic, adLockReadOnly, adCmdText), AutomationError);
  auto rows = Query("SELECT Name FROM Items WHERE ID=1");
  connection_->Close();
  EXPECT_FALSE(connection_->IsOpen());
  EXPECT_EQ(rows->Value(0, 0), Variant::Text("Bolt"));
  // Closing twice is an error, whereas TearDown only drops its pointer and so works on a closed
  // connection too.
  EXPECT_THROW(connection_->Close(), AutomationError);
}

}  // namespace
}  // namespace tarnwick
