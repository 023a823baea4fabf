// tarnwick-bench-dbus: what a ComboList across the bus costs, side by side
// with its floor, in one run on a private bus that the program starts:
//   - the round trip of a trivial D-Bus call to the server (Peer.Ping);
//   - ComboList of a loaded 100-row list (the record set arrives as a
//     sealed memfd, is mapped and validated);
//   - ComboList of a loaded 100,000-row list, reading every row;
//   - the same 100,000 rows read in-process from the core.
// Targets: 100-row ComboList within 1.3 x the floor; 100,000-row within
// 2 x (floor + in-process read).
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "client/combo_db.h"
#include "client/session.h"
#include "combo/ADComboDB.h"
#include "platform/bus/errors.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/provider_data_access.h"
#include "platform/data/driver.h"
#include "platform/records/record_cursor.h"
#include "platform/loop/system_sleeper.h"
#include "platform/loop/sleeper.h"
#include "platform/loop/loop_timer.h"
#include "platform/loop/tick_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median of `runs` timings of `f`, in microseconds.
double MedianUs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Reads every field of every row, as a client filling a combo box would.
std::size_t ReadAll(tarnwick::RecordCursor& c) {
  std::size_t bytes = 0;
  for (c.MoveFirst(); !c.IsEOF(); c.MoveNext())
    for (std::size_t f = 0; f < c.FieldCount(); ++f) {
      const tarnwick::Variant v = c.Value(f);
      bytes += v.kind() == tarnwick::Variant::Kind::kText ? v.AsBytes().size() : 8;
    }
  return bytes;
}

void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE Small(name TEXT, id INTEGER); CREATE TABLE Big(name TEXT, id INTEGER);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100000)"
               " INSERT INTO Big SELECT 'Item number ' || i, i FROM n;"
               "INSERT INTO Small SELECT name, id FROM Big WHERE id <= 100;",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

struct PrivateDaemon {
  std::string dir, address;
  pid_t pid = 0;
  PrivateDaemon() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    std::filesystem::create_directories(dir + "/services");
    std::ofstream(dir + "/services/Tarnwick.ADComboDB.service")
        << "[D-BUS Service]\nName=Tarnwick.ADComboDB\nExec=" << TARNWICK_SERVER_PATH << "\n";
    std::ofstream(dir + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << dir << "/bus</listen><auth>EXTERNAL</auth>"
        << "<servicedir>" << dir << "/services</servicedir><policy context=\"default\">"
        << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
        << "</policy></busconfig>\n";
    FILE* out = popen(("dbus-daemon --config-file=" + dir + "/bus.conf --print-address=1 --print-pid=1 --fork").c_str(), "r");
    char line[512];
    if (out && fgets(line, sizeof line, out)) address = line;
    if (out && fgets(line, sizeof line, out)) pid = static_cast<pid_t>(atoi(line));
    if (out) pclose(out);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
  }
  ~PrivateDaemon() {
    if (pid > 0) kill(pid, SIGTERM);
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

int main() {
  using namespace tarnwick;
  try {
    PrivateDaemon daemon;
    const std::string database = daemon.dir + "/bench.db";
    MakeDatabase(database);
    const std::string cs = "Data Source=" + database;

    auto session = client::internal::Session::ConnectTo(daemon.address);
    auto db = session.CreateObject();
    db->Init(0);
    db->AddComboList(cs, "Small", "name", "id");
    db->AddComboList(cs, "Big", "name", "id");
    db->ComboList("Small");  // loads both lists and writes their files once
    db->ComboList("Big");

    const double floor = MedianUs(2000, [&] {
      auto ping = bus::NewMethodCall(session.Bus().get(), db->Server().c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
      session.Bus().Call(ping, std::chrono::seconds(10));
    });
    const double small = MedianUs(2000, [&] {
      auto rs = db->ComboList("Small");
      if (!rs || rs->RecordCount() != 100) throw std::runtime_error("Small: wrong row count");
    });
    std::size_t remote_bytes = 0;
    const double big = MedianUs(30, [&] {
      auto rs = db->ComboList("Big");
      remote_bytes = ReadAll(rs->Cursor());
    });

    EventLoop loop;
    LoopTimerFactory timers(loop);
    ProviderDataAccess data(std::make_shared<const ProviderRegistry>(BuiltinProviders()));
    SystemSleeper sleeper;
    auto local = ADComboDB::Create(ComboEnv{timers, data, sleeper});
    local->Init(0);
    local->AddComboList(cs, "Big", "name", "id");
    local->ComboList("Big");
    std::size_t local_bytes = 0;
    const double in_process = MedianUs(30, [&] {
      RecordCursor c(local->ComboList("Big")->Rows());
      local_bytes = ReadAll(c);
    });
    if (local_bytes != remote_bytes) throw std::runtime_error("remote and local rows differ");
    db->Release();

    std::printf("%-52s %12s %10s %8s\n", "measurement (median)", "time", "ratio", "target");
    std::printf("%-52s %10.1f us %10s %8s\n", "floor: trivial call round trip (Peer.Ping)", floor, "1.00", "");
    std::printf("%-52s %10.1f us %9.2fx %7s\n", "ComboList, 100 rows (vs floor)", small, small / floor, "<=1.3");
    std::printf("%-52s %10.1f us %10s %8s\n", "in-process read of 100,000 rows", in_process, "", "");
    std::printf("%-52s %10.1f us %9.2fx %7s\n", "ComboList, 100,000 rows + read (vs floor+in-process)", big,
                big / (floor + in_process), "<=2.0");
    return 0;
  } catch (const AutomationError& e) {
    std::cerr << "error " << e.HexNumber() << " " << e.source() << ": " << e.description() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
