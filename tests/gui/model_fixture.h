// What the toolkit model tests share: a database of three lookup lists
// whose item data are integers, reals and text, each list with a row whose
// display value is NULL and one whose item data is NULL; the rows the
// models must hold, derived from the same table; and a change to the
// database that a Refresh must bring in.
//
// Each test gets its own private bus, so killing its server touches no
// other test. Single-threaded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/client.h"
#include "tests/support/private_bus.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing::gui {

// One item as a model must hold it: the display text ("" for NULL) and the
// item data in its own type (monostate for NULL).
using ItemData = std::variant<std::monostate, std::int64_t, double, std::string>;
struct Item {
  std::string text;
  ItemData data;
  friend bool operator==(const Item&, const Item&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Item& i) {
  os << '"' << i.text << "\" ";
  if (std::holds_alternative<std::monostate>(i.data)) return os << "NULL";
  if (auto* n = std::get_if<std::int64_t>(&i.data)) return os << "int " << *n;
  if (auto* d = std::get_if<double>(&i.data)) return os << "real " << *d;
  return os << "text " << std::get<std::string>(i.data);
}

struct ListRows {
  const char* list;     // table name = list name
  const char* sql_type; // the item data column's type
  std::vector<std::optional<std::string>> labels;
  std::vector<ItemData> data;
};

// The lists, in the order of their rows (SQLite returns them in rowid order).
inline const std::vector<ListRows>& Lists() {
  static const std::vector<ListRows> lists = {
      {"Ints", "INTEGER", {"one", std::nullopt, "three", "minus"}, {std::int64_t{1}, std::int64_t{2}, std::monostate{}, std::int64_t{-40000000000}}},
      {"Reals", "REAL", {"half", "none", std::nullopt}, {0.5, std::monostate{}, 1e100}},
      {"Texts", "TEXT", {"Zürich", "", std::nullopt}, {std::string("ZH"), std::string(""), std::monostate{}}},
  };
  return lists;
}

inline std::string Literal(const ItemData& d) {
  if (std::holds_alternative<std::monostate>(d)) return "NULL";
  if (auto* n = std::get_if<std::int64_t>(&d)) return std::to_string(*n);
  if (auto* r = std::get_if<double>(&d)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", *r);
    return text;
  }
  return "'" + std::get<std::string>(d) + "'";
}

inline std::string Literal(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "NULL"; }

inline std::vector<Item> Expected(const ListRows& l) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < l.labels.size(); ++i) items.push_back({l.labels[i].value_or(""), l.data[i]});
  return items;
}

class ModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sql;
    for (const ListRows& l : Lists()) {
      sql += std::string("CREATE TABLE ") + l.list + "(label TEXT, value " + l.sql_type + ");";
      for (std::size_t i = 0; i < l.labels.size(); ++i)
        sql += std::string("INSERT INTO ") + l.list + " VALUES(" + Literal(l.labels[i]) + "," + Literal(l.data[i]) + ");";
    }
    CreateSqliteDatabase(path_, sql);
  }

  // Changes Ints in the database: a row gone, one renamed, one added.
  std::vector<Item> ChangeInts() {
    // One transaction: a reload sees the rows before or after, never half.
    ChangeSqliteDatabase(path_,
                         "BEGIN IMMEDIATE; DELETE FROM Ints WHERE label='one'; "
                         "UPDATE Ints SET label='THREE' WHERE label='three'; INSERT INTO Ints VALUES('five', 5); COMMIT;");
    std::vector<Item> items = Expected(Lists()[0]);
    items.erase(items.begin());
    items[1].text = "THREE";
    items.push_back({"five", std::int64_t{5}});
    return items;
  }

  std::shared_ptr<client::ComboDB> Register(client::Session& s) {
    std::shared_ptr<client::ComboDB> db = s.CreateObject();
    db->Init(0);
    return db;
  }
  void AddLists(client::ComboDB& db) {
    for (const ListRows& l : Lists()) db.AddComboList(ConnectionString(), l.list, "label", "value");
  }

  std::string ConnectionString() const { return "Data Source=" + path_; }

  // Ends the server at once, as a crash would.
  void KillServer() {
    const pid_t pid = bus_.ServerPid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(PrivateBus::WaitForExit(pid));
  }

  static double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // Both ways a session reaches the server.
  static std::vector<client::SessionOptions> Transports() {
    client::SessionOptions bus;
    bus.direct = false;
    return {client::SessionOptions{}, bus};
  }

  PrivateBus bus_;
  std::string path_ = bus_.dir() + "/models.db";
};

}  // namespace tarnwick::testing::gui
