// Randomized calls through the real server: several clients at once, each
// on its own thread and its own connection (on the bus and on direct
// connections), each with two objects, running random sequences of Init,
// AddComboList (of lists that load and one whose table does not exist),
// Refresh, ComboList, release, and random nested registrations and refreshes from their sinks.
// Checked throughout: every call is answered, with rows that are the
// table's or with one of the errors these calls may give; the server never
// dies; at the end every object's lists load with their rows. On the
// sanitizer build the server itself runs under the sanitizers.
//
// Each client's sequence comes from the seed (TARNWICK_SERVER_RANDOM_SEED
// picks one; TARNWICK_SERVER_RANDOM_STEPS sets each client's steps); how
// the clients interleave is up to the scheduler, so a failure prints the
// seed and each client's last steps.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

struct ListTable {
  const char* name;
  const char* visible;
  const char* item;
  std::vector<std::string> rows;  // empty: the table does not exist
};
const ListTable kLists[] = {
    {"Countries", "name", "code", {"Germany", "France", "Italy"}},
    {"Units", "label", "id", {"piece", "box"}},
    {"Nowhere", "name", "id", {}},
};

const ListTable* TableNamed(const std::string& name) {
  for (const ListTable& l : kLists)
    if (name == l.name) return &l;
  return nullptr;
}

// The errors these calls may give: a missing table, a pass that did not end
// within ComboList's wait (its sinks busy with other calls), a load refused
// past the nesting bound, Refresh of a name not registered, and a call on an
// object released by a sink meanwhile.
bool Expected(std::int32_t number) {
  return number == hresult::kNoSuchTable || number == hresult::kComboListTimeout ||
         number == hresult::kNestedTooDeep || number == hresult::kInvalidArg || number == hresult::kDisconnected;
}

class Client {
 public:
  Client(const std::string& address, bool direct, std::uint64_t seed, std::string cs)
      : session_(client::Session::ConnectTo(address, {.direct = direct})), rng_(seed), cs_(std::move(cs)) {
    session_.SetCallTimeout(60s);
    for (auto& o : objects_) Renew(o);
  }

  // Runs `steps` random steps; returns a description of the first fault.
  std::string Run(int steps) {
    for (int i = 0; i < steps; ++i) {
      auto& o = objects_[Roll(2)];
      std::string fault = Step(o, false);
      if (!fault.empty()) return fault;
      session_.Process();
    }
    // At the end each object's loadable lists load with their rows, with
    // no more nested calls.
    finishing_ = true;
    for (auto& o : objects_) {
      std::string fault = Call("final Init", [&] { o.db->Init(0); });
      for (const ListTable& l : kLists) {
        if (l.rows.empty()) continue;
        if (fault.empty()) fault = Call("final Add", [&] { o.db->AddComboList(cs_, l.name, l.visible, l.item); });
        // A pass of this object still delivering its events when the call
        // arrives makes ComboList sleep out its wait and time out (as
        // documented): the next one finds the pass over.
        for (int attempt = 0; fault.empty() && attempt < 3; ++attempt) {
          fault = Fetch(o, l.name, true);
          if (fault.find("no rows at the end") == std::string::npos) break;
          if (attempt < 2) fault.clear();
        }
      }
      if (!fault.empty()) return fault;
    }
    return {};
  }
  std::string History() const {
    std::string h;
    for (const std::string& s : history_) h += "    " + s + "\n";
    return h;
  }

 private:
  struct Object {
    std::unique_ptr<client::ComboDB> db;
    int depth = 0;
  };

  int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void Renew(Object& o) {
    o.db = session_.CreateObject();
    o.db->Init(0);
    o.db->OnDataSourceReady([this, &o](const std::string&) { Nested(o); });
    o.db->OnReady([this, &o] { Nested(o); });
  }

  void Nested(Object& o) {
    // A random nested call, two levels deep at most.
    if (finishing_ || o.depth >= 2 || Roll(3) != 0) return;
    ++o.depth;
    const std::string fault = Step(o, true);
    --o.depth;
    if (!fault.empty() && fault_.empty()) fault_ = fault;
  }

  void Note(const std::string& what) {
    history_.push_back(what);
    if (history_.size() > 12) history_.pop_front();
  }

  std::string Call(const std::string& what, const std::function<void()>& f) {
    Note(what);
    try {
      f();
    } catch (const AutomationError& e) {
      if (!Expected(e.number())) return what + ": unexpected error " + e.HexNumber() + " " + e.description();
      history_.back() += " = " + e.HexNumber();
    }
    return fault_;
  }

  std::string Fetch(Object& o, const std::string& name, bool must_load) {
    std::shared_ptr<client::Recordset> rs;
    std::string fault = Call("ComboList " + name, [&] {
      rs = o.db->ComboList(name);
      if (!rs) return;
      const ListTable* table = TableNamed(name);
      std::vector<std::string> rows;
      for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext()) rows.push_back(rs->Value(std::size_t{0}).ToString());
      if (!table || rows != table->rows) fault_ = "ComboList " + name + ": rows that are not the table's";
    });
    if (fault.empty() && must_load && !rs) fault = "ComboList " + name + ": no rows at the end";
    return fault;
  }

  // A nested ComboList of an object whose pass is delivering events cannot
  // run that pass: it sleeps out its ten seconds, holding the server (the
  // core's model test covers it); nested calls here register and refresh.
  std::string Step(Object& o, bool nested) {
    const ListTable& l = kLists[Roll(3)];
    switch (nested ? Roll(2) : Roll(6)) {
      case 0: return Call("Add " + std::string(l.name), [&] { o.db->AddComboList(cs_, l.name, l.visible, l.item); });
      case 1: return Call("Refresh " + std::string(l.name), [&] { o.db->Refresh(Roll(2) ? l.name : ""); });
      case 2:
      case 3: return Fetch(o, l.name, false);
      case 4: return Call("Init", [&] { o.db->Init(0); });
      default:
        Note("Release");
        o.db->Release();
        Renew(o);
        return fault_;
    }
  }

  client::Session session_;
  std::mt19937_64 rng_;
  std::string cs_;
  Object objects_[2];
  std::deque<std::string> history_;
  std::string fault_;  // from a nested call
  bool finishing_ = false;
};

class RandomServerTest : public ServerTest {};

TEST_F(RandomServerTest, RandomCallsAndNestedCallsFromSeveralClientsOnBothTransports) {
  const char* seed_env = std::getenv("TARNWICK_SERVER_RANDOM_SEED");
  const char* steps_env = std::getenv("TARNWICK_SERVER_RANDOM_STEPS");
  const std::uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 1;
  const int steps = steps_env ? std::atoi(steps_env) : 60;
  // One object that stays holds the server for the whole test.
  auto keeper_session = Connect({.direct = false});
  auto keeper = CountriesObject(keeper_session);
  ASSERT_TRUE(keeper->ComboList("Countries"));
  const pid_t server = bus_.ServerPid();
  ASSERT_GT(server, 0);

  constexpr int kClients = 4;  // two on the bus, two direct
  std::vector<std::string> faults(kClients), histories(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      try {
        Client client(bus_.address(), c % 2 == 1, seed * 100 + static_cast<std::uint64_t>(c), bus_.ConnectionString());
        faults[c] = client.Run(steps);
        histories[c] = client.History();
      } catch (const std::exception& e) {
        faults[c] = std::string("client failed: ") + e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (int c = 0; c < kClients; ++c)
    EXPECT_EQ(faults[c], "") << "seed " << seed << " (TARNWICK_SERVER_RANDOM_SEED), client " << c
                             << (c % 2 ? " (direct)" : " (bus)") << ", last steps:\n"
                             << histories[c];
  EXPECT_EQ(bus_.ServerPid(), server) << "the same server serves on";
  EXPECT_TRUE(keeper->ComboList("Countries"));
}

}  // namespace
}  // namespace tarnwick::testing
