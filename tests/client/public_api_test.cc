// The installed client library's API (include/tarnwick/) against the server
// on a private bus: range-for over rows, several handlers per event, Invoke
// with every automation scalar, and errors that arrive as the public type.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error_numbers.h"
#include "tarnwick/client.h"
#include "tests/support/private_bus.h"

namespace tarnwick::testing {
namespace {

using tarnwick::client::Arg;
using tarnwick::client::ComboDB;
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
  EXPECT_EQ(ErrorNumberOf([&] { (*last)["nosuch"]; }), hresult::kNoSuchField);
  EXPECT_EQ(ErrorNumberOf([&] { (*last)[7]; }), hresult::kNoSuchField);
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
      {"64-bit integer out of range", init, Arg(kBeyond32Bits), hresult::kOverflow},
      {"64-bit minimum", init, Arg(std::numeric_limits<std::int64_t>::min()), hresult::kOverflow},
      {"whole double", init, Arg(2.0), std::nullopt},
      {"fractional double", init, Arg(2.5), hresult::kTypeMismatch},
      {"digits for the integer", init, Arg("42"), std::nullopt},
      {"text for the integer", init, Arg("forty-two"), hresult::kTypeMismatch},
      // A Boolean would pass as text if it travelled as an integer.
      {"Boolean for text", combo_list, Arg(false), hresult::kTypeMismatch},
      {"double for text", combo_list, Arg(1.0), hresult::kTypeMismatch},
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
  EXPECT_EQ(ErrorNumberOf([&] { rs->Column(2); }), hresult::kNoSuchField);
  EXPECT_EQ(ErrorNumberOf([&] { rs->FieldType(2); }), hresult::kNoSuchField);

  // The descriptors a main loop watches: the bus and the direct connection.
  const std::vector<int> fds = s.Fds();
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_EQ(fds[1], s.Fd());
}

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
