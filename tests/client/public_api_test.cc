// The installed client library's API (include/tarnwick/) against the server
// on a private bus: range-for over rows, several handlers per event, Invoke
// with every automation scalar, errors that arrive as the public type, and
// the loss of the server (killed on either transport) as a main loop sees it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/client.h"
#include "tests/support/private_bus.h"

namespace tarnwick::testing {
namespace {

using tarnwick::client::Arg;
using tarnwick::client::ComboDB;
using tarnwick::client::HandlerId;
using tarnwick::client::Session;

class PublicApiTest : public ::testing::Test {
 protected:
  std::unique_ptr<ComboDB> CountriesObject(Session& s) {
    auto db = s.CreateObject();
    db->Init(0);
    db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
    return db;
  }

  // The number of the public AutomationError `f` throws (nullopt if none).
  template <typename F>
  static std::optional<std::int32_t> ErrorNumberOf(F f) {
    try {
      f();
    } catch (const client::AutomationError& e) {
      return e.number();
    }
    return std::nullopt;
  }

  PrivateBus bus_;
};

// The public list is written from the one the code uses: every number and
// source defined there (read here with a looser pattern than the build's, so
// that a definition the build would skip shows) is in <tarnwick/errors.h>
// under the same name with the same value, and nothing else is.
TEST(PublicErrorList, HoldsEveryNumberAndSourceOfTheListTheCodeUses) {
  std::ifstream in(TARNWICK_SOURCE_DIR "/platform/base/error_numbers.h");
  ASSERT_TRUE(in) << "cannot read the list";
  std::stringstream text;
  text << in.rdbuf();
  const std::string list = text.str();

  std::map<std::string, std::uint32_t> numbers;
  const std::regex number(R"(\bk(\w+)\s*=\s*detail::Number\(\s*(0x[0-9A-Fa-f]+)\s*\))");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), number); it != std::sregex_iterator(); ++it)
    numbers[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
  std::map<std::string, std::string> sources;
  const std::regex source(R"re(const\s+char\s*\*\s*k(\w+)\s*=\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), source); it != std::sregex_iterator(); ++it)
    sources[(*it)[1]] = (*it)[2];
  ASSERT_GT(numbers.size(), 20u);
  ASSERT_GT(sources.size(), 5u);

  std::map<std::string, std::uint32_t> published;
  std::set<std::int32_t> values;
  for (const auto& n : errors::kNumbers) {
    published[n.name] = static_cast<std::uint32_t>(n.number);
    EXPECT_TRUE(values.insert(n.number).second) << n.name << " shares its number";
  }
  EXPECT_EQ(published, numbers);
  std::map<std::string, std::string> published_sources;
  for (const auto& s : errors::kSources) published_sources[s.name] = s.text;
  EXPECT_EQ(published_sources, sources);
  // The names an application writes.
  EXPECT_EQ(static_cast<std::uint32_t>(errors::kComboListTimeout), 0x80041388u);
  EXPECT_STREQ(errors::source::kRecordset, "Tarnwick.Recordset");
}

TEST_F(PublicApiTest, RangeForReadsEveryRowByIndexAndNameWithoutMovingTheCursor) {
  auto s = Session::ConnectTo(bus_.address());
  auto db = CountriesObject(s);
  auto rs = db->ComboList("Countries");
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->FieldCount(), 2u);
  EXPECT_EQ(rs->FieldName(0), "name");
  EXPECT_EQ(rs->FieldName(1), "code");
  rs->MoveNext();  // the cursor on row 2 must stay there

  std::vector<std::string> names, codes;
  std::vector<std::int64_t> indexes;
  for (auto row : *rs) {
    names.push_back(row["name"].ToString());
    codes.push_back(row[1].ToString());
    indexes.push_back(row.Index());
    EXPECT_EQ(row[0].kind(), client::FieldValue::Kind::kText);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Germany", "France", "Italy"}));
  EXPECT_EQ(codes, (std::vector<std::string>{"DE", "FR", "IT"}));
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(rs->AbsolutePosition(), 2);
  EXPECT_EQ(rs->Value("name").ToString(), "France");
  EXPECT_EQ(std::distance(rs->begin(), rs->end()), rs->RecordCount());

  // A row outlives the record set it came from.
  std::optional<client::Recordset::Row> last;
  for (auto row : *rs) last = row;
  rs.reset();
  db.reset();
  EXPECT_EQ((*last)["code"].ToString(), "IT");

  // Failures reach the caller as the public error type.
  EXPECT_EQ(ErrorNumberOf([&] { (*last)["nosuch"]; }), errors::kNoSuchField);
  EXPECT_EQ(ErrorNumberOf([&] { (*last)[7]; }), errors::kNoSuchField);
}

TEST_F(PublicApiTest, CachedComboListAnswersOnlyWhatTheListCacheHoldsAndStillCurrent) {
  auto names = [](client::Recordset& rs) {
    std::vector<std::string> out;
    for (auto row : rs) out.push_back(row["name"].ToString());
    return out;
  };
  const std::vector<std::string> countries{"Germany", "France", "Italy"};
  auto s = Session::ConnectTo(bus_.address());
  auto db = CountriesObject(s);
  bool ready = false;
  db->OnReady([&] { ready = true; });
  EXPECT_FALSE(db->CachedComboList("Countries").has_value()) << "nothing fetched yet";

  // The first answer waits for the load pass; the second comes from a
  // server with nothing loading, which the cache may keep.
  ASSERT_TRUE(db->ComboList("Countries"));
  auto held = db->ComboList("Countries");
  ASSERT_TRUE(held);
  auto hit = db->CachedComboList("Countries");
  ASSERT_TRUE(hit.has_value()) << "the list just fetched is held";
  ASSERT_TRUE(*hit);
  EXPECT_EQ(names(**hit), countries);
  EXPECT_NE(hit->get(), held.get()) << "each answer has a cursor of its own";
  EXPECT_FALSE(db->CachedComboList("Units").has_value()) << "another list is not held";

  // A reload makes the held answer stale: the next one takes a call.
  ready = false;
  db->Refresh("Countries");
  ASSERT_TRUE(s.RunUntil([&] { return ready; }, std::chrono::seconds(30)));
  EXPECT_FALSE(db->CachedComboList("Countries").has_value()) << "answered from a stale record set";
  auto again = db->ComboList("Countries");
  ASSERT_TRUE(again);
  EXPECT_EQ(names(*again), countries);
  EXPECT_TRUE(db->CachedComboList("Countries").has_value());

  // Without the list cache nothing is ever held.
  client::SessionOptions calling;
  calling.cache_lists = false;
  auto s2 = Session::ConnectTo(bus_.address(), calling);
  auto db2 = CountriesObject(s2);
  ASSERT_TRUE(db2->ComboList("Countries"));
  EXPECT_FALSE(db2->CachedComboList("Countries").has_value());
}

TEST_F(PublicApiTest, SeveralHandlersPerEventRunInOrderAndEachCanBeRemoved) {
  auto s = Session::ConnectTo(bus_.address());
  auto db = CountriesObject(s);
  std::vector<std::string> log;
  const auto first = db->AddDataSourceReadyHandler([&](const std::string& n) { log.push_back("first:" + n); });
  const auto second = db->AddDataSourceReadyHandler([&](const std::string& n) { log.push_back("second:" + n); });
  db->OnDataSourceReady([&](const std::string& n) { log.push_back("replaced:" + n); });
  db->OnDataSourceReady([&](const std::string& n) { log.push_back("setter:" + n); });
  const auto ready = db->AddReadyHandler([&] { log.push_back("ready"); });
  ASSERT_NE(first, second);

  // Refresh makes one pass: every handler hears it once, in the order added.
  const auto pass = [&] {
    log.clear();
    db->Refresh("Countries");
    ASSERT_TRUE(s.RunUntil([&] { return !log.empty() && log.back() == "ready"; }, std::chrono::seconds(20)));
  };
  pass();
  EXPECT_EQ(log, (std::vector<std::string>{"first:Countries", "second:Countries", "setter:Countries", "ready"}));

  EXPECT_TRUE(db->RemoveHandler(first));
  EXPECT_FALSE(db->RemoveHandler(first));
  db->OnDataSourceReady(nullptr);
  pass();
  EXPECT_EQ(log, (std::vector<std::string>{"second:Countries", "ready"}));

  EXPECT_TRUE(db->RemoveHandler(ready));
  db->AddReadyHandler([&] { log.push_back("ready"); });
  pass();
  EXPECT_EQ(log, (std::vector<std::string>{"second:Countries", "ready"}));
}

TEST_F(PublicApiTest, InvokeSendsEveryScalarAsItsOwnTypeAndTheServerConvertsIt) {
  auto s = Session::ConnectTo(bus_.address());
  auto db = CountriesObject(s);
  const std::int32_t init = db->GetIDsOfNames({"Init"}).at(0);
  const std::int32_t combo_list = db->GetIDsOfNames({"ComboList"}).at(0);
  constexpr std::int64_t kBeyond32Bits = std::int64_t{1} << 32;
  struct Case {
    const char* what;
    std::int32_t dispid;  // Init takes an integer, ComboList text
    Arg arg;
    std::optional<std::int32_t> error;
  };
  const Case cases[] = {
      {"Boolean for the integer", init, Arg(true), std::nullopt},
      {"32-bit integer for the integer", init, Arg(std::int32_t{-7}), std::nullopt},
      {"64-bit integer in range", init, Arg(std::int64_t{123}), std::nullopt},
      // Arrives whole: cut to 32 bits on the way it would be 0 and pass.
      {"64-bit integer out of range", init, Arg(kBeyond32Bits), errors::kOverflow},
      {"64-bit minimum", init, Arg(std::numeric_limits<std::int64_t>::min()), errors::kOverflow},
      {"whole double", init, Arg(2.0), std::nullopt},
      {"fractional double", init, Arg(2.5), errors::kTypeMismatch},
      {"digits for the integer", init, Arg("42"), std::nullopt},
      {"text for the integer", init, Arg("forty-two"), errors::kTypeMismatch},
      // A Boolean would pass as text if it travelled as an integer.
      {"Boolean for text", combo_list, Arg(false), errors::kTypeMismatch},
      {"double for text", combo_list, Arg(1.0), errors::kTypeMismatch},
      {"64-bit integer for text", combo_list, Arg(kBeyond32Bits), std::nullopt},
      {"text for text", combo_list, Arg(std::string("Countries")), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t flags = c.dispid == init ? ComboDB::kMethod : ComboDB::kPropertyGet;
    EXPECT_EQ(ErrorNumberOf([&] { db->Invoke(c.dispid, flags, {c.arg}); }), c.error);
  }

  // The integer becomes its decimal text: a list named "4294967296" is
  // unknown (null), and the registered name finds the rows. (Init above
  // dropped the lists: register again.)
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  auto unknown = db->Invoke(combo_list, ComboDB::kPropertyGet, {Arg(kBeyond32Bits)});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, nullptr);
  auto rows = db->Invoke(combo_list, ComboDB::kPropertyGet, {Arg("Countries")});
  ASSERT_TRUE(rows.has_value() && *rows);
  EXPECT_EQ((*rows)->RecordCount(), 3);
}

// A deadline bounds every call of the session, whatever the call timeout:
// once it has passed, each kind of call fails at once with the timeout and
// the object is left as it was; removed, or moved ahead, calls go through.
TEST_F(PublicApiTest, ADeadlineThatHasPassedFailsEveryCallWithTheTimeoutUntilItIsMoved) {
  auto s = Session::ConnectTo(bus_.address());
  auto db = CountriesObject(s);
  EXPECT_FALSE(s.Deadline());
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  s.SetDeadline(past);
  EXPECT_EQ(s.Deadline(), past);
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"Init", [&] { db->Init(0); }},
      {"Refresh", [&] { db->Refresh(""); }},
      {"ComboList", [&] { db->ComboList("Countries"); }},
      {"GetIDsOfNames", [&] { db->GetIDsOfNames({"Init"}); }},
      {"CreateObject", [&] { s.CreateObject(); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    EXPECT_EQ(ErrorNumberOf(call), errors::kTimeout);
  }
  s.SetDeadline(std::nullopt);
  EXPECT_FALSE(s.Deadline());
  auto rows = db->ComboList("Countries");
  ASSERT_TRUE(rows) << "the list registered before the deadline is still there";
  EXPECT_EQ(rows->RecordCount(), 3);
  s.SetDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(5));
  EXPECT_EQ(ErrorNumberOf([&] { db->Refresh(""); }), std::nullopt);
  EXPECT_NE(s.CreateObject(), nullptr);
}

TEST_F(PublicApiTest, ColumnDataReadsTheSameValuesAsTheRowsWithoutACallPerValue) {
  auto s = Session::ConnectTo(bus_.address());
  auto db = CountriesObject(s);
  auto rs = db->ComboList("Countries");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->FieldIndex("CODE"), 1u);
  EXPECT_FALSE(rs->FieldIndex("nosuch"));
  EXPECT_FALSE(client::IsBinaryType(rs->FieldType(0)));
  EXPECT_FALSE(client::IsDateType(rs->FieldType(0)));
  EXPECT_EQ(client::TypeName(202), "adVarWChar");
  EXPECT_TRUE(client::IsDateType(135));
  EXPECT_TRUE(client::IsBinaryType(204));

  for (std::size_t f = 0; f < rs->FieldCount(); ++f) {
    const client::ColumnData c = rs->Column(f);
    ASSERT_EQ(c.storage, client::ColumnStorage::kBytes);
    ASSERT_EQ(c.rows, rs->RecordCount());
    EXPECT_EQ(c.type, rs->FieldType(f));
    std::vector<std::string> by_column, by_row;
    for (std::int64_t r = 0; r < c.rows; ++r) by_column.push_back(c.IsNull(r) ? "NULL" : std::string(c.Bytes(r)));
    for (auto row : *rs) by_row.push_back(row[f].IsNull() ? "NULL" : row[f].ToString());
    EXPECT_EQ(by_column, by_row) << "field " << f;
  }
  EXPECT_EQ(ErrorNumberOf([&] { rs->Column(2); }), errors::kNoSuchField);
  EXPECT_EQ(ErrorNumberOf([&] { rs->FieldType(2); }), errors::kNoSuchField);

  // The descriptors a main loop watches: the bus and the direct connection.
  const std::vector<int> fds = s.Fds();
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_EQ(fds[1], s.Fd());
}

// CPU time this process has used.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Serves the session as a GUI main loop would for about `span`: poll() on
// every descriptor of Fds() (asked again each turn) for at most
// TimeoutMs(), then Process(). Returns how often the loop woke up before
// its wait had passed, which a descriptor left readable for ever makes
// thousands.
int EarlyWakeUps(Session& s, std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + span;
  int early = 0;
  for (int turn = 0; turn < 1000000 && Clock::now() < end; ++turn) {
    std::vector<pollfd> fds;
    for (int fd : s.Fds()) fds.push_back({fd, POLLIN, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    const int timeout = s.TimeoutMs();
    const int wait = static_cast<int>(timeout < 0 ? left : std::min<long long>(timeout, left));
    const auto before = Clock::now();
    const int r = ::poll(fds.data(), fds.size(), wait);
    if (r != 0 || Clock::now() - before < std::chrono::milliseconds(wait)) ++early;
    s.Process();
  }
  return early;
}

// Both transports: the direct socket's hang-up, and on the bus the
// server's unique name leaving it.
class DisconnectionTest : public PublicApiTest, public ::testing::WithParamInterface<bool> {
 protected:
  Session Connect() { return Session::ConnectTo(bus_.address(), {.direct = GetParam()}); }
  // Kills the server with SIGKILL and waits (bounded) until it has gone.
  void KillServer() {
    const pid_t server = bus_.ServerPid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(PrivateBus::WaitForExit(server));
  }
};

TEST_P(DisconnectionTest, AKilledServerIsReportedOnceWithoutSpinningAndLaterCallsFailClearly) {
  auto s = Connect();
  s.SetCallTimeout(std::chrono::seconds(30));  // a hang fails sooner
  std::vector<std::string> log;
  s.AddDisconnectedHandler([&] { log.push_back("added"); });
  s.OnDisconnected([&] { log.push_back("replaced"); });
  s.OnDisconnected([&] { log.push_back("sole"); });
  EXPECT_TRUE(s.Connected());
  auto db = CountriesObject(s);
  ASSERT_EQ(db->Direct(), GetParam());
  ASSERT_TRUE(db->ComboList("Countries"));
  const std::size_t fds_before = s.Fds().size();

  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    ASSERT_NO_FATAL_FAILURE(KillServer());
    const double cpu_before = CpuSeconds();
    EXPECT_LT(EarlyWakeUps(s, std::chrono::seconds(2)), 50) << "the loop spins";
    EXPECT_LT(CpuSeconds() - cpu_before, 0.5) << "Process spins";
    const std::vector<std::string> once{"added", "sole"};
    ASSERT_EQ(log, once);
    EXPECT_FALSE(s.Connected());
    // The closed direct socket is no longer watched: only the bus is left.
    EXPECT_EQ(s.Fds().size(), 1u);

    // Every call of an object of that server fails at once with the same
    // error, the cached list included; none reports the loss again.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { db->ComboList("Countries"); }, [&] { db->Refresh(); }, [&] { db->Init(0); }}) {
      try {
        call();
        ADD_FAILURE() << "a call of an object of the lost server succeeded";
      } catch (const client::AutomationError& e) {
        EXPECT_EQ(e.number(), errors::kDisconnected);
        EXPECT_NE(e.description().find("server has gone"), std::string::npos) << e.description();
      }
    }
    s.Process();
    EXPECT_EQ(log, once);
    log.clear();

    // A new object starts a new server: connected again, on the same
    // descriptors as at first, and its loss is a loss of its own.
    db = CountriesObject(s);
    ASSERT_TRUE(db->ComboList("Countries"));
    EXPECT_TRUE(s.Connected());
    EXPECT_EQ(s.Fds().size(), fds_before);
  }
}

TEST_P(DisconnectionTest, AServerEndingAfterTheLastObjectWasReleasedIsNoLoss) {
  auto s = Connect();
  int notified = 0;
  s.OnDisconnected([&] { ++notified; });
  auto db = CountriesObject(s);
  const pid_t server = bus_.ServerPid();
  ASSERT_GT(server, 0);
  const HandlerId removed = s.AddDisconnectedHandler([&] { ++notified; });
  EXPECT_TRUE(s.RemoveHandler(removed));
  EXPECT_FALSE(s.RemoveHandler(removed));
  db->Release();  // the server's last object: it ends by itself
  ASSERT_TRUE(PrivateBus::WaitForExit(server));
  // The session sees the server go, but nothing of it lived there.
  EXPECT_TRUE(s.RunUntil([&] { return !s.Connected(); }, std::chrono::seconds(20)));
  s.Process();
  EXPECT_EQ(notified, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, DisconnectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Direct" : "Bus"; });

TEST(PublicVersionTest, TheVersionHeaderFollowsTheProjectVersion) {
  const std::string expected_short =
      std::to_string(TARNWICK_VERSION_MAJOR) + (TARNWICK_VERSION_MINOR < 10 ? ".0" : ".") +
      std::to_string(TARNWICK_VERSION_MINOR);
  EXPECT_EQ(std::string(TARNWICK_VERSION_SHORT), expected_short);
  EXPECT_EQ(std::string(TARNWICK_VERSION_TEXT), "Tarnwick " + expected_short);
  EXPECT_EQ(std::string(TARNWICK_VERSION_STRING), std::to_string(TARNWICK_VERSION_MAJOR) + "." +
                                                      std::to_string(TARNWICK_VERSION_MINOR) + "." +
                                                      std::to_string(TARNWICK_VERSION_PATCH));
}

}  // namespace
}  // namespace tarnwick::testing
