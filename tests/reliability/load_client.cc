// tarnwick-load-client: one client process of the load test.
//   tarnwick-load-client ADDRESS SQLITE_FILE CALLS
// The PostgreSQL connection string comes in TARNWICK_LOAD_PG (never on a
// command line, where other users could read its password).
//
// Makes 4 objects of 20 lists (10 on SQLite, 10 on PostgreSQL), then CALLS
// ComboList calls spread over them, with a Refresh storm every 250 calls
// and a new registration every 500, and a final Refresh of everything. It
// checks every event against the rules: only registered names; a list at
// most once per pass (between two Ready); every registration loaded and
// followed by Ready; the final Refresh loads every list and ends with
// Ready. Prints "ok calls=... ready=... loaded=..." and exits 0, or prints
// "fail <why>" and exits 1.
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/combo_db.h"
#include "tarnwick/session.h"
#include "platform/base/automation_error.h"
#include "platform/records/variant.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

constexpr int kObjects = 4;
constexpr int kListsPerKind = 10;
constexpr std::int64_t kRowsPerList = 50;
constexpr int kExtraTables = 8;  // t10 .. t17, registered one by one during the run
constexpr auto kWait = std::chrono::seconds(300);  // an upper bound, not a target

struct Failure {
  std::string why;
};

struct Object {
  std::unique_ptr<client::ComboDB> db;
  std::set<std::string> registered;
  std::vector<std::string> names;  // in registration order
  std::set<std::string> in_pass;   // names loaded since the last Ready
  std::size_t ready = 0, loaded = 0;
  std::size_t mark = 0;            // Ready count when the last wait began
  std::set<std::string> since_mark;
  std::string problem;  // the first broken rule (handlers must not throw)

  void Attach() {
    db->OnDataSourceReady([this](const std::string& name) {
      if (!registered.count(name) && problem.empty()) problem = "DataSourceReady for an unregistered name " + name;
      if (!in_pass.insert(name).second && problem.empty()) problem = "a list loaded twice in one pass: " + name;
      since_mark.insert(name);
      ++loaded;
    });
    db->OnReady([this] {
      in_pass.clear();
      ++ready;
    });
  }
  void Register(const std::string& cs, const std::string& table, const std::string& visible, const std::string& item) {
    db->AddComboList(cs, table, visible, item);
    if (registered.insert(table).second) names.push_back(table);
  }
  void StartWaiting() {
    mark = ready;
    since_mark.clear();
  }
  // Every name in `wanted` loaded since StartWaiting, and a Ready after.
  bool Done(const std::set<std::string>& wanted) const {
    if (ready == mark || !in_pass.empty()) return false;
    for (const auto& n : wanted)
      if (!since_mark.count(n)) return false;
    return true;
  }
};

void WaitAll(client::Session& s, std::vector<Object>& objects, const std::vector<std::set<std::string>>& wanted,
             const char* what) {
  const bool ok = s.RunUntil(
      [&] {
        for (std::size_t i = 0; i < objects.size(); ++i)
          if (!objects[i].Done(wanted[i])) return false;
        return true;
      },
      kWait);
  for (const auto& obj : objects)
    if (!obj.problem.empty()) throw Failure{obj.problem};
  if (!ok) {
    std::string state;
    for (std::size_t i = 0; i < objects.size(); ++i)
      state += " [object " + std::to_string(i) + ": ready " + std::to_string(objects[i].ready) + " since " +
               std::to_string(objects[i].mark) + ", loaded " + std::to_string(objects[i].since_mark.size()) + " of " +
               std::to_string(wanted[i].size()) + ", in pass " + std::to_string(objects[i].in_pass.size()) + "]";
    // The pass that ComboList runs tells why the lists did not load.
    try {
      objects[0].db->ComboList(objects[0].names.front());
    } catch (const AutomationError& e) {
      state += " (ComboList: " + e.HexNumber() + " " + e.description() + ")";
    }
    throw Failure{std::string("events missing after ") + what + ":" + state};
  }
}

int Run(const std::string& address, const std::string& sqlite, long calls) {
  const char* pg_env = std::getenv("TARNWICK_LOAD_PG");
  if (!pg_env) throw Failure{"TARNWICK_LOAD_PG is not set"};
  const std::string pg = pg_env;
  const std::string lite = "Data Source=" + sqlite;

  auto s = client::Session::ConnectTo(address);
  std::vector<Object> objects(kObjects);
  std::vector<std::set<std::string>> wanted(kObjects);
  for (int o = 0; o < kObjects; ++o) {
    Object& obj = objects[o];
    obj.db = s.CreateObject();
    obj.db->Init(0);
    obj.Attach();
    obj.StartWaiting();
    for (int l = 0; l < kListsPerKind; ++l) {
      obj.Register(lite, "t" + std::to_string(l), "label", "id");
      // A repeated registration adds nothing and stops the pending load
      // timer; the registrations after it start it again.
      if (l == 0) obj.Register(lite, "t0", "label", "id");
      obj.Register(pg, "load_" + std::to_string(l), "label", "id");
    }
    wanted[o] = obj.registered;
  }
  WaitAll(s, objects, wanted, "the first registrations");

  long done = 0;
  int extra = 0;
  for (long i = 0; i < calls; ++i) {
    Object& obj = objects[i % kObjects];
    const std::string& name = obj.names[(i / kObjects) % obj.names.size()];
    const auto rs = obj.db->ComboList(name);
    if (!rs) throw Failure{"no record set for " + name};
    if (rs->RecordCount() != kRowsPerList) throw Failure{"wrong row count for " + name};
    rs->MoveLast();
    if (rs->Value(std::size_t{1}).ToString() != std::to_string(kRowsPerList)) throw Failure{"wrong last row of " + name};
    ++done;

    if (i % 250 == 249) {  // a Refresh storm: single lists on every object, then everything on one
      for (int k = 0; k < 12; ++k) objects[k % kObjects].db->Refresh(objects[k % kObjects].names[k]);
      objects[(i / 250) % kObjects].db->Refresh();
    }
    if (i % 500 == 499) {  // a registration on every object; wait until it is loaded
      const std::string table = "t" + std::to_string(kListsPerKind + (extra++ % kExtraTables));
      if (objects[0].registered.count(table)) continue;  // a repeat would only stop the timer
      for (int o = 0; o < kObjects; ++o) {
        objects[o].StartWaiting();
        objects[o].Register(lite, table, "label", "id");
        wanted[o] = {table};
      }
      WaitAll(s, objects, wanted, "a registration");
    }
  }

  // The final Refresh loads every list of every object, then Ready.
  for (int o = 0; o < kObjects; ++o) {
    objects[o].StartWaiting();
    objects[o].db->Refresh();
    wanted[o] = objects[o].registered;
  }
  WaitAll(s, objects, wanted, "the final Refresh");

  std::size_t ready = 0, loaded = 0;
  for (auto& obj : objects) {
    ready += obj.ready;
    loaded += obj.loaded;
    obj.db->Release();
  }
  std::cout << "ok calls=" << done << " ready=" << ready << " loaded=" << loaded << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tarnwick-load-client ADDRESS SQLITE_FILE CALLS\n";
    return 2;
  }
  try {
    return Run(argv[1], argv[2], std::atol(argv[3]));
  } catch (const Failure& f) {
    std::cout << "fail " << f.why << std::endl;
  } catch (const AutomationError& e) {
    std::cout << "fail " << e.HexNumber() << " " << e.source() << ": " << e.description() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "fail " << e.what() << std::endl;
  }
  return 1;
}
