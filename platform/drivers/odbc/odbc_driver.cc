#include "platform/drivers/odbc/odbc_driver.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/base/civil_date.h"
#include "platform/drivers/common/driver_text.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick {
namespace {

static_assert(sizeof(SQLWCHAR) == 2, "the provider speaks UTF-16 to the driver manager");

constexpr const char* kSource = source::kODBC;
constexpr SQLULEN kRowsPerFetch = 256;
constexpr SQLULEN kMaxBoundChars = 1024;   // longer text is read piecewise
constexpr SQLULEN kMaxBoundBytes = 8000;   // likewise binary
constexpr SQLULEN kOptimisticChars = 255;  // first try for long or unsized text
constexpr SQLULEN kOptimisticBytes = 1024; // and binary
constexpr int kMaxDiagnostics = 8;

// --- Text conversion ----------------------------------------------------------

std::u16string Utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F), n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F), n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F), n = 4;
    }
    i += n;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp);
    }
  }
  return out;
}

void AppendUtf8(std::string& out, const SQLWCHAR* p, std::size_t n) {
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = p[i];
    if (cp < 0x80) {  // the common case, first
      out += static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// True when `name` is the file name of a driver library, or a path ending in
// it, with or without the "lib" prefix and a version suffix: "sqlite3odbc"
// matches sqlite3odbc.so, libsqlite3odbc.so and /x/libsqlite3odbc-0.9998.so.
bool IsDriverFile(std::string_view name, std::string_view stem) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with("lib")) name.remove_prefix(3);
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  return name.empty() || name.front() == '.' || name.front() == '-';
}

// --- Handles and diagnostics --------------------------------------------------

template <SQLSMALLINT kType>
struct HandleFreer {
  void operator()(void* h) const { SQLFreeHandle(kType, h); }
};
using EnvHandle = std::unique_ptr<void, HandleFreer<SQL_HANDLE_ENV>>;
using DbcHandle = std::unique_ptr<void, HandleFreer<SQL_HANDLE_DBC>>;
using StmtHandle = std::unique_ptr<void, HandleFreer<SQL_HANDLE_STMT>>;

[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& password,
                       const char* fallback = "The ODBC driver reported a failure without diagnostics.") {
  std::string description, first_state, first_message;
  for (SQLSMALLINT rec = 1; handle && rec <= kMaxDiagnostics; ++rec) {
    SQLWCHAR state[6] = {};
    SQLWCHAR text[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, text,
                                        static_cast<SQLSMALLINT>(std::size(text)), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string s, m;
    AppendUtf8(s, state, 5);
    AppendUtf8(m, text, std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)),
                                              std::size(text) - 1));
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ' || m.back() == '\r')) m.pop_back();
    for (char& ch : m)
      if (ch == '\n' || ch == '\t') ch = ' ';
    if (rec == 1) first_state = s, first_message = m;
    if (!description.empty()) description += "; ";
    description += "[" + s + "] (" + std::to_string(native) + ") " + m;
  }
  if (description.empty()) description = fallback;
  throw DriverError(NumberForSqlState(first_state, first_message), kSource, Scrub(description, password));
}

// --- Columns -------------------------------------------------------------------

enum class Fetch { kInt, kDouble, kDate, kTimestamp, kText, kBinary };

struct ColumnPlan {
  DataType type;
  Fetch fetch;
  SQLSMALLINT c_type;
  SQLULEN chars;  // text: code units to hold a value; binary: bytes
  bool long_data;
};

// `narrow`: text is read as SQL_C_CHAR, which the driver delivers in UTF-8
// (see DeliversUtf8Text); otherwise as UTF-16 (SQL_C_WCHAR).
ColumnPlan PlanFor(SQLSMALLINT sql_type, SQLULEN size, bool narrow) {
  // Long or unsized columns are bound too, with a modest buffer: lookup
  // values are mostly short. A value that does not fit makes the statement
  // run again with such columns read piecewise (see ODBCSession::Query).
  auto text = [&](DataType t, SQLULEN chars) {
    if (chars == 0 || chars > kMaxBoundChars) chars = kOptimisticChars;
    const SQLSMALLINT c_type = narrow ? SQL_C_CHAR : SQL_C_WCHAR;
    return ColumnPlan{t, Fetch::kText, c_type, chars, false};
  };
  switch (sql_type) {
    case SQL_BIT: return {DataType::kBoolean, Fetch::kInt, SQL_C_SBIGINT, 0, false};
    case SQL_TINYINT: return {DataType::kTinyInt, Fetch::kInt, SQL_C_SBIGINT, 0, false};
    case SQL_SMALLINT: return {DataType::kSmallInt, Fetch::kInt, SQL_C_SBIGINT, 0, false};
    case SQL_INTEGER: return {DataType::kInteger, Fetch::kInt, SQL_C_SBIGINT, 0, false};
    case SQL_BIGINT: return {DataType::kBigInt, Fetch::kInt, SQL_C_SBIGINT, 0, false};
    case SQL_REAL: return {DataType::kSingle, Fetch::kDouble, SQL_C_DOUBLE, 0, false};
    case SQL_FLOAT:
    case SQL_DOUBLE: return {DataType::kDouble, Fetch::kDouble, SQL_C_DOUBLE, 0, false};
    case SQL_TYPE_DATE:
    case SQL_DATE: return {DataType::kDBDate, Fetch::kDate, SQL_C_TYPE_DATE, 0, false};
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return {DataType::kDBTimeStamp, Fetch::kTimestamp, SQL_C_TYPE_TIMESTAMP, 0, false};
    // Kinds kept as their text: sign, digits and point; a GUID; a time.
    case SQL_DECIMAL:
    case SQL_NUMERIC: return text(DataType::kNumeric, std::max<SQLULEN>(size + 3, 40));
    case SQL_GUID: return text(DataType::kGuid, 40);
    case SQL_TYPE_TIME:
    case SQL_TIME: return text(DataType::kDBTime, 40);
    // Room for two UTF-16 units per character: characters outside the
    // basic plane take two.
    case SQL_CHAR:
    case SQL_WCHAR: return text(DataType::kWChar, size * 2);
    case SQL_VARCHAR:
    case SQL_WVARCHAR: return text(DataType::kVarWChar, size * 2);
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return text(DataType::kLongVarWChar, 0);
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
      const DataType t = sql_type == SQL_BINARY      ? DataType::kBinary
                         : sql_type == SQL_VARBINARY ? DataType::kVarBinary
                                                     : DataType::kLongVarBinary;
      return {t, Fetch::kBinary, SQL_C_BINARY, size == 0 || size > kMaxBoundBytes ? kOptimisticBytes : size, false};
    }
    default: return text(DataType::kVarWChar, size * 2);  // intervals and driver-specific types, as text
  }
}

std::int64_t MicrosOf(const SQL_DATE_STRUCT& d) {
  return DaysFromCivil(d.year, d.month, d.day) * kMicrosPerDay;
}
std::int64_t MicrosOf(const SQL_TIMESTAMP_STRUCT& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kMicrosPerDay +
         ((std::int64_t{t.hour} * 60 + t.minute) * 60 + t.second) * 1'000'000 + t.fraction / 1000;
}

// One column's bound block: values of kRowsPerFetch rows and their lengths.
struct Bound {
  std::vector<unsigned char> values;
  std::vector<SQLLEN> lengths;
  SQLLEN stride = 0;
};

// The columns of a result: how each is read, and the first that is read
// with SQLGetData (plans.size() when none is).
struct Layout {
  std::vector<ColumnPlan> plans;
  std::size_t first_long = 0;
};

// The bound buffers of one fetch and what the driver reports into them. The
// driver keeps pointers into it between fetches: it stays where it was made.
struct RowArray {
  std::vector<Bound> bound;
  std::vector<SQLUSMALLINT> status;
  SQLULEN fetched = 0;
  RowArray() = default;
  RowArray(const RowArray&) = delete;
  RowArray& operator=(const RowArray&) = delete;
};

class ODBCSession final : public DriverSession {
 public:
  ODBCSession(EnvHandle env, DbcHandle dbc, bool transactions, bool narrow_text, std::string password,
              QueryLimits limits)
      : env_(std::move(env)),
        dbc_(std::move(dbc)),
        transactions_(transactions),
        narrow_text_(narrow_text),
        password_(std::move(password)),
        limits_(std::move(limits)) {}

  ~ODBCSession() override { SQLDisconnect(dbc_.get()); }

  std::shared_ptr<const RecordBlock> Query(std::string_view statement) override {
    clock_.emplace(limits_);
    clock_->ThrowIfStopped(kSource);
    if (!SingleStatement(statement))
      throw AutomationError(hresult::kStatementError, kSource,
                            "The list's text holds more than one statement; only one SELECT is allowed.");
    // Rolled back whatever happens: the statement's transaction keeps nothing.
    struct Rollback {
      SQLHDBC dbc;
      bool on;
      ~Rollback() {
        if (on) SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
      }
    } rollback{dbc_.get(), transactions_};
    std::u16string text = Utf16(statement);
    // Long or unsized columns are first bound with a modest buffer; when a
    // value does not fit, the statement runs again with them read piecewise.
    if (auto block = Run(text, false)) return *block;
    return *Run(text, true);
  }

 private:
  // One run of the statement. Empty when a bound text or binary value did
  // not fit its buffer; never empty when `all_long`, since then no such
  // value is bound.
  std::optional<std::shared_ptr<const RecordBlock>> Run(std::u16string& text, bool all_long) {
    const RunningStatement stmt(NewStatement(), limits_.interrupt);
    const SQLHSTMT s = stmt.handle.get();
    Execute(s, text);
    RecordBlockBuilder builder(block_limits());
    const Layout layout = Describe(s, builder, all_long);
    // Columns before the first long one are bound; the long one and every
    // column after it are read with SQLGetData, one row at a time, since
    // drivers need not support SQLGetData on blocks or before bound columns.
    const SQLULEN rows_per_fetch = layout.first_long == layout.plans.size() ? kRowsPerFetch : 1;
    RowArray rows;
    Bind(s, layout, rows_per_fetch, rows);
    if (!FetchAll(s, layout, rows, builder)) return std::nullopt;
    RequireNoMoreResults(s);
    return builder.Finish(block_storage());
  }

  // A statement handle that an interrupt may cancel (SQLCancel may be
  // called from any thread) until it is freed.
  struct RunningStatement {
    StmtHandle handle;
    std::shared_ptr<QueryInterrupt> interrupt;
    RunningStatement(StmtHandle h, std::shared_ptr<QueryInterrupt> i) : handle(std::move(h)), interrupt(std::move(i)) {
      interrupt->SetKick([s = handle.get()] { SQLCancel(s); });
    }
    ~RunningStatement() { interrupt->SetKick(nullptr); }  // before the handle is freed
    RunningStatement(const RunningStatement&) = delete;
    RunningStatement& operator=(const RunningStatement&) = delete;
  };

  // A statement failed: stopped by the clock or an interrupt (the driver
  // then says "cancelled" or "timeout"), or for its own reasons.
  [[noreturn]] void FailStatement(SQLHSTMT s) {
    clock_->ThrowIfStopped(kSource);
    Fail(SQL_HANDLE_STMT, s, password_);
  }

  // Runs the text on statement `s`, with the time left as the
  // driver's query timeout (drivers that cannot keep one are still stopped
  // between fetches).
  void Execute(SQLHSTMT s, std::u16string& text) {
    const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(clock_->Left()).count());
    SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
    clock_->ThrowIfStopped(kSource);
    const SQLRETURN rc = SQLExecDirectW(s, W(text), static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) FailStatement(s);
  }

  StmtHandle NewStatement() {
    SQLHANDLE raw = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &raw))) Fail(SQL_HANDLE_DBC, dbc_.get(), password_);
    return StmtHandle(raw);
  }

  // Plans each column and adds it to the builder; refuses a statement that
  // returns no result set. `all_long`: every text and binary column is read
  // piecewise.
  Layout Describe(SQLHSTMT s, RecordBlockBuilder& builder, bool all_long) {
    SQLSMALLINT ncols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(s, &ncols))) Fail(SQL_HANDLE_STMT, s, password_);
    if (ncols <= 0)
      throw AutomationError(hresult::kStatementError, kSource,
                            "The list's text returns no rows; only statements that read are allowed.");
    Layout layout;
    layout.first_long = static_cast<std::size_t>(ncols);
    for (SQLSMALLINT i = 0; i < ncols; ++i) {
      SQLWCHAR name[256];
      SQLSMALLINT name_len = 0, sql_type = 0, digits = 0, nullable = SQL_NULLABLE_UNKNOWN;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeColW(s, static_cast<SQLUSMALLINT>(i + 1), name, std::size(name), &name_len,
                                         &sql_type, &size, &digits, &nullable)))
        Fail(SQL_HANDLE_STMT, s, password_);
      ColumnPlan plan = PlanFor(sql_type, size, narrow_text_);
      if (all_long && (plan.fetch == Fetch::kText || plan.fetch == Fetch::kBinary)) plan.long_data = true;
      if (plan.long_data && layout.first_long == static_cast<std::size_t>(ncols))
        layout.first_long = static_cast<std::size_t>(i);
      std::string utf8;
      AppendUtf8(utf8, name, std::min<std::size_t>(std::max<SQLSMALLINT>(name_len, 0), std::size(name) - 1));
      const std::uint32_t defined =
          plan.type == DataType::kWChar || plan.type == DataType::kVarWChar || plan.fetch == Fetch::kBinary
              ? static_cast<std::uint32_t>(std::min<SQLULEN>(size, UINT32_MAX))
              : 0;
      builder.AddColumn(std::move(utf8), plan.type, defined, nullable != SQL_NO_NULLS);
      layout.plans.push_back(plan);
    }
    return layout;
  }

  // Binds the columns before the first long one, `rows_per_fetch` rows at a
  // time, and points the driver's row count and status at `rows`.
  void Bind(SQLHSTMT s, const Layout& layout, SQLULEN rows_per_fetch, RowArray& rows) {
    rows.bound.resize(layout.first_long);
    for (std::size_t i = 0; i < layout.first_long; ++i) {
      const ColumnPlan& p = layout.plans[i];
      Bound& b = rows.bound[i];
      // Narrow text gets as many bytes as UTF-16 would: p.chars units hold
      // p.chars / 2 characters of up to 4 UTF-8 bytes each, or p.chars
      // basic-plane characters of up to 3 bytes each in the room of 2.
      b.stride = p.fetch == Fetch::kText        ? static_cast<SQLLEN>((p.chars + 1) * sizeof(SQLWCHAR))
                 : p.fetch == Fetch::kBinary    ? static_cast<SQLLEN>(std::max<SQLULEN>(p.chars, 1))
                 : p.fetch == Fetch::kDate      ? static_cast<SQLLEN>(sizeof(SQL_DATE_STRUCT))
                 : p.fetch == Fetch::kTimestamp ? static_cast<SQLLEN>(sizeof(SQL_TIMESTAMP_STRUCT))
                                                : 8;
      b.values.resize(static_cast<std::size_t>(b.stride) * rows_per_fetch);
      b.lengths.resize(rows_per_fetch);
      if (!SQL_SUCCEEDED(SQLBindCol(s, static_cast<SQLUSMALLINT>(i + 1), p.c_type, b.values.data(), b.stride,
                                    b.lengths.data())))
        Fail(SQL_HANDLE_STMT, s, password_);
    }
    rows.status.resize(rows_per_fetch);
    if (!SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)) ||
        !SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows_per_fetch), 0)) ||
        !SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &rows.fetched, 0)) ||
        !SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, rows.status.data(), 0)))
      Fail(SQL_HANDLE_STMT, s, password_);
  }

  // Fetches every row into the builder. False when a bound value did not fit.
  bool FetchAll(SQLHSTMT s, const Layout& layout, RowArray& rows, RecordBlockBuilder& builder) {
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) != SQL_NO_DATA) {
      if (!SQL_SUCCEEDED(rc)) FailStatement(s);
      clock_->ThrowIfStopped(kSource);
      for (SQLULEN r = 0; r < rows.fetched; ++r) {
        if (rows.status[r] == SQL_ROW_ERROR) Fail(SQL_HANDLE_STMT, s, password_);
        if (rows.status[r] == SQL_ROW_NOROW) continue;
        for (std::size_t c = 0; c < layout.first_long; ++c)
          if (!AppendBound(builder, c, layout.plans[c], rows.bound[c], r)) return false;
        for (std::size_t c = layout.first_long; c < layout.plans.size(); ++c)
          AppendLong(builder, s, c, layout.plans[c]);
        builder.EndRow();
      }
    }
    return true;
  }

  void RequireNoMoreResults(SQLHSTMT s) {
    const SQLRETURN rc = SQLMoreResults(s);
    if (rc == SQL_NO_DATA) return;
    if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, s, password_);
    throw AutomationError(hresult::kStatementError, kSource,
                          "The list's text returns more than one result; only one SELECT is allowed.");
  }

  // Appends row `r` of a bound column. False when a text or binary value
  // did not fit its buffer.
  [[nodiscard]] bool AppendBound(RecordBlockBuilder& b, std::size_t c, const ColumnPlan& p, const Bound& bound,
                                 SQLULEN r) {
    const SQLLEN len = bound.lengths[r];
    if (len == SQL_NULL_DATA) {
      b.AppendNull(c);
      return true;
    }
    const unsigned char* v = bound.values.data() + static_cast<std::size_t>(bound.stride) * r;
    switch (p.fetch) {
      case Fetch::kText:
        // The buffer keeps one unit (narrow: one byte) for the terminator.
        if (p.c_type == SQL_C_CHAR) {
          if (len == SQL_NO_TOTAL || len > bound.stride - 1) return false;
          b.AppendBytes(c, std::string_view(reinterpret_cast<const char*>(v), static_cast<std::size_t>(len)));
          return true;
        }
        if (len == SQL_NO_TOTAL || len > bound.stride - static_cast<SQLLEN>(sizeof(SQLWCHAR))) return false;
        scratch_.clear();  // reused: no allocation per value
        AppendUtf8(scratch_, reinterpret_cast<const SQLWCHAR*>(v), static_cast<std::size_t>(len) / sizeof(SQLWCHAR));
        b.AppendBytes(c, scratch_);
        return true;
      case Fetch::kBinary:
        if (len == SQL_NO_TOTAL || len > bound.stride) return false;
        b.AppendBytes(c, std::string_view(reinterpret_cast<const char*>(v), static_cast<std::size_t>(len)));
        return true;
      default:
        AppendFixed(b, c, p.fetch, v);
        return true;
    }
  }

  // Appends a value of a fixed-size kind (integer, double, date, timestamp).
  static void AppendFixed(RecordBlockBuilder& b, std::size_t c, Fetch fetch, const unsigned char* v) {
    switch (fetch) {
      case Fetch::kInt: {
        std::int64_t x;
        std::memcpy(&x, v, 8);
        b.AppendInt64(c, x);
        return;
      }
      case Fetch::kDouble: {
        double x;
        std::memcpy(&x, v, 8);
        b.AppendDouble(c, x);
        return;
      }
      case Fetch::kDate: {
        SQL_DATE_STRUCT d;
        std::memcpy(&d, v, sizeof d);
        b.AppendInt64(c, MicrosOf(d));
        return;
      }
      case Fetch::kTimestamp: {
        SQL_TIMESTAMP_STRUCT t;
        std::memcpy(&t, v, sizeof t);
        b.AppendInt64(c, MicrosOf(t));
        return;
      }
      case Fetch::kText:
      case Fetch::kBinary:
        break;  // variable length: AppendBound and AppendLong
    }
  }

  // Reads column `c` of the current row with SQLGetData, piece by piece for
  // text and binary.
  void AppendLong(RecordBlockBuilder& b, SQLHSTMT s, std::size_t c, const ColumnPlan& p) {
    const auto col = static_cast<SQLUSMALLINT>(c + 1);
    SQLLEN len = 0;
    if (p.fetch == Fetch::kText || p.fetch == Fetch::kBinary) {
      const bool is_text = p.fetch == Fetch::kText;
      const bool narrow = p.c_type == SQL_C_CHAR;
      std::vector<unsigned char> piece(8192);
      std::u16string units;
      std::string bytes;
      bool null = false;
      // Each call returns the next piece; SQL_SUCCESS marks the last one and
      // SQL_NO_DATA a value already read in full.
      for (;;) {
        const SQLRETURN rc = SQLGetData(s, col, p.c_type, piece.data(), static_cast<SQLLEN>(piece.size()), &len);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, s, password_);
        if (len == SQL_NULL_DATA) {
          null = true;
          break;
        }
        // Text pieces end in a terminator (one byte narrow, one unit wide).
        const std::size_t room = !is_text ? piece.size() : narrow ? piece.size() - 1 : piece.size() - sizeof(SQLWCHAR);
        const std::size_t got =
            len == SQL_NO_TOTAL || static_cast<std::size_t>(len) > room ? room : static_cast<std::size_t>(len);
        if (is_text && !narrow)
          units.append(reinterpret_cast<const char16_t*>(piece.data()), got / sizeof(SQLWCHAR));
        else
          bytes.append(reinterpret_cast<const char*>(piece.data()), got);
        if (rc == SQL_SUCCESS) break;
      }
      if (null) {
        b.AppendNull(c);
      } else if (is_text && !narrow) {
        AppendUtf8(bytes, reinterpret_cast<const SQLWCHAR*>(units.data()), units.size());
        b.AppendBytes(c, bytes);
      } else {
        b.AppendBytes(c, bytes);
      }
      return;
    }
    unsigned char value[sizeof(SQL_TIMESTAMP_STRUCT) + 8] = {};
    const SQLRETURN rc = SQLGetData(s, col, p.c_type, value, sizeof value, &len);
    if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, s, password_);
    if (len == SQL_NULL_DATA)
      b.AppendNull(c);
    else
      AppendFixed(b, c, p.fetch, value);
  }

  std::string scratch_;  // UTF-8 of the value being appended
  EnvHandle env_;
  DbcHandle dbc_;
  bool transactions_;
  bool narrow_text_;  // text as SQL_C_CHAR (UTF-8), see DeliversUtf8Text
  std::string password_;
  QueryLimits limits_;
  std::optional<QueryClock> clock_;  // the running (or last) statement's
};

// The connection's driver library and DBMS, as SQLGetInfo reports them.
bool DriverDeliversUtf8(SQLHDBC dbc) {
  char driver[256] = {}, dbms[128] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_NAME, driver, sizeof driver, &len)) ||
      !SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &len)))
    return false;
  return ODBCDeliversUtf8Text(driver, dbms);
}

// Databases known to have a session-wide read-only switch get it, on top of
// the access mode (a hint many drivers ignore) and the rollback after every
// statement (which does not stop a writing statement from returning rows).
void MakeSessionReadOnly(SQLHDBC dbc, const std::string& password) {
  struct Switch {
    const char* dbms;
    const char16_t* statement;
  };
  static constexpr Switch kSwitches[] = {
      {"PostgreSQL", u"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"},
      {"SQLite", u"PRAGMA query_only = 1"},
      {"MySQL", u"SET SESSION TRANSACTION READ ONLY"},
      {"MariaDB", u"SET SESSION TRANSACTION READ ONLY"},
  };
  char name[128] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &len))) return;
  for (const Switch& sw : kSwitches) {
    if (std::strncmp(name, sw.dbms, std::strlen(sw.dbms)) != 0) continue;
    SQLHANDLE raw = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &raw))) Fail(SQL_HANDLE_DBC, dbc, password);
    StmtHandle stmt(raw);
    std::u16string text(sw.statement);
    if (!SQL_SUCCEEDED(SQLExecDirectW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size()))))
      Fail(SQL_HANDLE_STMT, stmt.get(), password);
    stmt.reset();
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT))) Fail(SQL_HANDLE_DBC, dbc, password);
    return;
  }
}

std::unique_ptr<DriverSession> Open(const ConnectionString& parsed, const QueryLimits& limits) {
  const std::string password = parsed.GetAny({"PWD", "Password"}).value_or("");
  SQLHANDLE raw = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &raw)))
    throw AutomationError(hresult::kFail, kSource, "Cannot start the ODBC driver manager.");
  EnvHandle env(raw);
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
    Fail(SQL_HANDLE_ENV, env.get(), password);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env.get(), &raw))) Fail(SQL_HANDLE_ENV, env.get(), password);
  DbcHandle dbc(raw);
  // Set before connecting, so the driver sees them at once. A driver that
  // cannot do read-only access still gets the rollback after every statement.
  SQLSetConnectAttr(dbc.get(), SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
  SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(15), 0);

  std::u16string text = Utf16(ODBCConnectText(parsed));
  const SQLRETURN rc = SQLDriverConnectW(dbc.get(), nullptr, W(text), static_cast<SQLSMALLINT>(text.size()), nullptr,
                                         0, nullptr, SQL_DRIVER_NOPROMPT);
  // The text held the password: clear it before anything else can see it.
  std::fill(text.begin(), text.end(), u'\0');
  if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_DBC, dbc.get(), password, "Cannot connect through the ODBC driver.");
  const bool transactions = SQL_SUCCEEDED(
      SQLSetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
  if (!transactions) {
    SQLDisconnect(dbc.get());
    throw AutomationError(hresult::kFail, kSource,
                          "The ODBC driver cannot turn auto-commit off; the provider reads only inside transactions it "
                          "can roll back.");
  }
  MakeSessionReadOnly(dbc.get(), password);
  const bool narrow_text = DriverDeliversUtf8(dbc.get());
  return std::make_unique<ODBCSession>(std::move(env), std::move(dbc), transactions, narrow_text, password, limits);
}

// True for one complete ODBC braced value, "{...}" with every inner '}'
// doubled, as the parser keeps them. Anything else (say a quoted value that
// merely starts and ends with braces) is braced anew.
bool WellBraced(std::string_view v) {
  if (v.size() < 2 || v.front() != '{' || v.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] != '}') continue;
    if (i + 2 >= v.size() || v[i + 1] != '}') return false;
    ++i;
  }
  return true;
}

}  // namespace

bool ODBCDeliversUtf8Text(std::string_view driver_name, std::string_view dbms_name) {
  // The SQLite 3 driver (sqlite3odbc) hands out SQLite's own UTF-8 bytes for
  // SQL_C_CHAR outside Windows (there it converts to the code page). Other
  // drivers may convert narrow text to the process's locale or a code page,
  // so they keep UTF-16, which every driver must deliver as it is.
  return IsDriverFile(driver_name, "sqlite3odbc") && dbms_name == "SQLite";
}

std::string ODBCConnectText(const ConnectionString& parsed) {
  std::string out;
  for (const auto& [key, value] : parsed.pairs()) {
    // Provider chose this driver; Command Timeout is the registry's.
    if (EqualsIgnoreCase(key, "Provider") || EqualsIgnoreCase(key, kQueryTimeoutKey)) continue;
    out += key;
    out += '=';
    const bool braced = WellBraced(value);
    const bool needs_braces = !braced && (value.find_first_of(";{}=") != std::string::npos ||
                                          (!value.empty() && (value.front() == ' ' || value.back() == ' ')));
    if (needs_braces) {
      out += '{';
      for (char c : value) {
        if (c == '}') out += '}';  // "}}" inside braces stands for one
        out += c;
      }
      out += '}';
    } else {
      out += value;
    }
    out += ';';
  }
  return out;
}

void RegisterODBCProvider(ProviderRegistry& registry) {
  registry.Register("ODBC", [](std::string_view, const ConnectionString& parsed, const QueryLimits& limits) {
    if (!parsed.Has("DSN") && !parsed.Has("Driver") && !parsed.Has("FileDSN"))
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "The connection string names no ODBC data source or driver (DSN=... or Driver=...).");
    return Open(parsed, limits);
  });
}

}  // namespace tarnwick
