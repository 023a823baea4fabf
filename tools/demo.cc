// tarnwick-demo: the list cache in one process. Creates the sample database,
// registers three lists on an ADComboDB, runs the event loop while the timer
// loads them (printing each event as it comes), then prints the lists.
//
//   tarnwick-demo [DATABASE]          run the demo on DATABASE (default:
//                                     tarnwick-sample.db in the current folder)
//   tarnwick-demo --create-sample PATH   only create the sample database
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "combo/ADComboDB.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/loop_timer.h"
#include "platform/loop/system_sleeper.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/provider_data_access.h"
#include "tools/sample_database.h"
#include "tools/table_format.h"

namespace {

using Clock = std::chrono::steady_clock;

// Event sink that stamps each event with the time elapsed since `start` and records Ready for
// main, which polls `ready` between turns of the loop.
class PrintingSink : public tarnwick::ADComboDBEvents {
 public:
  explicit PrintingSink(Clock::time_point start) : start_(start) {}
  void DataSourceReady(const std::string& name) override { Print("DataSourceReady(\"" + name + "\")"); }
  void Ready() override {
    Print("Ready()");
    ready = true;
  }
  // Public because the wait condition in main reads it; it goes from false to true once and
  // nothing here resets it, so one sink serves one run.
  bool ready = false;

 private:
  void Print(const std::string& what) const {
    // A steady clock keeps the elapsed time from jumping when the system time is changed.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    std::printf("[%6lld ms] %s\n", static_cast<long long>(ms), what.c_str());
    // Without the flush, output sent to a pipe or file would be held in stdio's buffer and the
    // events would not show up as they happen.
    std::fflush(stdout);
  }
  Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "--create-sample") == 0) {
      tarnwick::CreateSampleDatabase(argv[2]);
      return 0;
    }
    // A single argument starting with '-' is refused rather than taken as a path, so a mistyped
    // option, or --create-sample without its PATH, does not create a database file of that name.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
      std::fprintf(stderr, "usage: %s [DATABASE]\n       %s --create-sample PATH\n", argv[0], argv[0]);
      return 2;
    }
    const std::string path = argc == 2 ? argv[1] : "tarnwick-sample.db";
    // Runs on each start, so a file already at this path is replaced, including one named on the
    // command line.
    tarnwick::CreateSampleDatabase(path);
    const std::string connect = "Provider=SQLite;Data Source=" + path;

    tarnwick::PrepareProcessForDrivers();
    // The loop, timers, data access and sleeper are declared before `db`; locals are destroyed in
    // reverse order, so this handle to the cache is released while they still exist.
    tarnwick::EventLoop loop;
    tarnwick::LoopTimerFactory timers(loop);
    tarnwick::ProviderDataAccess data(
        std::make_shared<tarnwick::ProviderRegistry>(tarnwick::BuiltinProviders()));
    tarnwick::SystemSleeper sleeper;
    auto db = tarnwick::ADComboDB::Create({timers, data, sleeper});
    auto sink = std::make_shared<PrintingSink>(Clock::now());
    db->Init(0);
    db->Advise(sink);

    std::printf("Registering lists on %s\n", path.c_str());
    db->AddComboList(connect, "Articles", "Name", "ID", "Active=1");
    db->AddComboList(connect, "Countries", "Name", "Code");
    db->AddComboList(connect, "Units", "Label", "Code");

    // Ends on Ready or on the first tick error, so a failed load is reported at once instead of
    // using up the ten seconds.
    if (!loop.RunUntil([&] { return sink->ready || db->LastTickError(); }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "The lists did not load within 10 seconds.\n");
      return 1;
    }
    // The wait also succeeds when a tick failed, so this must come before the lists are read;
    // throwing sends the error to the handlers below, which print it and return 1.
    if (db->LastTickError()) throw *db->LastTickError();
    for (const char* name : {"Articles", "Countries", "Units"}) {
      std::printf("\n%s\n%s", name, tarnwick::FormatTable(db->ComboList(name)->Rows()).c_str());
    }
    return 0;
  } catch (const tarnwick::AutomationError& e) {
    std::fprintf(stderr, "error %s (%s): %s\n", e.HexNumber().c_str(), e.source().c_str(), e.description().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
