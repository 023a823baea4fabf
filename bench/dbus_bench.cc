// tarnwick-bench-dbus: what a ComboList across the bus costs, side by side
// with its floor, in one run on a private bus that the program starts:
//   - the round trip of a trivial D-Bus call to the server (Peer.Ping);
//   - ComboList of a loaded 100-row list (the record set arrives as a
//     sealed memfd, is mapped and validated);
//   - ComboList of a loaded 100,000-row list, reading every row;
//   - the same 100,000 rows read in-process from the core.
// Targets: 100-row ComboList within 1.3 x the floor; 100,000-row within
// 2 x (floor + in-process read).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tarnwick/combo_db.h"
#include "tarnwick/session.h"
#include "tests/support/client_internals.h"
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
#include "tests/support/private_bus.h"
#include "tests/support/sample_database.h"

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

}  // namespace

int main() {
  using namespace tarnwick;
  try {
    testing::PrivateBus daemon;
    const std::string database = daemon.dir() + "/bench.db";
    testing::CreateItemsDatabase(database, 100000);
    const std::string cs = "Data Source=" + database;

    auto session = client::Session::ConnectTo(daemon.address());
    auto db = session.CreateObject();
    db->Init(0);
    db->AddComboList(cs, "Small", "name", "id");
    db->AddComboList(cs, "Big", "name", "id");
    db->ComboList("Small");  // loads both lists and writes their files once
    db->ComboList("Big");

    const double floor = MedianUs(2000, [&] {
      auto ping = bus::NewMethodCall(testing::BusOf(session).get(), db->Server().c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
      testing::BusOf(session).Call(ping, std::chrono::seconds(10));
    });
    const double small = MedianUs(2000, [&] {
      auto rs = db->ComboList("Small");
      if (!rs || rs->RecordCount() != 100) throw std::runtime_error("Small: wrong row count");
    });
    std::size_t remote_bytes = 0;
    const double big = MedianUs(30, [&] {
      auto rs = db->ComboList("Big");
      auto cursor = testing::CursorOf(*rs);
      remote_bytes = ReadAll(cursor);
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
