#include "platform/drivers/sqlite/sqlite_driver.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/base/automation_error.h"
#include "platform/drivers/common/driver_text.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick {
namespace {

constexpr const char* kSource = "Tarnwick.SQLite";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Maps an SQLite failure to the OLE DB code a client expects.
std::int32_t NumberFor(int code, std::string_view message) {
  if (message.starts_with("no such table")) return hresult::kNoSuchTable;
  switch (code & 0xff) {
    case SQLITE_ERROR: return hresult::kStatementError;
    case SQLITE_NOMEM: return hresult::kOutOfMemory;
    default: return hresult::kFail;
  }
}

[[noreturn]] void Fail(sqlite3* db, int code) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw AutomationError(NumberFor(code, message), kSource, message);
}

// Field type from a declared column type, by SQLite's affinity rules, or
// kEmpty when the column is an expression without one.
DataType TypeFromDeclared(const char* declared, std::uint32_t* defined_size) {
  *defined_size = 0;
  if (!declared || !*declared) return DataType::kEmpty;
  std::string t(declared);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto open = t.find('('); open != std::string::npos)
    *defined_size = static_cast<std::uint32_t>(std::strtoul(t.c_str() + open + 1, nullptr, 10));
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  if (has("BOOL")) return DataType::kBoolean;
  if (has("INT")) return DataType::kBigInt;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return DataType::kVarWChar;
  if (has("BLOB")) return DataType::kLongVarBinary;
  if (has("REAL") || has("FLOA") || has("DOUB")) return DataType::kDouble;
  // NUMERIC affinity (DECIMAL, DATE, ...): the values may be of any kind;
  // let the first value decide.
  return DataType::kEmpty;
}

DataType TypeFromValue(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return DataType::kBigInt;
    case SQLITE_FLOAT: return DataType::kDouble;
    case SQLITE_BLOB: return DataType::kLongVarBinary;
    default: return DataType::kVarWChar;
  }
}

class SQLiteSession final : public DriverSession {
 public:
  explicit SQLiteSession(DbHandle db) : db_(std::move(db)) {}

  std::shared_ptr<const RecordBlock> Query(std::string_view statement) override {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), statement.data(), static_cast<int>(statement.size()), &raw, &tail);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK) Fail(db_.get(), rc);
    if (!stmt) throw AutomationError(hresult::kStatementError, kSource, "The list's text holds no statement.");
    const std::string_view rest(tail, statement.data() + statement.size() - tail);
    if (!OnlyTrivia(rest))
      throw AutomationError(hresult::kStatementError, kSource,
                            "The list's text holds more than one statement; only one SELECT is allowed.");
    if (!sqlite3_stmt_readonly(stmt.get()))
      throw AutomationError(hresult::kStatementError, kSource,
                            "The list's text would change the database; only statements that read are allowed.");

    RecordBlockBuilder builder;
    const int ncols = sqlite3_column_count(stmt.get());
    for (int i = 0; i < ncols; ++i) {
      std::uint32_t size = 0;
      const DataType type = TypeFromDeclared(sqlite3_column_decltype(stmt.get(), i), &size);
      int not_null = 0;
      const char* table = sqlite3_column_table_name(stmt.get(), i);
      const char* origin = sqlite3_column_origin_name(stmt.get(), i);
      if (table && origin)
        sqlite3_table_column_metadata(db_.get(), sqlite3_column_database_name(stmt.get(), i), table, origin,
                                      nullptr, nullptr, &not_null, nullptr, nullptr);
      builder.AddColumn(sqlite3_column_name(stmt.get(), i), type, size, !not_null);
    }

    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      for (int i = 0; i < ncols; ++i) {
        const int vt = sqlite3_column_type(stmt.get(), i);
        if (vt == SQLITE_NULL) {
          builder.AppendNull(i);
          continue;
        }
        if (builder.column_type(i) == DataType::kEmpty) builder.SetColumnType(i, TypeFromValue(vt));
        switch (StorageOf(builder.column_type(i))) {
          case Storage::kInt64:
            builder.AppendInt64(i, sqlite3_column_int64(stmt.get(), i));
            break;
          case Storage::kFloat64:
            builder.AppendDouble(i, sqlite3_column_double(stmt.get(), i));
            break;
          case Storage::kBytes: {
            const void* p = vt == SQLITE_BLOB ? sqlite3_column_blob(stmt.get(), i)
                                              : static_cast<const void*>(sqlite3_column_text(stmt.get(), i));
            const int n = sqlite3_column_bytes(stmt.get(), i);
            builder.AppendBytes(i, std::string_view(static_cast<const char*>(p), n));
            break;
          }
        }
      }
      builder.EndRow();
    }
    if (rc != SQLITE_DONE) Fail(db_.get(), rc);
    return builder.Finish(block_storage());
  }

 private:
  DbHandle db_;
};

}  // namespace

std::unique_ptr<DriverSession> OpenSQLiteSession(const std::string& path) {
  sqlite3* raw = nullptr;
  // Read-only, and no URI interpretation: the path is a path.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    // The message names the failure, not the path (which may be a secret of
    // its own in a shared connection string).
    throw AutomationError(hresult::kFail, kSource, std::string("Cannot open the database: ") + sqlite3_errstr(rc) + ".");
  }
  sqlite3_extended_result_codes(db.get(), 1);
  return std::make_unique<SQLiteSession>(std::move(db));
}

void RegisterSQLiteProvider(ProviderRegistry& registry) {
  registry.Register("SQLite", [](std::string_view, const ConnectionString& parsed) {
    auto path = parsed.GetAny({"Data Source", "Database", "DataSource"});
    if (!path || path->empty())
      throw AutomationError(hresult::kInvalidArg, kSource, "The connection string names no database (Data Source=...).");
    return OpenSQLiteSession(*path);
  });
}

}  // namespace tarnwick
