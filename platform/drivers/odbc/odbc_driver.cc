#include "platform/drivers/odbc/odbc_driver.h"

#include <sql.h>
#include <odbcinst.h>
#include <sqlext.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/base/civil_date.h"
#include "platform/base/utf8.h"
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

// Writes the UTF-8 of `n` UTF-16 units at `to`, which has room for three
// bytes a unit (a pair of surrogates makes four); returns the bytes written.
// A lone surrogate becomes U+FFFD.
std::size_t EncodeUtf8(const SQLWCHAR* p, std::size_t n, char* to) {
  char* const start = to;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = p[i];
    if (cp < 0x80) {  // the common case, first
      *to++ = static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    if (cp < 0x800) {
      *to++ = static_cast<char>(0xC0 | cp >> 6);
      *to++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *to++ = static_cast<char>(0xE0 | cp >> 12);
      *to++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *to++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *to++ = static_cast<char>(0xF0 | cp >> 18);
      *to++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      *to++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *to++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return static_cast<std::size_t>(to - start);
}

void AppendUtf8(std::string& out, const SQLWCHAR* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + 3 * n);
  out.resize(at + EncodeUtf8(p, n, out.data() + at));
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

// How a driver's text is read.
enum class TextForm {
  kUtf16,  // SQL_C_WCHAR, converted to UTF-8: what every driver must deliver
  kUtf8,   // SQL_C_CHAR, which the driver delivers in UTF-8 (see ODBCDeliversUtf8Text)
  kBytes,  // SQL_C_BINARY: the database's own bytes, in a UTF-8 character set the session asked for
};

ColumnPlan PlanFor(SQLSMALLINT sql_type, SQLULEN size, TextForm form) {
  // Long or unsized columns are bound too, with a modest buffer: lookup
  // values are mostly short. A value that does not fit makes the statement
  // run again with such columns read piecewise (see ODBCSession::Query).
  auto text = [&](DataType t, SQLULEN chars) {
    if (chars == 0 || chars > kMaxBoundChars) chars = kOptimisticChars;
    const SQLSMALLINT c_type = form == TextForm::kUtf16 ? SQL_C_WCHAR : form == TextForm::kUtf8 ? SQL_C_CHAR : SQL_C_BINARY;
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
  ODBCSession(EnvHandle env, DbcHandle dbc, bool transactions, TextForm text_form, std::string password,
              QueryLimits limits)
      : env_(std::move(env)),
        dbc_(std::move(dbc)),
        transactions_(transactions),
        text_form_(text_form),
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
    // Long or unsized columns are first bound with a modest buffer; when a
    // value does not fit, the statement runs again with them read piecewise.
    if (auto block = Run(statement, false)) return *block;
    return *Run(statement, true);
  }

 private:
  // One run of the statement. Empty when a bound text or binary value did
  // not fit its buffer; never empty when `all_long`, since then no such
  // value is bound.
  std::optional<std::shared_ptr<const RecordBlock>> Run(std::string_view text, bool all_long) {
    const RunningStatement stmt(NewStatement(), limits_.interrupt);
    const SQLHSTMT s = stmt.handle.get();
    Execute(s, text);
    RecordBlockBuilder builder(block_limits(), block_storage());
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
  // A driver that takes UTF-8 gets the text as it is, through the narrow
  // call: the driver manager's conversion to narrow text is not UTF-8.
  void Execute(SQLHSTMT s, std::string_view statement) {
    const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(clock_->Left()).count());
    SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
    clock_->ThrowIfStopped(kSource);
    SQLRETURN rc;
    if (text_form_ == TextForm::kUtf8) {
      std::string text(statement);
      rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
    } else {
      std::u16string text = Utf16(statement);
      rc = SQLExecDirectW(s, W(text), static_cast<SQLINTEGER>(text.size()));
    }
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
      // An unsigned 64-bit integer past INT64_MAX has no int64: such a
      // column is kept as its decimal digits (adNumeric).
      if (sql_type == SQL_BIGINT) {
        SQLLEN is_unsigned = SQL_FALSE;
        if (SQL_SUCCEEDED(SQLColAttributeW(s, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_UNSIGNED, nullptr, 0, nullptr,
                                           &is_unsigned)) &&
            is_unsigned == SQL_TRUE) {
          sql_type = SQL_DECIMAL;
          size = 20;
        }
      }
      ColumnPlan plan = PlanFor(sql_type, size, text_form_);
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
        // The buffer keeps one unit (narrow: one byte; bytes: none) for the terminator.
        if (p.c_type != SQL_C_WCHAR) {
          if (len == SQL_NO_TOTAL || len > bound.stride - (p.c_type == SQL_C_CHAR ? 1 : 0)) return false;
          AppendUtf8Bytes(b, c, std::string_view(reinterpret_cast<const char*>(v), static_cast<std::size_t>(len)));
          return true;
        }
        if (len == SQL_NO_TOTAL || len > bound.stride - static_cast<SQLLEN>(sizeof(SQLWCHAR))) return false;
        {
          // Reused, and only ever grown: no allocation or clearing per value.
          const std::size_t units = static_cast<std::size_t>(len) / sizeof(SQLWCHAR);
          if (scratch_.size() < 3 * units) scratch_.resize(3 * units);
          const std::size_t n = EncodeUtf8(reinterpret_cast<const SQLWCHAR*>(v), units, scratch_.data());
          b.AppendBytes(c, std::string_view(scratch_.data(), n));
        }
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

  // Appends text that came as UTF-8 bytes; a sequence that is not
  // well-formed UTF-8 becomes U+FFFD, as a lone surrogate does on the
  // UTF-16 path, so a text column always holds UTF-8.
  static void AppendUtf8Bytes(RecordBlockBuilder& b, std::size_t c, std::string_view bytes) {
    if (IsWellFormedUtf8(bytes))
      b.AppendBytes(c, bytes);
    else
      b.AppendBytes(c, WellFormedUtf8(bytes));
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
      const bool wide = p.c_type == SQL_C_WCHAR;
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
        const std::size_t room = p.c_type == SQL_C_BINARY ? piece.size()
                                 : wide                   ? piece.size() - sizeof(SQLWCHAR)
                                                          : piece.size() - 1;
        const std::size_t got =
            len == SQL_NO_TOTAL || static_cast<std::size_t>(len) > room ? room : static_cast<std::size_t>(len);
        if (wide)
          units.append(reinterpret_cast<const char16_t*>(piece.data()), got / sizeof(SQLWCHAR));
        else
          bytes.append(reinterpret_cast<const char*>(piece.data()), got);
        if (rc == SQL_SUCCESS) break;
      }
      if (null) {
        b.AppendNull(c);
      } else if (wide) {
        AppendUtf8(bytes, reinterpret_cast<const SQLWCHAR*>(units.data()), units.size());
        b.AppendBytes(c, bytes);
      } else if (is_text) {
        AppendUtf8Bytes(b, c, bytes);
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
  TextForm text_form_;
  std::string password_;
  QueryLimits limits_;
  std::optional<QueryClock> clock_;  // the running (or last) statement's
};

// Whether psqlODBC's narrow text (SQL_C_CHAR) on this connection is the
// session's UTF-8 unchanged. A build or version of the driver may convert
// narrow text (to the process's character type, say), so that is not
// assumed but seen: a character of each longer UTF-8 length (two, three and
// four bytes) must come back as exactly its bytes. Any error (a database
// whose encoding has no such characters, say) is a no. The probe's
// transaction is rolled back.
bool NarrowTextIsUtf8(SQLHDBC dbc) {
  static constexpr char16_t kProbe[] = u"SELECT chr(233) || chr(20013) || chr(128512)";  // U+00E9 U+4E2D U+1F600
  static constexpr std::string_view kWant = "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  SQLHANDLE raw = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &raw))) return false;
  StmtHandle stmt(raw);
  std::u16string text(kProbe);
  char got[64] = {};
  SQLLEN len = 0;
  const bool same = SQL_SUCCEEDED(SQLExecDirectW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size()))) &&
                    SQL_SUCCEEDED(SQLFetch(stmt.get())) &&
                    SQL_SUCCEEDED(SQLGetData(stmt.get(), 1, SQL_C_CHAR, got, sizeof got, &len)) &&
                    len == static_cast<SQLLEN>(kWant.size()) && std::string_view(got, kWant.size()) == kWant;
  stmt.reset();
  SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  return same;
}

// How the connection's text is read, from its driver library and DBMS as
// SQLGetInfo reports them, and for psqlODBC what its narrow text shows
// (NarrowTextIsUtf8): UTF-8 read as it is saves the driver's conversion to
// UTF-16 and ours back. MariaDB Connector/ODBC splits a character that
// straddles two pieces of a long value read as UTF-16 and fails ("Ansi to
// Unicode conversion error") or drops text; its results are read as their
// bytes, in the utf8mb4 the session asks for (PrepareSession).
TextForm TextFormOf(SQLHDBC dbc) {
  char driver[256] = {}, dbms[128] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_NAME, driver, sizeof driver, &len)) ||
      !SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &len)))
    return TextForm::kUtf16;
  if (ODBCDeliversUtf8Text(driver, dbms)) return TextForm::kUtf8;
  if (IsDriverFile(driver, "psqlodbcw") && std::strncmp(dbms, "PostgreSQL", 10) == 0 && NarrowTextIsUtf8(dbc))
    return TextForm::kUtf8;
  if (IsDriverFile(driver, "maodbc") && (std::strncmp(dbms, "MariaDB", 7) == 0 || std::strncmp(dbms, "MySQL", 5) == 0))
    return TextForm::kBytes;
  return TextForm::kUtf16;
}

// Databases known to have a session-wide read-only switch get it, on top of
// the access mode (a hint many drivers ignore) and the rollback after every
// statement (which does not stop a writing statement from returning rows).
// Databases with a session time zone get UTC, so that a timestamp with a
// zone arrives as the UTC time the block holds (the drivers hand over the
// wall-clock fields and drop the offset).
void PrepareSession(SQLHDBC dbc, const std::string& password) {
  struct SetUp {
    const char* dbms;
    std::initializer_list<const char16_t*> statements;
  };
  static const SetUp kSetUps[] = {
      {"PostgreSQL", {u"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", u"SET TIME ZONE 'UTC'"}},
      {"SQLite", {u"PRAGMA query_only = 1"}},
      {"MySQL", {u"SET SESSION TRANSACTION READ ONLY", u"SET time_zone = '+00:00'",
                 u"SET character_set_results = utf8mb4"}},
      {"MariaDB", {u"SET SESSION TRANSACTION READ ONLY", u"SET time_zone = '+00:00'",
                   u"SET character_set_results = utf8mb4"}},
  };
  char name[128] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &len))) return;
  for (const SetUp& setup : kSetUps) {
    if (std::strncmp(name, setup.dbms, std::strlen(setup.dbms)) != 0) continue;
    for (const char16_t* statement : setup.statements) {
      SQLHANDLE raw = SQL_NULL_HANDLE;
      if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &raw))) Fail(SQL_HANDLE_DBC, dbc, password);
      StmtHandle stmt(raw);
      std::u16string text(statement);
      if (!SQL_SUCCEEDED(SQLExecDirectW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size()))))
        Fail(SQL_HANDLE_STMT, stmt.get(), password);
    }
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT))) Fail(SQL_HANDLE_DBC, dbc, password);
    return;
  }
}

// Keys a connection string may not hold. The driver manager's own:
// FileDSN reads, and SaveFile writes, a file the string names; the trace
// keys write a trace file of its choice. The SQLite driver's LoadExt loads
// a native library into the process.
constexpr std::string_view kRefusedKeys[] = {"FileDSN", "SaveFile", "Trace", "TraceFile", "TraceDll", "LoadExt"};

void RequireAllowedKeys(const ConnectionString& parsed) {
  for (const auto& [key, value] : parsed.pairs())
    for (const std::string_view refused : kRefusedKeys)
      if (EqualsIgnoreCase(key, refused))
        throw AutomationError(hresult::kInvalidArg, kSource,
                              "The connection string may not use the key " + std::string(refused) +
                                  "; name a data source (DSN=) or a registered driver (Driver=).");
}

// A value as the driver manager reads it: without its ODBC braces.
std::string Unbraced(std::string_view v) {
  if (v.size() < 2 || v.front() != '{' || v.back() != '}') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    out += v[i];
    if (v[i] == '}' && i + 2 < v.size() && v[i + 1] == '}') ++i;
  }
  return out;
}

// The library of the driver registered (odbcinst.ini) under `name`: empty
// when its entry names none; nullopt when no driver has that name.
std::optional<std::string> RegisteredDriverFile(SQLHENV env, std::string_view name) {
  SQLCHAR description[256], attributes[4096];
  SQLSMALLINT description_len = 0, attributes_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDrivers(env, direction, description, sizeof description, &description_len, attributes,
                                  sizeof attributes, &attributes_len))) {
    direction = SQL_FETCH_NEXT;
    if (!EqualsIgnoreCase(reinterpret_cast<const char*>(description), name)) continue;
    // Attributes: "Key=Value" texts, each ending in a NUL.
    const auto* p = reinterpret_cast<const char*>(attributes);
    const std::size_t n = std::min<std::size_t>(std::max<SQLSMALLINT>(attributes_len, 0), sizeof attributes);
    for (std::size_t at = 0; at < n;) {
      const std::string_view pair(p + at, strnlen(p + at, n - at));
      if (pair.size() > 7 && EqualsIgnoreCase(pair.substr(0, 7), "Driver=")) return std::string(pair.substr(7));
      at += pair.size() + 1;
    }
    return std::string();
  }
  return std::nullopt;
}

// The name of the driver the data source `dsn` uses, as odbc.ini gives it.
std::optional<std::string> DataSourceDriver(SQLHENV env, std::string_view dsn) {
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1], driver[256];
  SQLSMALLINT name_len = 0, driver_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDataSources(env, direction, name, sizeof name, &name_len, driver, sizeof driver, &driver_len))) {
    direction = SQL_FETCH_NEXT;
    if (EqualsIgnoreCase(reinterpret_cast<const char*>(name), dsn)) return std::string(reinterpret_cast<const char*>(driver));
  }
  return std::nullopt;
}

// The database file a connection to the SQLite driver opens: the string's
// Database=, or else the one its data source names in odbc.ini.
std::string SQLiteDatabaseOf(const ConnectionString& parsed) {
  if (const auto database = parsed.Get("Database")) return Unbraced(*database);
  const auto dsn = parsed.Get("DSN");
  if (!dsn) return {};
  char path[4096] = {};
  const std::string name = Unbraced(*dsn);
  SQLGetPrivateProfileString(name.c_str(), "Database", "", path, sizeof path, "odbc.ini");
  return path;
}

// The library that will serve the connection: the registered driver that
// Driver= names (never a path), or the DSN's driver. Empty when unknown
// (a DSN the driver manager will report as missing).
std::string DriverFileFor(SQLHENV env, const ConnectionString& parsed) {
  if (const auto driver = parsed.Get("Driver")) {
    const std::string name = Unbraced(*driver);
    if (name.find('/') != std::string::npos)
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "Driver= must name a driver registered with the driver manager (odbcinst -q -d), not a "
                            "file.");
    const auto file = RegisteredDriverFile(env, name);
    if (!file)
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "Driver= names no driver registered with the driver manager (odbcinst -q -d lists them).");
    return *file;
  }
  // odbc.ini, the administrator's, may name the library itself.
  if (const auto dsn = parsed.Get("DSN"))
    if (const auto driver = DataSourceDriver(env, Unbraced(*dsn)))
      return driver->find('/') != std::string::npos ? *driver : RegisteredDriverFile(env, *driver).value_or("");
  return {};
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

  // The SQLite driver creates a missing database file unless told not to;
  // a missing file is refused here first, with an error that says so.
  std::string connect;
  const std::string driver_file = DriverFileFor(env.get(), parsed);
  const bool sqlite_driver = IsDriverFile(driver_file, "sqlite3odbc");
  if (sqlite_driver) {
    if (const std::string database = SQLiteDatabaseOf(parsed); !database.empty()) {
      struct stat st;
      if (::stat(database.c_str(), &st) != 0)
        throw AutomationError(hresult::kFail, kSource,
                              "Cannot open the database: the file does not exist, and ODBC connections only read "
                              "(they create no database).");
    }
    // BigInt=1: an INTEGER column is described as the 64-bit integer
    // SQLite keeps in it.
    connect = ODBCConnectText(parsed, {"NoCreat", "BigInt"}) + "NoCreat=1;BigInt=1;";
  } else if (IsDriverFile(driver_file, "psqlodbcw") || IsDriverFile(driver_file, "psqlodbca")) {
    // A Boolean as a Boolean, not as the text '1' or '0'.
    connect = ODBCConnectText(parsed, {"BoolsAsChar"}) + "BoolsAsChar=0;";
  } else {
    connect = ODBCConnectText(parsed);
  }
  // The SQLite driver takes UTF-8 (a database path among it) through the
  // narrow call as it is; the driver manager would narrow UTF-16 for it in
  // a form of its own, not UTF-8.
  SQLRETURN rc;
  if (sqlite_driver) {
    rc = SQLDriverConnect(dbc.get(), nullptr, reinterpret_cast<SQLCHAR*>(connect.data()),
                          static_cast<SQLSMALLINT>(connect.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  } else {
    std::u16string text = Utf16(connect);
    rc = SQLDriverConnectW(dbc.get(), nullptr, W(text), static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                           SQL_DRIVER_NOPROMPT);
    std::fill(text.begin(), text.end(), u'\0');
  }
  // The text held the password: clear it before anything else can see it.
  std::fill(connect.begin(), connect.end(), '\0');
  if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_DBC, dbc.get(), password, "Cannot connect through the ODBC driver.");
  const bool transactions = SQL_SUCCEEDED(
      SQLSetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
  if (!transactions) {
    SQLDisconnect(dbc.get());
    throw AutomationError(hresult::kFail, kSource,
                          "The ODBC driver cannot turn auto-commit off; the provider reads only inside transactions it "
                          "can roll back.");
  }
  PrepareSession(dbc.get(), password);
  return std::make_unique<ODBCSession>(std::move(env), std::move(dbc), transactions, TextFormOf(dbc.get()), password,
                                       limits);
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
  // so they keep UTF-16, which every driver must deliver as it is, unless a
  // probe of the connection shows otherwise (NarrowTextIsUtf8).
  return IsDriverFile(driver_name, "sqlite3odbc") && dbms_name == "SQLite";
}

std::string ODBCConnectText(const ConnectionString& parsed, std::initializer_list<std::string_view> omit) {
  std::string out;
  for (const auto& [key, value] : parsed.pairs()) {
    // Provider chose this driver; Command Timeout and Share Results are the
    // data-access layer's.
    if (EqualsIgnoreCase(key, "Provider") || EqualsIgnoreCase(key, kQueryTimeoutKey) ||
        EqualsIgnoreCase(key, kShareResultsKey))
      continue;
    const std::string_view name = key;  // clang 14 cannot capture a structured binding
    if (std::any_of(omit.begin(), omit.end(), [name](std::string_view k) { return EqualsIgnoreCase(name, k); }))
      continue;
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
    RequireAllowedKeys(parsed);
    if (!parsed.Has("DSN") && !parsed.Has("Driver"))
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "The connection string names no ODBC data source or driver (DSN=... or Driver=...).");
    return Open(parsed, limits);
  });
}

}  // namespace tarnwick
