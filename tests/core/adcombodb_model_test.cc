// Model-based randomized test of ADComboDB: random sequences of every
// operation (Init; AddComboList with new, repeated and case-varied names on
// shared or different connection strings; Refresh of one, all or an unknown
// name; ComboList; timer ticks; Advise and Unadvise of several sinks;
// release; failures of any data-access step), with sinks that run random
// nested operations from DataSourceReady and Ready. Each sequence runs on
// the real object (fake timer, fake data access) and on a small reference
// model of the object's state side by side; after every step the two must
// agree on the trace (results, events, nested calls, in order), the
// data-access steps taken, the registry (names, order, pending flags, which
// record set each list holds), the flags, the timer and the sleeps.
//
// Seeded and reproducible: a failure prints the seed and the shortest
// sequence that still fails. TARNWICK_MODEL_SEED=<n> runs one seed;
// TARNWICK_MODEL_SEQUENCES=<n> sets how many sequences run at most (default
// 3000, about two seconds) and TARNWICK_MODEL_SECONDS=<s> the time they may
// take (default 5, which a slow sanitizer build reaches first: it runs the
// seeds from 1 up as far as it gets); more by hand.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/combo_fixture.h"

namespace tarnwick::testing {
namespace {

// -- Operations -------------------------------------------------------------

enum class OpKind { kInit, kAdd, kRefresh, kComboList, kTick, kAdvise, kUnadvise, kRelease, kFail };

struct Op {
  Op(OpKind k, std::string n = {}, std::string c = {}, int num = 0)
      : kind(k), name(std::move(n)), connection(std::move(c)), number(num) {}
  OpKind kind;
  std::string name;        // list name (Add, Refresh, ComboList) or data-access step (Fail)
  std::string connection;  // Add
  int number = 0;          // cookie (Unadvise) or occurrence (Fail)
};

std::string Describe(const Op& op) {
  switch (op.kind) {
    case OpKind::kInit: return "Init";
    case OpKind::kAdd: return "AddComboList(\"" + op.connection + "\", \"" + op.name + "\")";
    case OpKind::kRefresh: return "Refresh(\"" + op.name + "\")";
    case OpKind::kComboList: return "ComboList(\"" + op.name + "\")";
    case OpKind::kTick: return "Tick";
    case OpKind::kAdvise: return "Advise";
    case OpKind::kUnadvise: return "Unadvise(" + std::to_string(op.number) + ")";
    case OpKind::kRelease: return "Release";
    case OpKind::kFail: return "FailAt(" + op.name + ", " + std::to_string(op.number) + ")";
  }
  return "?";
}

// Compared exactly in the model, so "A" and "a" are two lists. The empty name means every list to
// Refresh but is an ordinary name to AddComboList and ComboList.
const char* const kNames[] = {"A", "a", "B", "b", "C", "Lists", "lists", ""};
// The empty string equals the cleared current connection at the start of a pass, so a pass whose
// first pending list uses it opens nothing and ends in kNotAllowed; after a list on "c1" the
// strings differ and a connection is opened.
const char* const kConnections[] = {"c1", "c2", "C1", ""};
const char* const kSteps[] = {"connection.create", "connection.open",          "connection.close",
                              "recordset.create",  "recordset.cursorlocation", "recordset.open",
                              "recordset.detach"};

template <typename T, std::size_t N>
const T& Pick(std::mt19937_64& rng, const T (&items)[N]) {
  return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// Maps a draw from 0 to 99 to a kind by ranges: 0 to 5 is Init, 6 to 29 AddComboList, 30 to 41
// Refresh and so on. Refresh takes the empty name for 30, 33, 36 and 39, and when Pick happens to
// choose it. Arguments in braces are evaluated left to right, so the draws come in a fixed order.
Op RandomOp(std::mt19937_64& rng, bool nested) {
  const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
  Op op{OpKind::kTick};
  if (roll < 6) op.kind = OpKind::kInit;
  else if (roll < 30) op = {OpKind::kAdd, Pick(rng, kNames), Pick(rng, kConnections)};
  else if (roll < 42) op = {OpKind::kRefresh, roll % 3 == 0 ? std::string() : std::string(Pick(rng, kNames))};
  else if (roll < 60) op = {OpKind::kComboList, Pick(rng, kNames)};
  else if (roll < 76) op.kind = OpKind::kTick;
  else if (roll < 82) op.kind = OpKind::kAdvise;
  else if (roll < 87) op = {OpKind::kUnadvise, {}, {}, std::uniform_int_distribution<int>(0, 6)(rng)};
  else if (roll < (nested ? 89 : 90)) op.kind = OpKind::kRelease;
  else op = {OpKind::kFail, Pick(rng, kSteps), {}, std::uniform_int_distribution<int>(1, 4)(rng)};
  return op;
}

// What a sink does on its n-th event: nothing, or one nested operation; a
// pure function of the seed, the sink and n, so that both sides agree.
std::optional<Op> SinkAction(std::uint64_t seed, int sink, int n) {
  // A new generator per call keeps the answer independent of what ran before. Sinks are spaced
  // 1000003 apart, so sink 1 at event 5 and sink 2 at event 4 get different seeds.
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(sink) * 1000003u +
                      static_cast<std::uint64_t>(n));
  if (std::uniform_int_distribution<int>(0, 99)(rng) < 55) return std::nullopt;
  return RandomOp(rng, true);
}

// depth_ is 0 at top level and goes up around each nested call, so calls run at depths 1, 2 and 3;
// at depth 3 a sink only records its event.
constexpr int kMaxDepth = 3;  // sinks act only this many levels deep

// Turns an AutomationError into trace text, so that error numbers are compared like other results
// and a failing nested call does not unwind the pass that raised the event. Other exceptions go
// through.
std::string Result(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const AutomationError& e) {
    return "error " + e.HexNumber();
  }
}

// What each side reports after every step, compared as a whole.
struct Snapshot {
  std::vector<std::string> trace;
  std::vector<std::string> data;  // the data-access log without releases
  std::string state;
  bool operator==(const Snapshot&) const = default;
};

// -- The real object ----------------------------------------------------------

class RealWorld {
 public:
  explicit RealWorld(std::uint64_t seed) : seed_(seed) { Renew(); }

  void Run(const Op& op) {
    // Apply finishes before the line is appended, so events and nested calls stand above the line
    // of the step that caused them.
    trace_.push_back(Describe(op) + " = " + Apply(holder_, op));
    if (!holder_) Renew();  // released: the next step sees a fresh object
  }

  Snapshot Take() const {
    Snapshot s{trace_, {}, {}};
    // Releases depend on when the last reference goes, which the model does not follow, so those
    // lines are left out.
    for (const std::string& line : data_.log)
      if (line.rfind("connection.release", 0) != 0 && line.rfind("recordset.release", 0) != 0)
        s.data.push_back(line);
    std::ostringstream st;
    const ADComboDBTestPeer peer(*holder_);
    st << "inTick=" << peer.InTick() << " updating=" << peer.Updating() << " allLoaded=" << peer.AllLoaded()
       << " current=" << peer.CurrentConnection() << " sleeps=" << sleeper_.sleeps.size()
       << " timers=" << timers_.created;
    if (const ListRegistry* lists = peer.Lists()) {
      const auto items = lists->Items();
      for (std::size_t i = 0; i < lists->Count(); ++i)
        st << " [" << lists->KeyAt(i) << " " << items[i]->m_Connection << " refresh=" << items[i]->m_Refresh
           << " rs=" << data_.IdOf(items[i]->m_RS.get()) << "]";
    }
    if (holder_timer_) {
      st << " intervals=";
      for (int ms : holder_timer_->intervals) st << ms << ",";
    }
    if (holder_->LastTickError()) st << " lastTickError=" << holder_->LastTickError()->HexNumber();
    s.state = st.str();
    return s;
  }

 private:
  class Sink final : public ADComboDBEvents {
   public:
    Sink(RealWorld& w, int id, std::weak_ptr<ADComboDB> target) : w_(w), id_(id), target_(std::move(target)) {}
    void DataSourceReady(const std::string& name) override { Heard("DataSourceReady " + name); }
    void Ready() override { Heard("Ready"); }

   private:
    void Heard(const std::string& event) {
      w_.trace_.push_back("  sink " + std::to_string(id_) + ": " + event);
      // The action is drawn and n_ advanced before the depth and target checks, so an event that
      // leads to no call still counts. The model keeps the same order; a different one would shift
      // the sink's later actions.
      const std::optional<Op> op = SinkAction(w_.seed_, id_, n_++);
      if (!op || w_.depth_ >= kMaxDepth) return;
      auto target = target_.lock();
      if (!target) return;
      ++w_.depth_;
      const std::string result = w_.Apply(target, *op);
      --w_.depth_;
      w_.trace_.push_back("  sink " + std::to_string(id_) + " -> " + Describe(*op) + " = " + result);
    }
    RealWorld& w_;
    int id_;
    std::weak_ptr<ADComboDB> target_;
    int n_ = 0;
  };

  void Renew() {
    holder_ = ADComboDB::Create({timers_, data_, sleeper_});
    holder_timer_ = nullptr;
  }

  // `db` is the object the call goes to (a sink's own, even once released).
  std::string Apply(const std::shared_ptr<ADComboDB>& target, const Op& op) {
    const std::shared_ptr<ADComboDB> db = target;  // as the caller holds it
    return Result([&]() -> std::string {
      switch (op.kind) {
        case OpKind::kInit:
          db->Init(0);
          // A sink may initialise an object that holder_ has already dropped; its timer must not
          // be taken for that of the current object.
          if (db == holder_) holder_timer_ = timers_.last();  // the one it just made
          return "ok";
        case OpKind::kAdd: db->AddComboList(op.connection, op.name, "Name", "ID"); return "ok";
        case OpKind::kRefresh: db->Refresh(op.name); return "ok";
        case OpKind::kComboList: {
          const auto rs = db->ComboList(op.name);
          return rs ? "rs " + std::to_string(data_.IdOf(rs.get())) : "null";
        }
        case OpKind::kTick: {
          // The object's own timer, as the loop would raise it.
          FakeTickTimer* t = db == holder_ ? holder_timer_ : nullptr;
          return t && t->Tick() ? "ticked" : "not armed";
        }
        case OpKind::kAdvise:
          // Sink numbers run on across objects while cookies are the object's own, so the number,
          // not the cookie, selects a sink's actions.
          return "cookie " + std::to_string(db->Advise(std::make_shared<Sink>(*this, next_sink_++, db)));
        case OpKind::kUnadvise: db->Unadvise(static_cast<std::uint32_t>(op.number)); return "ok";
        case OpKind::kRelease:
          if (db == holder_) holder_.reset();
          return "ok";
        case OpKind::kFail:
          data_.FailAt(op.name, op.number, AutomationError(hresult::kNoSuchTable, "Fake provider", "injected"));
          return "ok";
      }
      return "?";
    });
  }

  std::uint64_t seed_;
  // holder_ is declared after the fakes and so is destroyed before them; the object was handed
  // them at creation and must not outlive them.
  FakeTimerFactory timers_;
  FakeDataAccess data_;
  FakeSleeper sleeper_;
  std::shared_ptr<ADComboDB> holder_;
  FakeTickTimer* holder_timer_ = nullptr;  // owned by holder_; null before its Init
  std::vector<std::string> trace_;
  int depth_ = 0;
  int next_sink_ = 1;
};

// -- The reference model --------------------------------------------------------

class ModelWorld {
 public:
  explicit ModelWorld(std::uint64_t seed) : seed_(seed) { Renew(); }

  void Run(const Op& op) {
    trace_.push_back(Describe(op) + " = " + Apply(holder_, op));
    if (!holder_) Renew();
  }

  Snapshot Take() const {
    Snapshot s{trace_, data_, {}};
    const Object& o = *holder_;
    std::ostringstream st;
    st << "inTick=" << (o.in_tick ? kTrue : kFalse) << " updating=" << kFalse
       << " allLoaded=" << (o.all_loaded ? kTrue : kFalse) << " current=" << o.current << " sleeps=" << sleeps_
       << " timers=" << timers_created_;
    if (o.lists)
      for (const auto& d : o.lists->entries)
        st << " [" << d->name << " " << d->connection << " refresh=" << (d->refresh ? kTrue : kFalse)
           << " rs=" << d->rs << "]";
    if (o.timer) {
      st << " intervals=";
      for (int ms : o.timer->intervals) st << ms << ",";
    }
    if (o.last_tick_error) st << " lastTickError=" << *o.last_tick_error;
    s.state = st.str();
    return s;
  }

 private:
  struct Timer {
    std::vector<int> intervals;
    // Setting 0 disarms, so only the last interval counts: after 0 and kTimerInterval the timer is
    // armed, after one more 0 it is not.
    bool armed() const { return !intervals.empty() && intervals.back() > 0; }
  };
  struct Desc {
    std::string name, connection, sql;
    bool refresh = true;
    int rs = 0;  // record-set id; 0 before the first load
  };
  struct Registry {
    std::vector<std::shared_ptr<Desc>> entries;
    std::shared_ptr<Desc> Find(const std::string& name) const {
      for (const auto& d : entries)
        if (d->name == name) return d;
      return nullptr;
    }
  };
  struct Object {
    std::shared_ptr<Registry> lists;
    std::shared_ptr<Timer> timer;
    bool in_tick = false, all_loaded = false;
    std::string current;
    std::vector<std::pair<std::uint32_t, int>> sinks;  // cookie, sink id
    std::uint32_t next_cookie = 1;
    std::optional<std::string> last_tick_error;
  };
  struct Sink {
    int id;
    std::weak_ptr<Object> target;
    int n = 0;
  };
  struct Failure : std::runtime_error {
    std::string number;
    explicit Failure(std::string n) : std::runtime_error(n), number(std::move(n)) {}
  };

  void Renew() { holder_ = std::make_shared<Object>(); }

  std::string Hex(std::int32_t n) { return AutomationError(n, "", "").HexNumber(); }

  // The fake's failure rule: the occurrence counts down, and the failure
  // fires (once) when it reaches zero.
  void Step(const std::string& step, int id, const std::string& text = {}) {
    data_.push_back(step + " #" + std::to_string(id) + (text.empty() ? "" : " " + text));
    // Equal keys keep insertion order, and throwing stops the countdown for the entries behind.
    // With 1 and 2 armed for the same step, the first call fires the 1 and leaves the 2 untouched,
    // so that one fires on the third call.
    auto [begin, end] = failures_.equal_range(step);
    for (auto it = begin; it != end; ++it)
      if (--it->second == 0) {
        failures_.erase(it);
        throw Failure(Hex(hresult::kNoSuchTable));
      }
  }
  void Interval(Object& o, int ms) { o.timer->intervals.push_back(ms); }

  // Init creates registry and timer together, so this one check also covers Interval, which uses
  // the timer unchecked.
  void RequireInit(const Object& o) {
    if (!o.lists) throw Failure(Hex(hresult::kUnexpected));
  }

  // Raises DataSourceReady with a name, or Ready without one. It walks a copy of the sink list, so
  // a sink advised during the event does not hear it; the cookie check skips one that an earlier
  // sink unadvised.
  void Raise(Object& o, const std::optional<std::string>& name) {
    const auto snapshot = o.sinks;
    for (const auto& [cookie, id] : snapshot) {
      bool still = false;
      for (const auto& s : o.sinks) still = still || s.first == cookie;
      if (!still) continue;
      // The reference stays valid while nested Advise calls add sinks, because inserting into a
      // map moves no elements.
      Sink& sink = sinks_.at(id);
      trace_.push_back("  sink " + std::to_string(id) + ": " + (name ? "DataSourceReady " + *name : "Ready"));
      const std::optional<Op> op = SinkAction(seed_, id, sink.n++);
      if (!op || depth_ >= kMaxDepth) continue;
      auto target = sink.target.lock();
      if (!target) continue;
      ++depth_;
      const std::string result = Apply(target, *op);
      --depth_;
      trace_.push_back("  sink " + std::to_string(id) + " -> " + Describe(*op) + " = " + result);
    }
  }

  // Runs a pass unless one is active; a nested call returns at once. The flag is cleared on
  // failure too, or no later pass could start.
  void TimerTicked(const std::shared_ptr<Object>& self) {
    Object& o = *self;
    if (o.in_tick) return;
    o.in_tick = true;
    try {
      LoadPending(self);
    } catch (...) {
      o.in_tick = false;
      throw;
    }
    o.in_tick = false;
  }

  // One pass: loads the pending lists in registration order, reusing the connection while its
  // string stays the same. The first failure ends it, and lists not yet reached stay pending.
  void LoadPending(const std::shared_ptr<Object>& self) {
    Object& o = *self;
    Interval(o, 0);
    // A nested Init replaces o.lists and a nested Add lengthens its entries; these two copies keep
    // the pass on the lists it started with.
    const std::shared_ptr<Registry> lists = o.lists;
    const auto items = lists->entries;
    std::optional<int> held;
    try {
      for (const auto& d : items) {
        // Read when the list is reached. The entries are shared, so a sink that refreshes a later
        // list gets it loaded in this same pass.
        if (!d->refresh) continue;
        // Only the previous string is compared, so lists on c1, c2 and c1 open three connections.
        // A replaced connection leaves no connection.close step.
        if (d->connection != o.current) {
          // The id is used up even if the step fails. Connections and record sets share the
          // counter: in a first pass, two lists on one connection give connection 1 and record
          // sets 2 and 3.
          const int id = next_id_++;
          Step("connection.create", id);
          Step("connection.open", id, d->connection);
          held = id;
          o.current = d->connection;
        }
        const int rs = next_id_++;
        Step("recordset.create", rs);
        Step("recordset.cursorlocation", rs);
        Step("recordset.open", rs, ADComboDB::ComposeSelect(d->name, "Name", "ID", ""));
        if (!held) throw Failure(Hex(hresult::kNotAllowed));  // no open connection
        // Both fields change before detach and the event. If detach fails, the list keeps its new
        // record set and is no longer pending, though no event is raised; if a sink refreshes the
        // list from its event, the new flag is not overwritten.
        d->rs = rs;
        d->refresh = false;
        Step("recordset.detach", rs);
        Raise(o, d->name);
      }
      if (held) {
        Step("connection.close", *held);
        held.reset();
        o.current.clear();
      }
    } catch (...) {
      // Without this, the next pass could find its first string equal to the old one and open no
      // connection.
      o.current.clear();
      throw;
    }
    // Set before Ready, so a sink that calls ComboList from there need not wait. It is set even if
    // a sink added a list meanwhile; that list stays pending and ComboList gives null for it.
    o.all_loaded = true;
    Raise(o, std::nullopt);
  }

  std::string Apply(const std::shared_ptr<Object>& target, const Op& op) {
    // At top level target refers to holder_ itself, which a nested release resets; the copy keeps
    // the object alive to the end of the call.
    const std::shared_ptr<Object> self = target;
    Object& o = *self;
    try {
      switch (op.kind) {
        case OpKind::kInit:
          o.lists = std::make_shared<Registry>();
          o.timer = std::make_shared<Timer>();
          ++timers_created_;
          Interval(o, 0);
          // An empty registry counts as loaded, so ComboList answers null without a pass.
          o.all_loaded = true;
          return "ok";
        case OpKind::kAdd:
          RequireInit(o);
          // Comes before the lookup, so adding a known name changes nothing but the timer, which
          // it leaves disarmed.
          Interval(o, 0);
          if (!o.lists->Find(op.name)) {
            o.all_loaded = false;
            o.lists->entries.push_back(std::make_shared<Desc>(Desc{op.name, op.connection, {}}));
            Interval(o, ADComboDB::kTimerInterval);
          }
          return "ok";
        case OpKind::kRefresh: {
          RequireInit(o);
          std::shared_ptr<Desc> one;
          if (!op.name.empty() && !(one = o.lists->Find(op.name))) throw Failure(Hex(hresult::kInvalidArg));
          Interval(o, 0);
          // all_loaded stays as it is, so once everything has loaded, ComboList goes on giving the
          // earlier record sets until a pass replaces them.
          if (one) one->refresh = true;
          else
            for (const auto& d : o.lists->entries) d->refresh = true;
          Interval(o, ADComboDB::kTimerInterval);
          return "ok";
        }
        case OpKind::kComboList: {
          RequireInit(o);
          if (!o.all_loaded) {
            TimerTicked(self);
            // Still unloaded after this first try means that a pass is already running, so
            // TimerTicked returned at once, or that a Ready sink added a list. In the first case
            // each round only sleeps until the limit; in the second the next round loads the new
            // list.
            int elapsed = 0;
            while (elapsed < ADComboDB::kWaitLimit && !o.all_loaded) {
              ++sleeps_;
              elapsed += ADComboDB::kWaitStep;
              TimerTicked(self);
            }
            if (!o.all_loaded) throw Failure(Hex(hresult::kComboListTimeout));
          }
          const auto d = o.lists->Find(op.name);
          if (!d || !d->rs) return "null";
          return "rs " + std::to_string(d->rs);
        }
        case OpKind::kTick: {
          if (self != holder_ || !o.timer || !o.timer->armed()) return "not armed";
          // A failure on a tick is kept in the object rather than returned, and a tick that
          // succeeds clears it. ComboList instead passes a failure to its caller and leaves this
          // field alone.
          try {
            TimerTicked(self);
            o.last_tick_error.reset();
          } catch (const Failure& f) {
            o.last_tick_error = f.number;
          }
          return "ticked";
        }
        case OpKind::kAdvise: {
          const int id = next_sink_++;
          sinks_.emplace(id, Sink{id, self});
          const std::uint32_t cookie = o.next_cookie++;
          o.sinks.emplace_back(cookie, id);
          return "cookie " + std::to_string(cookie);
        }
        case OpKind::kUnadvise: {
          for (auto it = o.sinks.begin(); it != o.sinks.end(); ++it)
            if (it->first == static_cast<std::uint32_t>(op.number)) {
              o.sinks.erase(it);
              return "ok";
            }
          throw Failure(Hex(hresult::kNoConnection));
        }
        case OpKind::kRelease:
          if (self == holder_) holder_.reset();
          return "ok";
        case OpKind::kFail:
          failures_.emplace(op.name, op.number);
          return "ok";
      }
    } catch (const Failure& f) {
      return "error " + f.number;
    }
    return "?";
  }

  std::uint64_t seed_;
  std::shared_ptr<Object> holder_;
  int timers_created_ = 0;
  std::vector<std::string> trace_;
  std::vector<std::string> data_;
  // Belongs to the world, not the object, so an armed failure outlasts a release. The same step
  // may be armed several times, hence a multimap.
  std::multimap<std::string, int> failures_;
  std::map<int, Sink> sinks_;
  int next_id_ = 1;
  int next_sink_ = 1;
  int sleeps_ = 0;
  int depth_ = 0;
};

// -- Running, shrinking ---------------------------------------------------------

std::vector<Op> RandomSequence(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Most sequences start with Init and a sink or two, as clients do.
  std::vector<Op> ops = {{OpKind::kInit}, {OpKind::kAdvise}};
  if (rng() % 2) ops.push_back({OpKind::kAdvise});
  const int length = std::uniform_int_distribution<int>(5, 40)(rng);
  for (int i = 0; i < length; ++i) ops.push_back(RandomOp(rng, false));
  return ops;
}

struct Figures {
  std::uint64_t events = 0, nested = 0;
};

// The first step at which the object and the model disagree, described; empty when none.
std::string FirstDisagreement(std::uint64_t seed, const std::vector<Op>& ops, Figures* figures = nullptr) {
  // Fresh worlds for each call make a seed and a list of steps give the same answer every time,
  // which Shrink needs. The first difference ends the run, since later ones may only follow from
  // it.
  RealWorld real(seed);
  ModelWorld model(seed);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    real.Run(ops[i]);
    model.Run(ops[i]);
    const Snapshot a = real.Take(), b = model.Take();
    // The trace holds the whole sequence so far, so it is counted once, at the last step; counting
    // at each step would count early events again.
    if (a == b) {
      if (figures && i + 1 == ops.size())
        for (const std::string& line : a.trace) {
          figures->events += line.find(": ") != std::string::npos && line.rfind("  sink ", 0) == 0;
          figures->nested += line.find(" -> ") != std::string::npos;
        }
      continue;
    }
    std::ostringstream out;
    out << "after step " << i << " (" << Describe(ops[i]) << "):\n";
    const auto diff = [&](const char* what, const std::vector<std::string>& x, const std::vector<std::string>& y) {
      if (x == y) return;
      std::size_t at = 0;
      while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
      out << "  " << what << " differ at line " << at << ":\n    object: " << (at < x.size() ? x[at] : "(end)")
          << "\n    model:  " << (at < y.size() ? y[at] : "(end)") << "\n";
    };
    diff("traces", a.trace, b.trace);
    diff("data-access steps", a.data, b.data);
    if (a.state != b.state) out << "  state:\n    object: " << a.state << "\n    model:  " << b.state << "\n";
    return out.str();
  }
  return {};
}

// The shortest sequence found, by dropping single steps while it still fails.
std::vector<Op> Shrink(std::uint64_t seed, std::vector<Op> ops) {
  // Goes round again after any success, because dropping one step can make another unnecessary. In
  // the end no single step can be dropped, though a pair might.
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (std::size_t i = ops.size(); i-- > 0;) {
      std::vector<Op> candidate = ops;
      candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(i));
      // Any disagreement counts, not just the one first found. Dropping an Advise also renumbers
      // the later sinks and so changes what they do.
      if (!FirstDisagreement(seed, candidate).empty()) {
        ops = std::move(candidate);
        smaller = true;
      }
    }
  }
  return ops;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(ADComboDBModelTest, RandomSequencesWithNestedCallsAgreeWithTheModel) {
  const std::uint64_t one_seed = EnvNumber("TARNWICK_MODEL_SEED", 0);
  const std::uint64_t sequences = one_seed ? 1 : EnvNumber("TARNWICK_MODEL_SEQUENCES", 3000);
  const std::uint64_t first = one_seed ? one_seed : 1;
  const auto budget = std::chrono::seconds(EnvNumber("TARNWICK_MODEL_SECONDS", 5));
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t steps = 0, ran = 0;
  Figures figures;
  for (std::uint64_t seed = first; seed < first + sequences; ++seed) {
    if (ran > 0 && std::chrono::steady_clock::now() - start > budget) break;  // how much runs, not a check
    ++ran;
    const std::vector<Op> ops = RandomSequence(seed);
    steps += ops.size();
    const std::string disagreement = FirstDisagreement(seed, ops, &figures);
    if (disagreement.empty()) continue;
    const std::vector<Op> shortest = Shrink(seed, ops);
    std::string listing;
    for (const Op& op : shortest) listing += "    " + Describe(op) + "\n";
    FAIL() << "seed " << seed << " (rerun with TARNWICK_MODEL_SEED=" << seed << "): the object and the model "
           << "disagree " << FirstDisagreement(seed, shortest) << "  shortest failing sequence ("
           << shortest.size() << " of " << ops.size() << " steps; sinks act by seed):\n"
           << listing;
  }
  // The check that follows scales with the run: 3000 sequences need more than 750 nested calls.
  std::printf("model test: %llu sequences, %llu top-level steps, %llu events, %llu nested calls, seeds %llu..%llu\n",
              static_cast<unsigned long long>(ran), static_cast<unsigned long long>(steps),
              static_cast<unsigned long long>(figures.events), static_cast<unsigned long long>(figures.nested),
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + ran - 1));
  // A run that never reaches the nested paths would prove nothing.
  EXPECT_GT(figures.nested, ran / 4);
}

}  // namespace
}  // namespace tarnwick::testing
