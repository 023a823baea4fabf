// tarnwick-bench-core: the list cache in process, against the plain way.
//  (a) ComboList of a loaded list, ns per call;
//  (b) a load pass of N rows (name TEXT, id INTEGER) from SQLite through
//      ADComboDB, against a plain sqlite3_step loop that reads the same
//      columns into memory. Ratio = plain time / pass time (1.0 = as fast).
// Usage: tarnwick-bench-core [ROWS]   (default 1000000)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "combo/ADComboDB.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/loop_timer.h"
#include "platform/loop/system_sleeper.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/provider_data_access.h"
#include "tests/support/sample_database.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `rows` rows "Item number <i>", i from 0.
void CreateDatabase(const std::string& path, long rows) {
  std::filesystem::remove(path);
  tarnwick::testing::CreateSqliteDatabase(
      path, "CREATE TABLE Items(name TEXT, id INTEGER);"
            "WITH RECURSIVE n(i) AS (SELECT 0 WHERE 0 < " + std::to_string(rows) +
                " UNION ALL SELECT i+1 FROM n WHERE i + 1 < " + std::to_string(rows) +
                ") INSERT INTO Items SELECT 'Item number ' || i, i FROM n;");
}

// What a program without Tarnwick does: step through the rows and keep them.
double PlainLoop(const std::string& path, long expected) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name,id FROM Items", -1, &st, nullptr);
  std::vector<std::pair<std::string, std::int64_t>> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(st, 0))),
                      sqlite3_column_int64(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  const double s = Seconds(Clock::now() - start);
  if (static_cast<long>(rows.size()) != expected) std::exit(1);
  return s;
}

class NullSink : public tarnwick::ADComboDBEvents {
 public:
  void DataSourceReady(const std::string&) override {}
  void Ready() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tarnwick-bench-" + std::to_string(::getpid()) + ".db")).string();
  CreateDatabase(path, rows);

  tarnwick::EventLoop loop;
  tarnwick::LoopTimerFactory timers(loop);
  tarnwick::ProviderDataAccess data(
      std::make_shared<tarnwick::ProviderRegistry>(tarnwick::BuiltinProviders()));
  tarnwick::SystemSleeper sleeper;
  auto db = tarnwick::ADComboDB::Create({timers, data, sleeper});
  auto sink = std::make_shared<NullSink>();
  db->Init(0);
  db->Advise(sink);
  db->AddComboList("Provider=SQLite;Data Source=" + path, "Items", "name", "id");

  // (b) The first pass, run by ComboList itself (the list is outstanding),
  // then direct loads and plain loops, interleaved.
  auto pass_start = Clock::now();
  db->ComboList("Items");
  const double first_pass = Seconds(Clock::now() - pass_start);
  std::vector<double> direct, plain;
  for (int round = 0; round < 5; ++round) {
    plain.push_back(PlainLoop(path, rows));
    auto conn = data.CreateConnection();
    const auto start = Clock::now();
    conn->Open("Provider=SQLite;Data Source=" + path, "", "", tarnwick::adConnectUnspecified);
    auto rs = data.CreateRecordset();
    rs->SetCursorLocation(tarnwick::adUseClient);
    rs->Open("SELECT name,id FROM Items", conn, tarnwick::adOpenStatic, tarnwick::adLockReadOnly, tarnwick::adCmdText);
    rs->DetachConnection();
    conn->Close();
    direct.push_back(Seconds(Clock::now() - start));
    if (static_cast<long>(rs->Rows()->row_count()) != rows) return 1;
  }

  // (a) ComboList of a loaded list.
  const int calls = 2000000;
  std::size_t sink_bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) sink_bytes += db->ComboList("Items") != nullptr;
  const double ns_per_call = Seconds(Clock::now() - start) * 1e9 / calls;
  if (sink_bytes != static_cast<std::size_t>(calls)) return 1;

  const double load = Median(direct);
  const double loop_s = Median(plain);
  std::printf("Tarnwick core benchmark, %ld rows (name TEXT, id INTEGER), median of 5\n\n", rows);
  std::printf("%-44s %12s %12s %8s\n", "measure", "tarnwick", "plain", "ratio");
  std::printf("%-44s %10.1f ms %10.1f ms %8.2f\n", "load (Connection+Recordset.Open) vs step loop", load * 1e3,
              loop_s * 1e3, loop_s / load);
  std::printf("%-44s %10.1f ms %10.1f ms %8.2f\n", "first load pass via ComboList vs step loop", first_pass * 1e3,
              loop_s * 1e3, loop_s / first_pass);
  std::printf("%-44s %10.1f ns %12s %8s\n", "ComboList of a loaded list", ns_per_call, "-", "-");
  std::filesystem::remove(path);
  return 0;
}
