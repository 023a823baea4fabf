// tarnwick-bench-core: the list cache in process, against the plain way.
//  (a) ComboList of a loaded list, ns per call;
//  (b) a load pass of N rows (name TEXT, id INTEGER) from SQLite through
//      ADComboDB, against a plain sqlite3_step loop that reads the same
//      columns into memory. Ratio = plain time / pass time (1.0 = as fast).
//  (c) 10,000 small lists (10 rows) laid out as the server lays them out:
//      sealed memory files, small ones packed into a few (block_files.h),
//      against a sealed file of its own for each list. Ratio = own files'
//      time / packed time; and the descriptors each way holds at the end.
// Usage: tarnwick-bench-core [ROWS]   (default 1000000)
#include <sqlite3.h>
#include <sys/resource.h>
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
#include "platform/ipc/block_files.h"
#include "platform/ipc/memfd.h"
#include "platform/records/record_block_builder.h"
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

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// A 10-row list, as a load builds it, into `storage` (null: the heap).
std::shared_ptr<const tarnwick::RecordBlock> SmallList(int list, tarnwick::BlockStorage* storage) {
  tarnwick::RecordBlockBuilder b;
  b.AddColumn("name", tarnwick::DataType::kVarWChar, 0, false);
  b.AddColumn("id", tarnwick::DataType::kInteger, 0, false);
  for (int r = 0; r < 10; ++r) {
    b.AppendBytes(0, "Item number " + std::to_string(list * 10 + r));
    b.AppendInt64(1, list * 10 + r);
    b.EndRow();
  }
  return b.Finish(storage);
}

struct ManyLists {
  double seconds;
  std::size_t descriptors;
};

// (c) Every list kept, as a server keeps its clients' lists.
ManyLists PackedLists(int lists) {
  const std::size_t before = OpenDescriptors();
  tarnwick::bus::MemfdBlockStorage storage;
  std::vector<std::shared_ptr<const tarnwick::RecordBlock>> kept;
  const auto start = Clock::now();
  for (int i = 0; i < lists; ++i) kept.push_back(SmallList(i, &storage));
  return {Seconds(Clock::now() - start), OpenDescriptors() - before};
}
ManyLists OwnFiles(int lists) {
  const std::size_t before = OpenDescriptors();
  std::vector<tarnwick::bus::ReadOnlyMapping> kept;
  const auto start = Clock::now();
  for (int i = 0; i < lists; ++i) {
    const auto block = SmallList(i, nullptr);
    const tarnwick::bus::UniqueFd fd = tarnwick::bus::CreateSealedMemfd("own", block->bytes());
    kept.push_back(tarnwick::bus::ReadOnlyMapping::Map(fd.get()));
  }
  return {Seconds(Clock::now() - start), OpenDescriptors() - before};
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

  // (c) Alternating, median of 5; the descriptor limit must allow the own
  // files (the server raises its soft limit to the hard one, as here).
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  const int lists = 10000;
  std::vector<double> packed_s, own_s;
  ManyLists packed{}, own{};
  for (int round = 0; round < 5; ++round) {
    own = OwnFiles(lists);
    own_s.push_back(own.seconds);
    packed = PackedLists(lists);
    packed_s.push_back(packed.seconds);
  }
  std::printf("%-44s %10.1f us %10.1f us %8.2f\n", "10,000 small lists laid out, per list", Median(packed_s) * 1e6 / lists,
              Median(own_s) * 1e6 / lists, Median(own_s) / Median(packed_s));
  std::printf("%-44s %13zu %12zu %8s\n", "  descriptors held for them", packed.descriptors, own.descriptors, "-");
  std::filesystem::remove(path);
  return 0;
}
