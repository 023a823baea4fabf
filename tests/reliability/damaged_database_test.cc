// A damaged database whose error message is not UTF-8: one schema byte
// turned into 0xB6 makes SQLite say `near "KEY\xb6": syntax error`. The
// caller must get that error as an error reply (the byte replaced by
// U+FFFD); before, the reply could not be built and the call was never
// answered (the client waited for its timeout).
#include <fstream>
#include <iterator>

#include "platform/base/error_numbers.h"
#include "tests/server/server_fixture.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Replaces the byte after the first `marker` in the file at `path`.
void DamageByteAfter(const std::string& path, const std::string& marker, char byte) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  f.seekp(static_cast<std::streamoff>(at + marker.size()));
  f.put(byte);
  ASSERT_TRUE(f.good());
}

TEST_F(ServerTest, AnErrorTextThatIsNotUtf8ReachesTheCallerRepaired) {
  const std::string path = bus_.dir() + "/damaged.db";
  CreateSqliteDatabase(path, "CREATE TABLE Items(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO Items VALUES (1,'a');");
  ASSERT_NO_FATAL_FAILURE(DamageByteAfter(path, "PRIMARY KEY", '\xB6'));

  client::Session session = Connect();
  // Short, so that an unanswered call fails the test soon.
  session.SetCallTimeout(20s);
  auto db = session.CreateObject();
  db->Init(0);
  db->AddComboList("Data Source=" + path, "Items", "name", "id");
  const auto error = ErrorOf([&] { db->ComboList("Items"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->number(), hresult::kTimeout) << error->description();
  EXPECT_EQ(error->source(), "Tarnwick.SQLite");
  EXPECT_NE(error->description().find("KEY\xEF\xBF\xBD"), std::string::npos) << error->description();

  // The object and the server serve on.
  auto fine = CountriesObject(session);
  auto rs = fine->ComboList("Countries");
  ASSERT_TRUE(rs);
  EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
}

}  // namespace
}  // namespace tarnwick::testing
