#include "platform/drivers/sqlite/sqlite_driver.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <algorithm>
#include <random>
#include <chrono>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii_case.h"
#include "platform/base/automation_error.h"
#include "platform/base/descriptor_budget.h"
#include "platform/base/system_error.h"
#include "platform/base/utf8.h"
#include "platform/drivers/common/driver_text.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick {
namespace {

constexpr const char* kSource = source::kSQLite;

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

// SQLite reports a full descriptor table as "unable to open database file",
// which points at the file instead of the server; the errno it kept tells.
void RequireDescriptors(sqlite3* db, const char* what) {
  if (db && OutOfDescriptors(sqlite3_system_errno(db))) throw SystemError(kSource, what, sqlite3_system_errno(db));
}

[[noreturn]] void Fail(sqlite3* db, int code) {
  if ((code & 0xff) == SQLITE_CANTOPEN) RequireDescriptors(db, "opening a database file");
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw AutomationError(NumberFor(code, message), kSource, message);
}

// What a column's values have been so far: a set of these.
enum Seen : unsigned {
  kSeenInteger = 1,
  kSeenWideInteger = 2,  // an integer a double does not hold exactly (beyond 2^53)
  kSeenReal = 4,
  kSeenText = 8,
  kSeenBytes = 16,  // a blob, or text that is not well-formed UTF-8
};

// What a declared column type says, by SQLite's affinity rules, for a
// column whose values do not decide.
struct Declared {
  DataType type = DataType::kVarWChar;
  bool boolean = false;
  std::uint32_t size = 0;
};

Declared FromDeclared(const char* declared) {
  Declared d;
  if (!declared || !*declared) return d;
  std::string t(declared);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto open = t.find('('); open != std::string::npos)
    d.size = static_cast<std::uint32_t>(std::strtoul(t.c_str() + open + 1, nullptr, 10));
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  if (has("BOOL")) {
    d.type = DataType::kBoolean;
    d.boolean = true;
  } else if (has("INT")) {
    d.type = DataType::kBigInt;
  } else if (has("CHAR") || has("CLOB") || has("TEXT")) {
    d.type = DataType::kVarWChar;
  } else if (has("BLOB")) {
    d.type = DataType::kLongVarBinary;
  } else if (has("REAL") || has("FLOA") || has("DOUB")) {
    d.type = DataType::kDouble;
  }
  // NUMERIC affinity (DECIMAL, DATE, ...) and the rest: the values decide.
  return d;
}

// A column's type, from its declared type and every storage class its
// values have had: the narrowest type that holds each value exactly (the
// table in docs/recordset-format.md, "SQLite columns").
DataType TypeFor(const Declared& declared, unsigned seen) {
  if (seen == 0) return declared.type;
  if (seen & kSeenBytes) return DataType::kLongVarBinary;
  if (seen & kSeenText) return DataType::kVarWChar;
  if (seen & kSeenReal) return seen & kSeenWideInteger ? DataType::kNumeric : DataType::kDouble;
  return declared.boolean ? DataType::kBoolean : DataType::kBigInt;
}

// A double holds every integer up to 2^53 exactly.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

unsigned SeenOfInteger(std::int64_t v) {
  return v > kExactInDouble || v < -kExactInDouble ? kSeenInteger | kSeenWideInteger : kSeenInteger;
}

unsigned SeenOf(sqlite3_stmt* stmt, int column, int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return SeenOfInteger(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: return kSeenReal;
    case SQLITE_BLOB: return kSeenBytes;
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      return IsWellFormedUtf8(text) ? kSeenText : kSeenBytes;
    }
  }
}

// The decimal text of a number: all digits of an integer, the shortest text
// that reads back as the same double for a real.
std::string_view NumberText(sqlite3_stmt* stmt, int column, int sqlite_type, char (&buffer)[32]) {
  const auto r = sqlite_type == SQLITE_INTEGER
                     ? std::to_chars(buffer, buffer + sizeof buffer, sqlite3_column_int64(stmt, column))
                     : std::to_chars(buffer, buffer + sizeof buffer, sqlite3_column_double(stmt, column));
  return std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer));
}

// Appends one non-NULL value to a column of the type TypeFor chose for it.
void AppendValue(RecordBlockBuilder& builder, sqlite3_stmt* stmt, int column, int sqlite_type) {
  const auto i = static_cast<std::size_t>(column);
  switch (StorageOf(builder.column_type(i))) {
    case Storage::kInt64:
      builder.AppendInt64(i, sqlite3_column_int64(stmt, column));
      return;
    case Storage::kFloat64:
      builder.AppendDouble(i, sqlite3_column_double(stmt, column));
      return;
    case Storage::kBytes: {
      if (sqlite_type == SQLITE_INTEGER || sqlite_type == SQLITE_FLOAT) {
        char buffer[32];
        builder.AppendBytes(i, NumberText(stmt, column, sqlite_type, buffer));
        return;
      }
      const void* p = sqlite_type == SQLITE_BLOB ? sqlite3_column_blob(stmt, column)
                                                 : static_cast<const void*>(sqlite3_column_text(stmt, column));
      const int n = sqlite3_column_bytes(stmt, column);
      builder.AppendBytes(i, std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)));
      return;
    }
  }
}

// Functions a list may call: SQLite's core scalar, aggregate, window, date,
// math and JSON functions and the full-text search helpers. Left out, among
// others: fts3_tokenizer (reads and plants native pointers),
// load_extension, sqlite_compileoption_*, and anything an extension adds.
bool IsSafeFunction(std::string_view name) {
  static constexpr std::string_view kSafe[] = {
      // core scalar
      "abs", "char", "coalesce", "format", "glob", "hex", "ifnull", "iif", "instr", "length", "like",
      "likelihood", "likely", "lower", "ltrim", "max", "min", "nullif", "printf", "quote", "random", "randomblob",
      "replace", "round", "rtrim", "sign", "soundex", "substr", "substring", "trim", "typeof", "unicode",
      "unlikely", "upper", "zeroblob", "octet_length", "unhex", "concat", "concat_ws",
      // aggregate
      "avg", "count", "group_concat", "string_agg", "sum", "total",
      // window
      "row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead", "first_value",
      "last_value", "nth_value",
      // date and time
      "date", "time", "datetime", "julianday", "unixepoch", "strftime", "timediff", "current_date",
      "current_time", "current_timestamp",
      // math
      "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "ceil", "ceiling", "cos", "cosh", "degrees",
      "exp", "floor", "ln", "log", "log10", "log2", "mod", "pi", "pow", "power", "radians", "sin", "sinh", "sqrt",
      "tan", "tanh", "trunc",
      // JSON
      "json", "json_array", "json_array_length", "json_extract", "json_insert", "json_object", "json_patch",
      "json_remove", "json_replace", "json_set", "json_type", "json_valid", "json_quote", "json_group_array",
      "json_group_object", "->", "->>",
      // full-text search
      "match", "highlight", "snippet", "offsets", "matchinfo", "optimize", "bm25",
  };
  for (const std::string_view safe : kSafe)
    if (EqualsIgnoreCase(name, safe)) return true;
  return false;
}

// The functions among the safe ones whose result depends on when or by
// chance, not only on the rows: the date and time functions (which read
// the clock for 'now', and with no argument at all) and the random ones.
// A statement that calls one is never reused across time.
bool ReadsClockOrChance(std::string_view name) {
  static constexpr std::string_view kVarying[] = {
      "date", "time", "datetime", "julianday", "unixepoch", "strftime", "timediff",
      "current_date", "current_time", "current_timestamp", "random", "randomblob",
  };
  for (const std::string_view varying : kVarying)
    if (EqualsIgnoreCase(name, varying)) return true;
  return false;
}

// A database file's identity: a file put in the path's place (a rename
// over it) is another file, however alike.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> FileIdOf(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

DbHandle OpenHandle(const std::string& name);

// How many virtual-machine steps SQLite runs between two looks at the
// clock: a few microseconds of work, so a stop is seen within milliseconds.
constexpr int kProgressSteps = 1000;

class SQLiteSession final : public DriverSession {
 public:
  SQLiteSession(DbHandle db, std::string name, std::optional<FileId> file, QueryLimits limits)
      : db_(std::move(db)), name_(std::move(name)), file_(file), limits_(std::move(limits)) {
    Attach();
  }
  ~SQLiteSession() override { limits_.interrupt->SetKick(nullptr); }
  SQLiteSession(const SQLiteSession&) = delete;
  SQLiteSession& operator=(const SQLiteSession&) = delete;

  // "sqlite/<session>/<device>/<inode>/<data_version>". data_version
  // changes whenever another connection (of any process) commits, and is
  // comparable only on this connection, which the session's random number
  // names. A path that names another file than the one open (or none)
  // opens it anew first: its token then differs in session and identity.
  std::optional<std::string> ChangeToken() override {
    const VersionRead read = ReadVersion();
    return read.token;
  }

  // The token and the rows in one read transaction, on this one
  // connection: the version statement, left on its row, holds the
  // transaction open, and the query joins it, so both see the same
  // snapshot and the pair takes the file's lock once.
  std::shared_ptr<const RecordBlock> QueryWithToken(std::string_view statement,
                                                    std::optional<std::string>& token) override {
    const VersionRead read = ReadVersion();
    token = read.token;
    varying_ = false;
    std::shared_ptr<const RecordBlock> block;
    try {
      block = Query(statement);
    } catch (...) {
      token.reset();
      throw;
    }
    if (varying_) token.reset();
    return block;
  }

 private:
  // The connection's handlers, on a connection just opened.
  void Attach() {
    // Everything prepared on this connection from now on, the lists' text
    // and the statements the full-text modules prepare for it alike, may
    // only read.
    sqlite3_set_authorizer(db_.get(), &SQLiteSession::Authorize, this);
    sqlite3_progress_handler(db_.get(), kProgressSteps, &SQLiteSession::Progress, this);
    // A writer holding the database's lock makes a reader wait, within the
    // query's own limit, instead of failing at once ("database is locked").
    sqlite3_busy_handler(db_.get(), &SQLiteSession::Busy, this);
    // sqlite3_interrupt may be called from any thread while the connection
    // is open; the kick is cleared (under the interrupt's lock) before the
    // connection closes.
    limits_.interrupt->SetKick([db = db_.get()] { sqlite3_interrupt(db); });
  }

  // The file now at the path, in place of the one open; throws the open's
  // error (a file removed, say) and then keeps no connection.
  void Reopen() {
    limits_.interrupt->SetKick(nullptr);
    version_.reset();
    db_.reset();
    file_.reset();
    std::optional<FileId> before = FileIdOf(name_);
    DbHandle db = OpenHandle(name_);
    file_ = FileIdOf(name_);
    // A rename between the two looks: the connection may hold either file,
    // and no token may name it.
    if (!file_ || file_ != before)
      throw AutomationError(hresult::kFail, kSource, "Cannot open the database: the file was replaced while opening.");
    db_ = std::move(db);
    session_id_ = NewSessionId();
    Attach();
  }

  // The token, read by the version statement, which stays on its row
  // (its read transaction open) until this ends.
  struct StmtResetter {
    void operator()(sqlite3_stmt* s) const { sqlite3_reset(s); }
  };
  struct VersionRead {
    std::string token;
    std::unique_ptr<sqlite3_stmt, StmtResetter> held;
  };

  VersionRead ReadVersion() {
    clock_.emplace(limits_);
    clock_->ThrowIfStopped(kSource);
    const std::optional<FileId> now = FileIdOf(name_);
    if (!now || now != file_) Reopen();
    if (!version_) {
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v3(db_.get(), "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      version_.reset(raw);
      if (rc != SQLITE_OK) FailStep(rc);
    }
    VersionRead read;
    read.held.reset(version_.get());  // reset however this ends
    const int rc = sqlite3_step(version_.get());
    if (rc != SQLITE_ROW) FailStep(rc);
    const std::int64_t version = sqlite3_column_int64(version_.get(), 0);
    read.token = "sqlite/" + std::to_string(session_id_) + '/' + std::to_string(file_->device) + '/' +
                 std::to_string(file_->inode) + '/' + std::to_string(version);
    return read;
  }

  static std::uint64_t NewSessionId() {
    std::random_device random;
    return (std::uint64_t{random()} << 32) ^ random();
  }

 public:
  std::shared_ptr<const RecordBlock> Query(std::string_view statement) override {
    if (!db_) Reopen();
    clock_.emplace(limits_);
    clock_->ThrowIfStopped(kSource);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    refused_.clear();
    int rc = sqlite3_prepare_v2(db_.get(), statement.data(), static_cast<int>(statement.size()), &raw, &tail);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK && refused_ == kWrites) throw WouldWrite();
    if (rc != SQLITE_OK && !refused_.empty())
      throw AutomationError(hresult::kPermissionDenied, kSource,
                            "The list's text uses " + refused_ + ", which lists may not; only reading is allowed.");
    if (rc != SQLITE_OK) FailStep(rc);
    if (!stmt) throw AutomationError(hresult::kStatementError, kSource, "The list's text holds no statement.");
    const std::string_view rest(tail, statement.data() + statement.size() - tail);
    if (!OnlyTrivia(rest))
      throw AutomationError(hresult::kStatementError, kSource,
                            "The list's text holds more than one statement; only one SELECT is allowed.");
    if (!sqlite3_stmt_readonly(stmt.get())) throw WouldWrite();

    const int ncols = sqlite3_column_count(stmt.get());
    std::vector<ColumnShape> shapes(static_cast<std::size_t>(ncols));
    for (int i = 0; i < ncols; ++i) {
      ColumnShape& shape = shapes[static_cast<std::size_t>(i)];
      shape.declared = FromDeclared(sqlite3_column_decltype(stmt.get(), i));
      int not_null = 0;
      const char* table = sqlite3_column_table_name(stmt.get(), i);
      const char* origin = sqlite3_column_origin_name(stmt.get(), i);
      if (table && origin)
        sqlite3_table_column_metadata(db_.get(), sqlite3_column_database_name(stmt.get(), i), table, origin,
                                      nullptr, nullptr, &not_null, nullptr, nullptr);
      shape.nullable = !not_null;
    }
    // A column's type depends on all of its values. The first run types
    // each column by its declared type and first values; a later value
    // that column cannot hold exactly ends that run's building, the rest of
    // the rows are only looked at, and the statement runs again with the
    // types every value asks for. Each new run knows more kinds than the
    // last (at most five per column), so the runs are few.
    for (;;) {
      if (auto block = Run(stmt.get(), shapes)) return block;
      if (const int reset = sqlite3_reset(stmt.get()); reset != SQLITE_OK) FailStep(reset);
    }
  }

 private:
  struct ColumnShape {
    Declared declared;
    bool nullable = true;
    unsigned seen = 0;  // the kinds of value seen, over every run
  };

  // One run of the prepared statement. Null when a value needs a type its
  // column was not given; `shapes` then holds what every row needs.
  std::shared_ptr<const RecordBlock> Run(sqlite3_stmt* stmt, std::vector<ColumnShape>& shapes) {
    RecordBlockBuilder builder(block_limits(), block_storage());
    const int ncols = static_cast<int>(shapes.size());
    for (int i = 0; i < ncols; ++i) {
      const ColumnShape& shape = shapes[static_cast<std::size_t>(i)];
      builder.AddColumn(sqlite3_column_name(stmt, i), TypeFor(shape.declared, shape.seen), shape.declared.size,
                        shape.nullable);
    }
    // Each column's storage in the block, as its type now is.
    std::vector<Storage> storage(static_cast<std::size_t>(ncols));
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = StorageOf(builder.column_type(i));
    bool building = true;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < ncols; ++i) {
        const auto column = static_cast<std::size_t>(i);
        const int vt = sqlite3_column_type(stmt, i);
        if (vt == SQLITE_NULL) {
          if (building) builder.AppendNull(column);
          continue;
        }
        ColumnShape& shape = shapes[column];
        // Text and integers are fetched once, for their kind and for the block.
        std::string_view text;
        std::int64_t integer = 0;
        unsigned kind;
        if (vt == SQLITE_TEXT) {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          text = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
          kind = IsWellFormedUtf8(text) ? kSeenText : kSeenBytes;
        } else if (vt == SQLITE_INTEGER) {
          integer = sqlite3_column_int64(stmt, i);
          kind = SeenOfInteger(integer);
        } else {
          kind = SeenOf(stmt, i, vt);
        }
        if (const unsigned seen = shape.seen | kind; seen != shape.seen) {
          shape.seen = seen;
          const DataType type = TypeFor(shape.declared, seen);
          if (building && type != builder.column_type(column)) {
            builder.SetColumnType(column, type);
            // A column that already holds values cannot change its type.
            building = builder.column_type(column) == type;
            storage[column] = StorageOf(type);
          }
        }
        if (!building) continue;
        // A column that took text is a text or binary column.
        if (vt == SQLITE_TEXT)
          builder.AppendBytes(column, text);
        else if (vt == SQLITE_INTEGER && storage[column] == Storage::kInt64)
          builder.AppendInt64(column, integer);
        else
          AppendValue(builder, stmt, i, vt);
      }
      if (building) builder.EndRow();
    }
    if (rc != SQLITE_DONE) FailStep(rc);
    if (!building) return nullptr;
    return builder.Finish(block_storage());
  }

  static constexpr const char* kWrites = "a statement that writes";
  static AutomationError WouldWrite() {
    return AutomationError(hresult::kStatementError, kSource,
                           "The list's text would change the database; only statements that read are allowed.");
  }

  // A statement stopped by the progress handler or sqlite3_interrupt fails
  // with the reason it was stopped for; any other failure as SQLite says.
  [[noreturn]] void FailStep(int rc) {
    // A lock waited for until the query had to stop fails as that stop.
    if ((rc & 0xff) == SQLITE_BUSY && clock_ && clock_->Check() != QueryClock::Stop::kNone)
      throw clock_->Error(clock_->Check(), kSource);
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      const QueryClock::Stop why = clock_->Check();
      throw clock_->Error(why == QueryClock::Stop::kNone ? QueryClock::Stop::kInterrupted : why, kSource);
    }
    Fail(db_.get(), rc);
  }

  // Non-zero stops the running statement (SQLITE_INTERRUPT).
  static int Progress(void* self) {
    const auto* session = static_cast<SQLiteSession*>(self);
    return session->clock_ && session->clock_->Check() != QueryClock::Stop::kNone;
  }

  // Non-zero waits a little and tries the lock again; zero gives up
  // (SQLITE_BUSY). Short sleeps, so that an interrupt or SIGTERM is seen
  // within a few tens of milliseconds.
  static int Busy(void* self, int attempts) {
    const auto* session = static_cast<SQLiteSession*>(self);
    if (!session->clock_ || session->clock_->Check() != QueryClock::Stop::kNone) return 0;
    const std::chrono::milliseconds step(attempts < 5 ? 1 << attempts : 25);
    std::this_thread::sleep_for(std::min(step, std::max(session->clock_->Left(), std::chrono::milliseconds(1))));
    return 1;
  }

  // Allows reading and the safe functions; refuses the rest and notes what,
  // for the error.
  static int Authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*) {
    auto* session = static_cast<SQLiteSession*>(self);
    auto refuse = [&](std::string what) {
      if (session->refused_.empty()) session->refused_ = std::move(what);
      return SQLITE_DENY;
    };
    switch (action) {
      case SQLITE_SELECT:
      case SQLITE_READ:
      case SQLITE_RECURSIVE:
        return SQLITE_OK;
      case SQLITE_FUNCTION: {
        const std::string_view name = arg2 ? arg2 : "";
        if (ReadsClockOrChance(name)) session->varying_ = true;
        if (IsSafeFunction(name)) return SQLITE_OK;
        return refuse("the function " + std::string(name.substr(0, 64)));
      }
      case SQLITE_PRAGMA: {
        // The full-text modules read these two when they connect to their
        // tables; reading them (no value given) changes nothing.
        const std::string_view pragma = arg1 ? arg1 : "";
        if (!arg2 && (pragma == "page_size" || pragma == "data_version")) return SQLITE_OK;
        return refuse("PRAGMA " + std::string(pragma.substr(0, 64)));
      }
      case SQLITE_UPDATE:
        // Connecting to a virtual table (json_each, a full-text table) asks
        // about updating the schema table, and does not. A statement that
        // really would is refused as a write once prepared (and the
        // connection is read-only and defensive besides).
        if (arg1 && (std::string_view(arg1) == "sqlite_master" || std::string_view(arg1) == "sqlite_schema"))
          return SQLITE_OK;
        return refuse(kWrites);
      case SQLITE_ATTACH:
      case SQLITE_DETACH:
        return refuse("ATTACH or DETACH");
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT:
        return refuse("a transaction statement");
      default:
        return refuse(kWrites);
    }
  }

  DbHandle db_;                  // null after a failed Reopen
  StmtHandle version_;           // PRAGMA data_version on db_, once prepared (finalized first)
  std::string name_;             // the file's name, as opened
  std::optional<FileId> file_;   // the open file's identity
  std::uint64_t session_id_ = NewSessionId();
  bool varying_ = false;         // the last statement prepared reads the clock or draws at random
  QueryLimits limits_;
  std::optional<QueryClock> clock_;  // the running (or last) statement's
  std::string refused_;  // what the authorizer refused during the last prepare
};

// Hardens a fresh connection against what a database file or a list's text
// could make it do: no writes to the schema through tricks (defensive), no
// functions with side effects called from the schema (untrusted schema), no
// extension loading, no pointer-carrying fts3_tokenizer.
void Harden(sqlite3* db) {
  const std::pair<int, int> settings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
  };
  for (const auto& [option, value] : settings) {
    int now = -1;
    const int rc = sqlite3_db_config(db, option, value, &now);
    if (rc != SQLITE_OK || now != value)
      throw AutomationError(hresult::kFail, kSource, "Cannot make the database connection safe to read lists from.");
  }
}

}  // namespace

namespace {

// A hardened read-only connection to `name`.
DbHandle OpenHandle(const std::string& name) {
  sqlite3* raw = nullptr;
  // The file's descriptor counts against the server's budget.
  if (!DescriptorBudgetLeavesRoom()) throw SystemError(kSource, "opening the database", EMFILE);
  const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    RequireDescriptors(db.get(), "opening the database");
    // The message names the failure, not the path (which may be a secret of
    // its own in a shared connection string). SQLite calls a folder a disk
    // I/O error; say what it is.
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      throw AutomationError(hresult::kFail, kSource,
                            "Cannot open the database: Data Source names a folder, not an SQLite file.");
    throw AutomationError(hresult::kFail, kSource, std::string("Cannot open the database: ") + sqlite3_errstr(rc) + ".");
  }
  sqlite3_extended_result_codes(db.get(), 1);
  Harden(db.get());
  return db;
}

}  // namespace

std::unique_ptr<DriverSession> OpenSQLiteSession(const std::string& path, QueryLimits limits) {
  // Read-only, and no URI interpretation: the path is a path. Leaving out
  // SQLITE_OPEN_URI is not enough, since a library built with URI support on
  // by default still reads a name starting with "file:" as a URI (and would
  // honour immutable=1 or vfs=...). Such a name is a relative file; "./"
  // keeps it one.
  const std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
  // The identity looked at on both sides of the open: when they differ the
  // file was replaced meanwhile, and the session's first token opens anew.
  const std::optional<FileId> before = FileIdOf(name);
  DbHandle db = OpenHandle(name);
  std::optional<FileId> file = FileIdOf(name);
  if (file != before) file.reset();
  return std::make_unique<SQLiteSession>(std::move(db), name, file, std::move(limits));
}

void RegisterSQLiteProvider(ProviderRegistry& registry) {
  registry.Register("SQLite", [](std::string_view, const ConnectionString& parsed, const QueryLimits& limits) {
    auto path = parsed.GetAny({"Data Source", "Database", "DataSource"});
    if (!path || path->empty())
      throw AutomationError(hresult::kInvalidArg, kSource, "The connection string names no database (Data Source=...).");
    return OpenSQLiteSession(*path, limits);
  });
}

}  // namespace tarnwick
