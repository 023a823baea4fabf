#include "platform/drivers/postgresql/postgresql_driver.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "platform/base/automation_error.h"
#include "platform/base/civil_date.h"
#include "platform/drivers/common/driver_text.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick {
namespace {

constexpr const char* kSource = source::kPostgreSQL;

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct OptionsFreer {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
struct MemFreer {
  void operator()(char* p) const { PQfreemem(p); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;
using OptionsHandle = std::unique_ptr<PQconninfoOption, OptionsFreer>;

// Type OIDs of the built-in types the provider decodes itself (pg_type.dat).
enum Oid32 : Oid {
  kBoolOid = 16,
  kByteaOid = 17,
  kNameOid = 19,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kTextOid = 25,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestampTzOid = 1184,
  kNumericOid = 1700,
  kUuidOid = 2950,
};

// PostgreSQL counts dates and timestamps from 2000-01-01; blocks from 1970.
constexpr std::int64_t kEpochShiftDays = 10957;
constexpr std::int64_t kEpochShiftMicros = kEpochShiftDays * kMicrosPerDay;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Where a finite date or timestamp lies past what 64-bit microseconds since
// 1970 reach (PostgreSQL dates go to 5874897 AD): one short of the ends
// that stand for 'infinity' and '-infinity', so the two stay apart.
constexpr std::int64_t kPastLatest = std::numeric_limits<std::int64_t>::max() - 1;
constexpr std::int64_t kPastEarliest = std::numeric_limits<std::int64_t>::min() + 1;
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

[[noreturn]] void FailResult(const PGresult* r, PGconn* conn, const std::string& password) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = primary ? primary : TrimEnd(PQerrorMessage(conn));
  if (message.empty()) message = "The server reported a failure without a message.";
  if (state) message += std::string(" (SQLSTATE ") + state + ")";
  throw DriverError(state ? NumberForSqlState(state, message) : hresult::kFail, kSource, Scrub(message, password));
}

// --- Connection parameters ------------------------------------------------

struct KeyMapping {
  const char* keyword;                         // libpq's name
  std::initializer_list<std::string_view> ado;  // what connection strings say
};

const KeyMapping kKeys[] = {
    {"host", {"Host", "Server", "Address", "hostaddr"}},
    {"port", {"Port"}},
    {"dbname", {"Database", "Initial Catalog", "dbname"}},
    {"user", {"User ID", "UID", "User", "Username", "User Name"}},
    {"password", {"Password", "PWD"}},
    {"sslmode", {"SSL Mode", "SslMode"}},
    {"connect_timeout", {"Timeout", "Connect Timeout", "Connection Timeout"}},
    {"application_name", {"Application Name"}},
};
// Keys an ADO connection string may carry that mean nothing to libpq
// (Command Timeout and Share Results are the data-access layer's:
// query_limits.h, driver.h).
constexpr std::string_view kIgnoredKeys[] = {"Provider", "Persist Security Info", kQueryTimeoutKey, kShareResultsKey};

// Keywords the provider sets itself, whatever a URI says.
constexpr std::string_view kOwnKeywords[] = {"client_encoding", "fallback_application_name", "keepalives",
                                             "keepalives_idle", "keepalives_interval", "keepalives_count",
                                             "tcp_user_timeout"};

constexpr int kDefaultConnectSeconds = 15;

void AddOwnParams(std::vector<std::pair<std::string, std::string>>& params) {
  bool has_timeout = false;
  for (auto& [k, v] : params) {
    if (k != "connect_timeout") continue;
    has_timeout = true;
    // libpq reads 0 as "wait for ever"; a connection is never allowed that.
    if (v == "0") v = std::to_string(kDefaultConnectSeconds);
  }
  // An unreachable host should fail in bounded time, not after the TCP default.
  if (!has_timeout) params.emplace_back("connect_timeout", std::to_string(kDefaultConnectSeconds));
  params.emplace_back("client_encoding", "UTF8");
  params.emplace_back("fallback_application_name", "tarnwick");
  // A server that stops answering (a dead host, a broken route) is noticed
  // by TCP within seconds instead of the system's hours.
  params.emplace_back("keepalives", "1");
  params.emplace_back("keepalives_idle", "5");
  params.emplace_back("keepalives_interval", "2");
  params.emplace_back("keepalives_count", "3");
  params.emplace_back("tcp_user_timeout", "15000");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PostgreSQLConnectParams(std::string_view uri,
                                                                         const ConnectionString& parsed) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!uri.empty()) {
    // libpq parses the URI (percent-decoding, multiple hosts, query
    // options); the result goes back to it as separate keywords. The parse
    // error may quote parts of the URI, password included, so it is not
    // passed on.
    char* err_raw = nullptr;
    OptionsHandle options(PQconninfoParse(std::string(uri).c_str(), &err_raw));
    std::unique_ptr<char, MemFreer> err(err_raw);
    if (!options)
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "The PostgreSQL URI is malformed or names an unknown parameter.");
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
      if (!o->val) continue;
      bool own = false;
      for (std::string_view k : kOwnKeywords) own = own || k == o->keyword;
      if (!own) params.emplace_back(o->keyword, o->val);
    }
  } else {
    for (const auto& [key, value] : parsed.pairs()) {
      const KeyMapping* hit = nullptr;
      for (const KeyMapping& m : kKeys)
        for (std::string_view a : m.ado)
          if (EqualsIgnoreCase(key, a)) hit = &m;
      if (!hit) {
        bool ignored = false;
        for (std::string_view k : kIgnoredKeys) ignored = ignored || EqualsIgnoreCase(key, k);
        if (ignored) continue;
        // The key, not its value, is named: values may be secrets. A key
        // after the password may itself be part of the password.
        if (parsed.FollowsPassword(key))
          throw AutomationError(hresult::kInvalidArg, kSource,
                                "The connection string holds a key the PostgreSQL provider does not know after the "
                                "password (quote a password that holds ';' or '=').");
        throw AutomationError(hresult::kInvalidArg, kSource,
                              "The connection string holds a key the PostgreSQL provider does not know: \"" +
                                  key.substr(0, 64) + "\".");
      }
      bool replaced = false;
      for (auto& [k, v] : params)
        if (k == hit->keyword) v = value, replaced = true;
      if (!replaced) params.emplace_back(hit->keyword, value);
    }
  }
  AddOwnParams(params);
  return params;
}

namespace {

// --- Decoding ---------------------------------------------------------------

std::uint16_t Be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t Be64(const unsigned char* p) { return std::uint64_t{Be32(p)} << 32 | Be32(p + 4); }

[[noreturn]] void BadValue(const char* type) {
  throw AutomationError(hresult::kFail, kSource, std::string("The server sent a malformed ") + type + " value.");
}

// Microseconds since 2000 to microseconds since 1970; the infinities stay
// at the ends of the range.
std::int64_t ShiftMicros(std::int64_t pg) {
  if (pg == kInt64Max || pg == kInt64Min) return pg;
  std::int64_t out;
  if (__builtin_add_overflow(pg, kEpochShiftMicros, &out) || out == kInt64Max || out == kInt64Min)
    return pg > 0 ? kPastLatest : kPastEarliest;
  return out;
}

// Days since 1970 to microseconds since 1970, saturating: PostgreSQL dates
// reach further than 64-bit microseconds do.
std::int64_t DaysToMicros(std::int64_t days) {
  std::int64_t out;
  if (__builtin_mul_overflow(days, kMicrosPerDay, &out)) return days > 0 ? kPastLatest : kPastEarliest;
  return out;
}

std::int64_t ShiftDays(std::int32_t pg_days) {
  if (pg_days == std::numeric_limits<std::int32_t>::max()) return kInt64Max;  // 'infinity'
  if (pg_days == std::numeric_limits<std::int32_t>::min()) return kInt64Min;  // '-infinity'
  return DaysToMicros(std::int64_t{pg_days} + kEpochShiftDays);
}

// The binary form of numeric (base-10000 digits) as its decimal text.
std::string NumericText(const unsigned char* p, int len) {
  if (len < 8) BadValue("numeric");
  const int ndigits = static_cast<std::int16_t>(Be16(p));
  const int weight = static_cast<std::int16_t>(Be16(p + 2));
  const std::uint16_t sign = Be16(p + 4);
  const int dscale = static_cast<std::int16_t>(Be16(p + 6));
  if (ndigits < 0 || dscale < 0 || len != 8 + 2 * ndigits) BadValue("numeric");
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  if (sign != 0 && sign != 0x4000) BadValue("numeric");
  auto digit = [&](int i) -> int {
    if (i < 0 || i >= ndigits) return 0;
    const int d = Be16(p + 8 + 2 * i);
    if (d > 9999) BadValue("numeric");
    return d;
  };
  std::string out;
  if (sign == 0x4000) out += '-';
  if (weight < 0) {
    out += '0';
  } else {
    for (int i = 0; i <= weight; ++i) {
      const std::string d = std::to_string(digit(i));
      if (i > 0) out.append(4 - d.size(), '0');
      out += d;
    }
  }
  if (dscale > 0) {
    out += '.';
    std::string frac;
    for (int i = weight + 1; static_cast<int>(frac.size()) < dscale; ++i) {
      const std::string d = std::to_string(digit(i));
      frac.append(4 - d.size(), '0');
      frac += d;
    }
    frac.resize(dscale);
    out += frac;
  }
  return out;
}

std::string UuidText(const unsigned char* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Reads `n` decimal digits at `s[i]`.
bool Digits(std::string_view s, std::size_t& i, std::size_t n, std::int64_t& out) {
  out = 0;
  for (std::size_t k = 0; k < n; ++k, ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The ISO text of a date or timestamp ("2024-05-06", "2024-05-06
// 07:08:09.123456+02", "... BC", "infinity") as microseconds since 1970 UTC.
std::int64_t DateTimeFromText(std::string_view s) {
  if (s == "infinity") return kInt64Max;
  if (s == "-infinity") return kInt64Min;
  std::size_t i = 0;
  std::int64_t year = 0, month = 0, day = 0;
  std::size_t year_digits = 0;
  while (year_digits < s.size() && s[year_digits] >= '0' && s[year_digits] <= '9') ++year_digits;
  if (year_digits < 4 || !Digits(s, i, year_digits, year) || i >= s.size() || s[i++] != '-' ||
      !Digits(s, i, 2, month) || i >= s.size() || s[i++] != '-' || !Digits(s, i, 2, day) || month < 1 ||
      month > 12 || day < 1 || day > 31)
    BadValue("date");
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == ' ' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    std::int64_t hh = 0, mm = 0, ss = 0;
    if (!Digits(s, i, 2, hh) || i >= s.size() || s[i++] != ':' || !Digits(s, i, 2, mm) || i >= s.size() ||
        s[i++] != ':' || !Digits(s, i, 2, ss))
      BadValue("timestamp");
    micros = ((hh * 60 + mm) * 60 + ss) * 1'000'000;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::int64_t scale = 100'000;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) micros += (s[i] - '0') * scale;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      const int sign = s[i++] == '-' ? -1 : 1;
      std::int64_t oh = 0, om = 0, os = 0;
      if (!Digits(s, i, 2, oh)) BadValue("timestamp");
      if (i < s.size() && s[i] == ':') ++i, Digits(s, i, 2, om);
      if (i < s.size() && s[i] == ':') ++i, Digits(s, i, 2, os);
      micros -= sign * ((oh * 60 + om) * 60 + os) * 1'000'000;
    }
  }
  if (s.substr(i) == " BC") {
    year = 1 - year;
  } else if (i != s.size()) {
    BadValue("timestamp");
  }
  std::int64_t out;
  if (__builtin_add_overflow(DaysToMicros(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))),
                             micros, &out) ||
      out == kInt64Max || out == kInt64Min)
    return year > 0 ? kPastLatest : kPastEarliest;
  return out;
}

std::string ByteaFromHexText(std::string_view s) {
  if (!s.starts_with("\\x") || s.size() % 2) BadValue("bytea");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    BadValue("bytea");
  };
  std::string out;
  out.reserve(s.size() / 2 - 1);
  for (std::size_t i = 2; i < s.size(); i += 2) out += static_cast<char>(nibble(s[i]) << 4 | nibble(s[i + 1]));
  return out;
}

// The field type a column of type `oid` gets; kEmpty for types read as text.
DataType TypeOf(Oid oid) {
  switch (oid) {
    case kBoolOid: return DataType::kBoolean;
    case kByteaOid: return DataType::kLongVarBinary;
    case kInt2Oid: return DataType::kSmallInt;
    case kInt4Oid: return DataType::kInteger;
    case kInt8Oid: return DataType::kBigInt;
    case kFloat4Oid: return DataType::kSingle;
    case kFloat8Oid: return DataType::kDouble;
    case kNumericOid: return DataType::kNumeric;
    case kBpcharOid: return DataType::kWChar;
    case kTextOid:
    case kVarcharOid:
    case kNameOid: return DataType::kVarWChar;
    case kDateOid: return DataType::kDBDate;
    case kTimestampOid:
    case kTimestampTzOid: return DataType::kDBTimeStamp;
    case kUuidOid: return DataType::kGuid;
    default: return DataType::kEmpty;
  }
}

// Declared width from the type modifier: characters for (var)char, digits
// for numeric.
std::uint32_t DefinedSize(Oid oid, int typmod) {
  if (typmod < 4) return 0;
  if (oid == kBpcharOid || oid == kVarcharOid) return static_cast<std::uint32_t>(typmod - 4);
  if (oid == kNumericOid) return static_cast<std::uint32_t>((typmod - 4) >> 16);
  return 0;
}

void AppendBinary(RecordBlockBuilder& b, std::size_t col, Oid oid, const unsigned char* p, int len) {
  auto need = [&](int n, const char* what) {
    if (len != n) BadValue(what);
  };
  switch (oid) {
    case kBoolOid: need(1, "boolean"); b.AppendInt64(col, p[0] != 0); return;
    case kInt2Oid: need(2, "smallint"); b.AppendInt64(col, static_cast<std::int16_t>(Be16(p))); return;
    case kInt4Oid: need(4, "integer"); b.AppendInt64(col, static_cast<std::int32_t>(Be32(p))); return;
    case kInt8Oid: need(8, "bigint"); b.AppendInt64(col, static_cast<std::int64_t>(Be64(p))); return;
    case kFloat4Oid: {
      need(4, "real");
      const std::uint32_t bits = Be32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      b.AppendDouble(col, f);
      return;
    }
    case kFloat8Oid: {
      need(8, "double precision");
      const std::uint64_t bits = Be64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      b.AppendDouble(col, d);
      return;
    }
    case kNumericOid: b.AppendBytes(col, NumericText(p, len)); return;
    case kDateOid: need(4, "date"); b.AppendInt64(col, ShiftDays(static_cast<std::int32_t>(Be32(p)))); return;
    case kTimestampOid:
    case kTimestampTzOid:
      need(8, "timestamp");
      b.AppendInt64(col, ShiftMicros(static_cast<std::int64_t>(Be64(p))));
      return;
    case kUuidOid: need(16, "uuid"); b.AppendBytes(col, UuidText(p)); return;
    default:  // text, varchar, bpchar, name, bytea: the bytes themselves
      b.AppendBytes(col, std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len)));
      return;
  }
}

void AppendText(RecordBlockBuilder& b, std::size_t col, Oid oid, const char* p, int len) {
  const std::string_view s(p, static_cast<std::size_t>(len));
  auto integer = [&] {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (errno || end != p + len) BadValue("integer");
    return v;
  };
  switch (oid) {
    case kBoolOid: b.AppendInt64(col, s == "t"); return;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: b.AppendInt64(col, integer()); return;
    case kFloat4Oid:
    case kFloat8Oid: {
      char* end = nullptr;
      const double d = std::strtod(p, &end);
      if (end != p + len) BadValue("floating-point");
      b.AppendDouble(col, d);
      return;
    }
    case kDateOid:
    case kTimestampOid:
    case kTimestampTzOid: b.AppendInt64(col, DateTimeFromText(s)); return;
    case kByteaOid: b.AppendBytes(col, ByteaFromHexText(s)); return;
    default: b.AppendBytes(col, s); return;  // numeric, uuid, text and every other type
  }
}

// --- Bounded waits ---------------------------------------------------------

// The longest single wait on the socket: an interrupt or a stop of all
// queries is seen within it even when nothing arrives.
constexpr int kSliceMs = 100;
// How long past the server's statement_timeout the provider waits itself:
// a live server cancels first and says so; a silent one is given up on.
constexpr std::chrono::milliseconds kServerGrace{2000};

// Waits until the socket is ready for `events` or the clock stops it.
QueryClock::Stop WaitSocket(int fd, short events, const QueryClock& clock) {
  for (;;) {
    if (const QueryClock::Stop why = clock.Check(); why != QueryClock::Stop::kNone) return why;
    if (fd < 0) return QueryClock::Stop::kNone;  // libpq will report the failure itself
    pollfd p{fd, events, 0};
    const int ms = static_cast<int>(std::min<std::int64_t>(clock.Left().count(), kSliceMs));
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return QueryClock::Stop::kNone;
    if (r < 0 && errno != EINTR) return QueryClock::Stop::kNone;  // PQconsumeInput reports it
  }
}

class PostgreSQLSession final : public DriverSession {
 public:
  PostgreSQLSession(ConnHandle conn, std::string password, QueryLimits limits)
      : conn_(std::move(conn)), password_(std::move(password)), limits_(std::move(limits)) {
    // Shutting the socket down wakes the wait at once, from any thread; the
    // server, checking its client (client_connection_check_interval), then
    // cancels the statement itself. The kick is cleared before PQfinish
    // closes the descriptor.
    limits_.interrupt->SetKick([fd = PQsocket(conn_.get())] {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    });
  }
  ~PostgreSQLSession() override { limits_.interrupt->SetKick(nullptr); }
  PostgreSQLSession(const PostgreSQLSession&) = delete;
  PostgreSQLSession& operator=(const PostgreSQLSession&) = delete;

  std::shared_ptr<const RecordBlock> Query(std::string_view statement) override {
    if (statement.find('\0') != std::string_view::npos)
      throw AutomationError(hresult::kStatementError, kSource, "The list's text holds a NUL character.");
    const std::string text(statement);
    const QueryClock clock(limits_, kServerGrace);

    // One snapshot for the whole transaction, so that a change token read
    // in it (QueryWithToken) is the snapshot the rows come from.
    Run("BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY", clock);
    // Whatever happens below, the transaction ends in a rollback: nothing a
    // statement did (even SET) outlives it. A connection given up on is not
    // waited on again.
    struct Rollback {
      PostgreSQLSession* session;
      ~Rollback() {
        if (session->abandoned_) return;
        try {
          session->Run("ROLLBACK", QueryClock(session->limits_, kServerGrace));
        } catch (...) {
          // The connection is unusable; abandoned_ says so to later queries.
        }
      }
    } rollback{this};
    if (token_) *token_ = SnapshotText(clock);

    // The unnamed prepared statement: the extended protocol refuses more than
    // one statement, and describing it first tells the column types before
    // any row is read.
    Check(Await(PQsendPrepare(conn_.get(), "", text.c_str(), 0, nullptr), clock), PGRES_COMMAND_OK);
    ResultHandle desc = Check(Await(PQsendDescribePrepared(conn_.get(), ""), clock), PGRES_COMMAND_OK);
    const int ncols = PQnfields(desc.get());
    if (ncols == 0)
      throw AutomationError(hresult::kStatementError, kSource,
                            "The list's text returns no rows; only statements that read are allowed.");

    // Binary results when the provider knows every column's binary form;
    // text results (which the server renders for every type) otherwise.
    bool all_known = true;
    RecordBlockBuilder builder(block_limits(), block_storage());
    std::vector<Oid> oids(ncols);
    for (int i = 0; i < ncols; ++i) {
      oids[i] = PQftype(desc.get(), i);
      DataType type = TypeOf(oids[i]);
      if (type == DataType::kEmpty) {
        all_known = false;
        type = DataType::kVarWChar;
      }
      builder.AddColumn(PQfname(desc.get(), i), type, DefinedSize(oids[i], PQfmod(desc.get(), i)), true);
    }
    const int format = all_known ? 1 : 0;
    const auto append_rows = [&](const PGresult* res) {
      const int nrows = PQntuples(res);
      for (int r = 0; r < nrows; ++r) {
        for (int c = 0; c < ncols; ++c) {
          if (PQgetisnull(res, r, c)) {
            builder.AppendNull(c);
            continue;
          }
          const char* v = PQgetvalue(res, r, c);
          const int len = PQgetlength(res, r, c);
          if (format == 1)
            AppendBinary(builder, c, oids[c], reinterpret_cast<const unsigned char*>(v), len);
          else
            AppendText(builder, c, oids[c], v, len);
        }
        builder.EndRow();
      }
    };
    const int sent = PQsendQueryPrepared(conn_.get(), "", 0, nullptr, nullptr, nullptr, format);
    // Row by row into the builder as they arrive, so that libpq never holds
    // the whole result beside the builder's copy (and a list past the row or
    // byte limit fails without being read whole into memory first). Should
    // libpq refuse the mode, the rows come in the one final result instead.
    if (sent) PQsetSingleRowMode(conn_.get());
    ResultHandle res = Check(Await(sent, clock, append_rows), PGRES_TUPLES_OK);
    append_rows(res.get());  // no rows in single-row mode
    res.reset();
    return builder.Finish(block_storage());
  }

  // An idle session hears nothing from its server but notices; a server
  // that ended it has sent its last error and closed the socket, which
  // libpq turns into CONNECTION_BAD once it reads them.
  bool StillConnected() override {
    PGconn* conn = conn_.get();
    if (PQstatus(conn) != CONNECTION_OK) return false;
    pollfd pending{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
    if (::poll(&pending, 1, 0) <= 0) return true;
    return PQconsumeInput(conn) == 1 && PQstatus(conn) == CONNECTION_OK;
  }

  // "pg/" and the text of pg_current_snapshot(): which transactions had
  // completed and which were running when it was taken. Any transaction
  // that writes takes a transaction number, and its end moves the
  // snapshot's upper bound or takes it out of the running list, so two
  // equal texts (from any two sessions of the cluster) mean that nothing
  // was committed between them. Needs no privilege; PostgreSQL 13 on.
  std::optional<std::string> ChangeToken() override {
    if (PQserverVersion(conn_.get()) < 130000) return std::nullopt;
    return SnapshotText(QueryClock(limits_, kServerGrace));
  }

  // The token is read first in the query's own transaction, which is
  // REPEATABLE READ: the rows come from the snapshot the token names.
  std::shared_ptr<const RecordBlock> QueryWithToken(std::string_view statement,
                                                    std::optional<std::string>& token) override {
    token.reset();
    if (PQserverVersion(conn_.get()) < 130000) return Query(statement);
    struct Reset {
      std::optional<std::string>** slot;
      ~Reset() { *slot = nullptr; }
    } reset{&token_};
    token_ = &token;
    std::shared_ptr<const RecordBlock> block = Query(statement);
    if (token && ReadsClockOrChanceSince(statement, *token)) token.reset();
    return block;
  }

  // Runs a fixed command of the provider's own.
  void Run(const char* command, const QueryClock& clock) {
    Check(Await(PQsendQuery(conn_.get(), command), clock), PGRES_COMMAND_OK);
  }
  const QueryLimits& limits() const { return limits_; }

 private:
  // The result of the command just sent (`sent` is what PQsend* returned),
  // as PQexec would give it (the first failure, else the last result), but
  // never waiting past the clock. Once the clock has stopped a wait the
  // connection is abandoned: its state is unknown, so nothing more is sent.
  // In single-row mode each row's result goes to `each_row` as it arrives
  // and is not kept; once `each_row` throws, the remaining results are read
  // and dropped (the connection must be idle again for the rollback), and
  // then its exception goes on.
  ResultHandle Await(int sent, const QueryClock& clock,
                     const std::function<void(const PGresult*)>& each_row = nullptr) {
    if (abandoned_) throw *abandoned_;
    if (!sent) FailResult(nullptr, conn_.get(), password_);
    ResultHandle kept;
    std::exception_ptr row_failed;
    for (;;) {
      while (PQisBusy(conn_.get())) {
        if (const QueryClock::Stop why = WaitSocket(PQsocket(conn_.get()), POLLIN, clock);
            why != QueryClock::Stop::kNone) {
          abandoned_ = clock.Error(why, kSource);
          if (row_failed) std::rethrow_exception(row_failed);  // the cause, not the drain's end
          throw *abandoned_;
        }
        if (!PQconsumeInput(conn_.get())) {
          // A socket shut down by an interrupt reads as a lost connection.
          if (const QueryClock::Stop why = clock.Check(); why != QueryClock::Stop::kNone) {
            abandoned_ = clock.Error(why, kSource);
            if (row_failed) std::rethrow_exception(row_failed);
            throw *abandoned_;
          }
          FailResult(nullptr, conn_.get(), password_);
        }
      }
      ResultHandle r(PQgetResult(conn_.get()));
      if (!r) break;
      if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
        if (each_row && !row_failed) {
          try {
            each_row(r.get());
          } catch (...) {
            row_failed = std::current_exception();
          }
        }
        continue;
      }
      const bool kept_failed = kept && (PQresultStatus(kept.get()) == PGRES_FATAL_ERROR ||
                                        PQresultStatus(kept.get()) == PGRES_BAD_RESPONSE);
      if (!kept_failed) kept = std::move(r);
    }
    if (row_failed) std::rethrow_exception(row_failed);
    return kept;
  }

  // Whether the statement's result may depend on when it runs or on
  // chance, judged by its text and its plan: EXPLAIN VERBOSE shows every
  // function it calls, through views and inlined SQL functions, and the SQL
  // value functions by keyword. Yes for a called name of which any function
  // is not immutable (by name, not argument types: stable ones such as
  // now(), to_char() or the statistics functions, volatile ones such as
  // random()); for CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP, LOCALTIME,
  // LOCALTIMESTAMP; for the literals 'now', 'today', 'tomorrow' and
  // 'yesterday' in the text (a date read from one is fixed when the
  // statement is prepared); for a scan of a sequence or a foreign table
  // (whose contents change without a transaction here, by name); and for a
  // plan that cannot be read. Operators
  // are not looked at: the built-in ones depend on their operands and the
  // session's settings only, which the provider fixes. In its own read-only
  // transaction: a later change of a view's definition commits, and so
  // changes the token anyway.
  // The verdict of ReadsClockOrChance, asked again only once something was
  // committed since it was given: a schema change (a view redefined, a
  // function replaced) is a commit, which changes the token, so an equal
  // token means the same plan and the same functions. A pass that reads
  // the same lists again pays the plan's round trips once.
  bool ReadsClockOrChanceSince(std::string_view statement, const std::string& token) {
    if (const auto known = verdicts_.find(statement); known != verdicts_.end() && known->second.token == token)
      return known->second.varies;
    const bool varies = ReadsClockOrChance(statement);
    if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
    verdicts_.insert_or_assign(std::string(statement), Verdict{token, varies});
    return varies;
  }

  bool ReadsClockOrChance(std::string_view statement) {
    try {
      const QueryClock clock(limits_, kServerGrace);
      // The extended protocol: one statement only, whatever the text holds.
      const std::string explain = "EXPLAIN (VERBOSE) " + std::string(statement);
      ResultHandle plan = Check(Await(PQsendQueryParams(conn_.get(), explain.c_str(), 0, nullptr, nullptr, nullptr,
                                                        nullptr, 0),
                                      clock),
                                PGRES_TUPLES_OK);
      // Names called, and names of what the plan scans.
      std::vector<std::string> called, scanned;
      if (PlanNamesClockOrCalls(statement, called, scanned)) return true;
      scanned.clear();  // the text's words are no relations
      for (int r = 0; r < PQntuples(plan.get()); ++r)
        if (PlanNamesClockOrCalls(PQgetvalue(plan.get(), r, 0), called, scanned)) return true;
      const std::string functions = TextArray(called), relations = TextArray(scanned);
      const char* values[] = {functions.c_str(), relations.c_str()};
      ResultHandle varying = Check(
          Await(PQsendQueryParams(conn_.get(),
                                  "SELECT (SELECT count(*) FROM pg_catalog.pg_proc WHERE proname = ANY ($1::text[]) "
                                  "AND provolatile <> 'i') + (SELECT count(*) FROM pg_catalog.pg_class WHERE "
                                  "relname = ANY ($2::text[]) AND relkind IN ('S', 'f'))",
                                  2, nullptr, values, nullptr, nullptr, 0),
                clock),
          PGRES_TUPLES_OK);
      return std::string_view(PQgetvalue(varying.get(), 0, 0)) != "0";
    } catch (const AutomationError&) {
      return true;  // not known: never reused
    }
  }

  // A text[] literal of `names`.
  static std::string TextArray(const std::vector<std::string>& names) {
    std::string out = "{";
    for (const std::string& name : names) {
      if (out.size() > 1) out += ',';
      out += '"';
      for (const char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    return out + '}';
  }

  // One line of a plan (or a statement's text): true when it names a clock
  // keyword or literal; otherwise adds the name of every call in it
  // ("name(" or "\"Name\"(", qualified or not) to `called`, and on a scan's
  // line ("... Scan on schema.name") every other word to `scanned`. String
  // literals are skipped.
  static bool PlanNamesClockOrCalls(std::string_view line, std::vector<std::string>& called,
                                    std::vector<std::string>& scanned) {
    const bool scan = line.find("Scan on ") != std::string_view::npos;
    static constexpr std::string_view kClockWords[] = {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
                                                       "LOCALTIME", "LOCALTIMESTAMP"};
    static constexpr std::string_view kClockLiterals[] = {"now", "today", "tomorrow", "yesterday"};
    const auto word_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
    };
    std::size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\'') {
        std::string literal;
        for (++i; i < line.size(); ++i) {
          if (line[i] == '\'' && !(i + 1 < line.size() && line[i + 1] == '\'' && ++i)) break;
          literal += line[i];
        }
        ++i;
        std::string_view text = literal;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
        for (const std::string_view word : kClockLiterals)
          if (EqualsIgnoreCase(text, word)) return true;
        continue;
      }
      std::string name;
      if (c == '"') {
        for (++i; i < line.size(); ++i) {
          if (line[i] == '"' && !(i + 1 < line.size() && line[i + 1] == '"' && ++i)) break;
          name += line[i];
        }
        ++i;
      } else if (word_char(c)) {
        const std::size_t start = i;
        while (i < line.size() && word_char(line[i])) ++i;
        name = std::string(line.substr(start, i - start));
        for (const std::string_view word : kClockWords)
          if (EqualsIgnoreCase(name, word)) return true;
      } else {
        ++i;
        continue;
      }
      if (i < line.size() && line[i] == '(') called.push_back(std::move(name));
      else if (scan) scanned.push_back(std::move(name));
    }
    return false;
  }

  std::string SnapshotText(const QueryClock& clock) {
    ResultHandle r = Check(Await(PQsendQuery(conn_.get(), "SELECT pg_current_snapshot()::text"), clock),
                           PGRES_TUPLES_OK);
    if (PQntuples(r.get()) != 1 || PQnfields(r.get()) != 1 || PQgetisnull(r.get(), 0, 0))
      throw AutomationError(hresult::kUnexpected, kSource, "The server gave no snapshot.");
    return std::string("pg/") + PQgetvalue(r.get(), 0, 0);
  }

  ResultHandle Check(ResultHandle r, ExecStatusType expected) {
    if (!r || PQresultStatus(r.get()) != expected) {
      if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK && expected == PGRES_TUPLES_OK)
        throw AutomationError(hresult::kStatementError, kSource,
                              "The list's text returns no rows; only statements that read are allowed.");
      FailResult(r.get(), conn_.get(), password_);
    }
    return r;
  }

  ConnHandle conn_;
  std::string password_;
  QueryLimits limits_;
  std::optional<AutomationError> abandoned_;  // why the connection was given up on
  std::optional<std::string>* token_ = nullptr;  // where the running query's token goes
  struct Verdict {
    std::string token;  // read with the rows the verdict was given for
    bool varies = true;
  };
  static constexpr std::size_t kMaxVerdicts = 256;
  std::map<std::string, Verdict, std::less<>> verdicts_;  // by statement
};

// The connect timeout in seconds from the parameters (AddOwnParams always
// sets one).
int ConnectSeconds(const std::vector<std::pair<std::string, std::string>>& params) {
  for (const auto& [k, v] : params) {
    if (k != "connect_timeout") continue;
    int seconds = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (ec != std::errc() || ptr != v.data() + v.size() || seconds < 0)
      throw AutomationError(hresult::kInvalidArg, kSource, "The connect timeout must be whole seconds.");
    return seconds;
  }
  return kDefaultConnectSeconds;
}

// Drives libpq's connection start-up, waiting on its socket under `clock`.
void AwaitConnection(PGconn* conn, const QueryClock& clock, int seconds) {
  if (PQstatus(conn) == CONNECTION_BAD) return;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (const QueryClock::Stop why = WaitSocket(PQsocket(conn), events, clock); why != QueryClock::Stop::kNone) {
      if (why != QueryClock::Stop::kTimedOut) throw clock.Error(why, kSource);
      throw AutomationError(hresult::kQueryTimeout, kSource,
                            "query timeout: the server did not complete the connection within " +
                                std::to_string(seconds) + " s (Connect Timeout in the connection string).");
    }
    state = PQconnectPoll(conn);
  }
}

std::unique_ptr<DriverSession> Open(std::string_view uri, const ConnectionString& parsed, const QueryLimits& limits) {
  const auto params = PostgreSQLConnectParams(uri, parsed);
  std::vector<const char*> keys, values;
  std::string password;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
    if (k == "password") password = v;
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  const int connect_seconds = ConnectSeconds(params);
  // expand_dbname = 0: a database name is a name, never a conninfo or URI.
  ConnHandle conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) throw AutomationError(hresult::kOutOfMemory, kSource, "Out of memory.");
  QueryLimits connecting = limits;
  connecting.timeout = std::chrono::seconds(connect_seconds);
  AwaitConnection(conn.get(), QueryClock(connecting), connect_seconds);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    const std::string message = TrimEnd(PQerrorMessage(conn.get()));
    const bool login = PQconnectionNeedsPassword(conn.get()) || PQconnectionUsedPassword(conn.get()) ||
                       message.find("authentication failed") != std::string::npos ||
                       message.find("role \"") != std::string::npos;
    throw AutomationError(login ? hresult::kLoginFailed : hresult::kFail, kSource,
                          Scrub(message.empty() ? "Cannot connect to the server." : message, password));
  }
  const int server_version = PQserverVersion(conn.get());
  auto session = std::make_unique<PostgreSQLSession>(std::move(conn), std::move(password), limits);
  // Session defaults the decoders rely on, read-only as the default for
  // every transaction (each statement also gets its own READ ONLY one), and
  // the time limit, which the server enforces itself.
  const QueryClock clock(limits, kServerGrace);
  const std::string settings =
      "SET default_transaction_read_only = on; SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; "
      "SET bytea_output = 'hex'; SET extra_float_digits = 3; SET statement_timeout = " +
      std::to_string(limits.timeout.count());
  session->Run(settings.c_str(), clock);
  // From 14 on, the server also notices a client that went away while a
  // statement runs, and cancels it.
  if (server_version >= 140000) session->Run("SET client_connection_check_interval = 1000", clock);
  return session;
}

}  // namespace

void RegisterPostgreSQLProvider(ProviderRegistry& registry) {
  registry.Register("PostgreSQL", [](std::string_view raw, const ConnectionString& parsed, const QueryLimits& limits) {
    // The registry hands a URI on unparsed.
    const bool is_uri = parsed.pairs().empty() && raw.find("://") != std::string_view::npos;
    return Open(is_uri ? raw : std::string_view{}, parsed, limits);
  });
}

}  // namespace tarnwick
