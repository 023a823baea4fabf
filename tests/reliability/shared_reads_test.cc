// Reads shared between clients, against real tarnwick-loader processes and
// real databases (a SQLite file and the throwaway PostgreSQL cluster): a
// request joins a read only if its statement goes out after the request
// came, so every result holds what was committed before its request;
// failures reach every reader
// of a read unchanged; a reader that goes away costs the others nothing; a
// read never holds up one of another key.
//
// The tests make reads wait for a loader by holding the only loader the
// pool allows for the database (a lease of its key), and learn that a
// request has joined from the table's counts, never from a sleep.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/base/error_numbers.h"
#include "platform/ipc/block_files.h"
#include "platform/loader/loader_data_access.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/support/sample_database.h"

namespace tarnwick::loader {
namespace {

using namespace std::chrono_literals;
using testing::PgCluster;

// One provider's database, with `shared_items(v)` to read and change.
struct Database {
  const char* name;
  std::function<std::string()> why_not;  // empty when usable
  std::function<std::string()> connection_string;
  std::function<void(const std::string& sql)> run;  // as the owner, committed on return
  const char* endless;                               // a statement that never ends on its own
};

class SharedReadsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnwick-shared-reads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string file = (dir_ / "items.db").string();
    if (std::string(GetParam()) == "SQLite") {
      db_ = {"SQLite", [] { return std::string(); }, [file] { return "Data Source=" + file; },
             [file](const std::string& sql) { testing::ChangeSqliteDatabase(file, sql); },
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n"};
      testing::CreateSqliteDatabase(file, "CREATE TABLE shared_items(v INTEGER)");
    } else {
      pg_.emplace(PgCluster::FromEnv("TARNWICK_REL_PG_ENV"));
      const PgCluster* pg = &*pg_;
      db_ = {"PostgreSQL", [pg] { return pg->why(); }, [pg] { return pg->ConnectionString(); },
             [pg](const std::string& sql) { ASSERT_TRUE(pg->Admin(sql)) << sql; },
             "SELECT 1 FROM pg_sleep(3600)"};
      if (!pg->why().empty()) return;
      db_.run("DROP TABLE IF EXISTS shared_items; CREATE TABLE shared_items(v integer); GRANT SELECT ON shared_items TO " +
              pg->Get("TARNWICK_PG_USER"));
    }
    db_.run("INSERT INTO shared_items VALUES (1), (2), (3)");
    LoaderSettings settings;
    settings.program = TARNWICK_LOADER_PATH;
    settings.per_database = 1;
    pool_ = std::make_shared<LoaderPool>(settings);
  }
  void TearDown() override {
    held_ = {};
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string Cs() const { return db_.connection_string(); }
  // A client's own data access and an open connection of it.
  std::shared_ptr<Connection> Connect(const std::string& more = "") {
    data_.push_back(std::make_unique<LoaderDataAccess>(pool_, std::make_shared<bus::MemfdBlockStorage>()));
    auto conn = data_.back()->CreateConnection();
    conn->Open(Cs() + more, "", "", adConnectUnspecified);
    return conn;
  }
  FinishedResults::Counts Kept() { return pool_->results().counts(); }
  // Commits `sql` from another process.
  void RunElsewhere(const std::string& sql) {
    if (pg_) {
      db_.run(sql);  // psql
      return;
    }
    testing::ChildProcess child([&] {
      db_.run(sql);
      return 0;
    });
    ASSERT_EQ(child.Wait(30s), 0);
  }
  // PostgreSQL's count of full scans of shared_items, once every loader's
  // session has ended (a session reports its counts as it ends).
  std::int64_t SeqScans() {
    pool_.reset();
    const std::string user = pg_->Get("TARNWICK_PG_USER");
    std::string out;
    for (int i = 0; i < 500; ++i) {
      out = PgQuery("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + user + "'");
      if (out == "0") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(out, "0") << "a loader's session outlived its pool";
    return std::stoll(PgQuery("SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'shared_items'"));
  }
  // One value, by psql as the administrator.
  std::string PgQuery(const std::string& sql) {
    const std::string command = "psql -X -A -t -q -h '" + pg_->Get("TARNWICK_PG_SOCKET_DIR") + "' -p " +
                                pg_->Get("TARNWICK_PG_PORT") + " -U '" + pg_->Get("TARNWICK_PG_ADMIN") + "' -d '" +
                                pg_->Get("TARNWICK_PG_DATABASE") + "' -c \"" + sql + "\"";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // The database's only loader, held: reads of it wait for it.
  void Hold() {
    held_ = pool_->Acquire(DatabaseKey(Cs()), std::chrono::steady_clock::now() + 30s, [] { return false; });
    ASSERT_TRUE(held_);
  }
  void Release() { held_ = {}; }
  // Bounded wait for the table's counts to say `done`.
  bool Await(const std::function<bool(const SharedReads::Counts&)>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done(pool_->reads().counts())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  SharedReads::Counts Counts() { return pool_->reads().counts(); }

  static std::vector<std::string> Column(const RecordBlock& block) {
    std::vector<std::string> values;
    for (std::uint64_t r = 0; r < block.row_count(); ++r) values.push_back(block.Value(0, r).ToString());
    return values;
  }

  Database db_;
  std::optional<PgCluster> pg_;
  std::filesystem::path dir_;
  std::shared_ptr<LoaderPool> pool_;
  std::vector<std::unique_ptr<LoaderDataAccess>> data_;
  LoaderPool::Lease held_;
};

constexpr const char* kRows = "SELECT v FROM shared_items ORDER BY v";
const std::vector<std::string> kOld{"1", "2", "3"};
const std::vector<std::string> kNew{"1", "2", "3", "4"};
constexpr const char* kChange = "INSERT INTO shared_items VALUES (4)";

#define REQUIRE_DATABASE() TARNWICK_REQUIRE(db_.why_not())

// Requests that come while a read waits for a loader join it: one read,
// one result for all, and a request made after a committed change (the
// last one here) sees the change.
TEST_P(SharedReadsTest, RequestsWhileAReadWaitsJoinItAndSeeWhatWasCommittedBeforeThem) {
  REQUIRE_DATABASE();
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(Connect());
  Hold();
  const auto before = Counts();
  std::vector<std::future<std::shared_ptr<const RecordBlock>>> reads;
  for (int i = 0; i < 3; ++i)
    reads.push_back(std::async(std::launch::async, [&, i] { return conns[i]->Execute(kRows); }));
  ASSERT_TRUE(Await([&](const auto& c) { return c.joined == before.joined + 2; }));
  db_.run(kChange);
  reads.push_back(std::async(std::launch::async, [&] { return conns[3]->Execute(kRows); }));
  ASSERT_TRUE(Await([&](const auto& c) { return c.joined == before.joined + 3; }));
  Release();
  std::vector<std::shared_ptr<const RecordBlock>> blocks;
  for (auto& r : reads) blocks.push_back(r.get());
  for (const auto& b : blocks) EXPECT_EQ(Column(*b), kNew);
  EXPECT_EQ(Counts().reads, before.reads + 1) << "the joined requests reached the database again";
}

// A result that was sent to the database, or finished, before a change is
// never what a later request gets.
TEST_P(SharedReadsTest, ARequestAfterAChangeNeverGetsAReadThatBeganBeforeIt) {
  REQUIRE_DATABASE();
  const std::string slow = std::string(GetParam()) == "SQLite"
                               ? std::string(kRows)
                               : std::string("SELECT v FROM shared_items, pg_sleep(0.3) ORDER BY v");
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished before the change" : "running at the change");
    db_.run("DELETE FROM shared_items WHERE v = 4");
    auto first = Connect();
    auto later = Connect();
    const auto before = Counts();
    auto running = std::async(std::launch::async, [&] { return first->Execute(slow); });
    // Sent: no longer waiting for a loader.
    ASSERT_TRUE(Await([&](const auto& c) { return c.sent == before.sent + 1; }));
    if (finished) {
      EXPECT_EQ(Column(*running.get()), kOld);
    }
    db_.run(kChange);
    EXPECT_EQ(Column(*later->Execute(slow)), kNew);
    if (!finished) running.get();
    EXPECT_EQ(Counts().reads, before.reads + 2);
    EXPECT_EQ(Counts().joined, before.joined);
  }
}

// Nothing is reused across time: a statement that reads the clock or draws
// random numbers, asked again, is read again.
TEST_P(SharedReadsTest, ClockAndRandomStatementsAreReadAnewEachTime) {
  REQUIRE_DATABASE();
  const bool sqlite = std::string(GetParam()) == "SQLite";
  const std::string statements[] = {
      sqlite ? "SELECT random()" : "SELECT random()",
      sqlite ? "SELECT strftime('%f', 'now') || random()" : "SELECT clock_timestamp()::text",
  };
  auto conn = Connect();
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    const auto before = Counts();
    const auto a = Column(*conn->Execute(sql));
    const auto b = Column(*conn->Execute(sql));
    EXPECT_EQ(Counts().reads, before.reads + 2);
    EXPECT_NE(a, b) << "the second request got the first one's result";
  }
}

// Every reader of a failing read gets the database's own error, the same
// as a read of its own would; the next request reads again.
TEST_P(SharedReadsTest, AFailingSharedReadFailsEveryReaderWithTheDatabasesErrorAndTheNextReadsAgain) {
  REQUIRE_DATABASE();
  const std::string sql = "SELECT w FROM later_items";
  auto alone = Connect();
  std::optional<AutomationError> own;
  try {
    alone->Execute(sql);
  } catch (const AutomationError& e) {
    own = e;
  }
  ASSERT_TRUE(own);
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(Connect());
  Hold();
  const auto before = Counts();
  std::vector<std::future<void>> reads;
  for (auto& c : conns) reads.push_back(std::async(std::launch::async, [c, &sql] { c->Execute(sql); }));
  ASSERT_TRUE(Await([&](const auto& c) { return c.joined == before.joined + 2; }));
  Release();
  for (auto& r : reads) {
    try {
      r.get();
      ADD_FAILURE() << "a reader of the failing read got rows";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), own->number());
      EXPECT_EQ(e.source(), own->source());
      EXPECT_EQ(e.description(), own->description());
      EXPECT_EQ(e.help_file(), own->help_file());
      EXPECT_EQ(e.help_context(), own->help_context());
    }
  }
  EXPECT_EQ(Counts().reads, before.reads + 1);
  db_.run(std::string(GetParam()) == "SQLite"
              ? "CREATE TABLE later_items(w INTEGER); INSERT INTO later_items VALUES (7)"
              : "CREATE TABLE later_items(w integer); INSERT INTO later_items VALUES (7); GRANT SELECT ON later_items TO " +
                    pg_->Get("TARNWICK_PG_USER"));
  EXPECT_EQ(Column(*conns[0]->Execute(sql)), std::vector<std::string>{"7"});
  EXPECT_EQ(Counts().reads, before.reads + 2);
  if (pg_) db_.run("DROP TABLE later_items");
}

// A reader whose client goes away (Interrupt) leaves at once with the
// cancel; the read goes on for the others, whether the one that left was
// running it or had joined it. When every reader leaves, the read stops.
TEST_P(SharedReadsTest, AReaderThatGoesAwayCostsTheOthersNothing) {
  REQUIRE_DATABASE();
  for (const int leaver : {0, 1}) {
    SCOPED_TRACE(leaver == 0 ? "the one running the read" : "one that joined it");
    // A statement of its own each time: no result kept by the last one.
    const std::string rows = "SELECT v FROM shared_items WHERE v <> " + std::to_string(100 + leaver) + " ORDER BY v";
    std::vector<std::shared_ptr<Connection>> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(Connect());
    Hold();
    const auto before = Counts();
    std::vector<std::future<std::shared_ptr<const RecordBlock>>> reads;
    for (int i = 0; i < 3; ++i) {
      reads.push_back(std::async(std::launch::async, [&, i] { return conns[i]->Execute(rows); }));
      // In order: the first runs the read, the others join it.
      ASSERT_TRUE(Await([&](const auto& c) { return c.reads + c.joined == before.reads + before.joined + i + 1; }));
    }
    conns[leaver]->Interrupt();
    if (leaver != 0) {
      // A reader that joined leaves at once, the read still waiting.
      try {
        reads[leaver].get();
        ADD_FAILURE() << "the reader that left got rows";
      } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), hresult::kCancelled) << e.description();
      }
      EXPECT_EQ(Counts().waiting, 1u);
    }
    Release();
    for (int i = 0; i < 3; ++i) {
      if (i == leaver) {
        if (leaver == 0) {
          EXPECT_THROW(reads[i].get(), AutomationError);
        }
        continue;
      }
      EXPECT_EQ(Column(*reads[i].get()), kOld);
    }
    EXPECT_EQ(Counts().reads, before.reads + 1);
  }
  // Every reader gone: the read stops, and the next one loads.
  auto conn = Connect();
  auto other = Connect();
  const auto before = Counts();
  auto endless = std::async(std::launch::async, [&] { conn->Execute(db_.endless); });
  ASSERT_TRUE(Await([&](const auto& c) { return c.sent == before.sent + 1; }));
  conn->Interrupt();
  EXPECT_THROW(endless.get(), AutomationError);
  EXPECT_EQ(Column(*other->Execute(kRows)), kOld);
}

// A read that does not end holds up no request for another statement.
TEST_P(SharedReadsTest, ASlowReadHoldsUpNoReadOfAnotherKey) {
  REQUIRE_DATABASE();
  LoaderSettings settings;
  settings.program = TARNWICK_LOADER_PATH;
  pool_ = std::make_shared<LoaderPool>(settings);
  auto slow = Connect();
  auto quick = Connect();
  auto endless = std::async(std::launch::async, [&] { slow->Execute(db_.endless); });
  ASSERT_TRUE(Await([&](const auto& c) { return c.sent == 1; }));
  EXPECT_EQ(Column(*quick->Execute(kRows)), kOld);
  EXPECT_EQ(endless.wait_for(0s), std::future_status::timeout) << "the slow read ended before the quick one";
  slow->Interrupt();
  EXPECT_THROW(endless.get(), AutomationError);
}

// A block past what is copied into a client's own files is the loader's
// sealed file itself, one for every reader that shares the read.
TEST_P(SharedReadsTest, ReadersOfALargeResultShareOneSealedFile) {
  REQUIRE_DATABASE();
  const std::string sql = std::string(GetParam()) == "SQLite"
                              ? "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                                "SELECT i, printf('%040d', i) FROM n"
                              : "SELECT i, lpad(i::text, 40, '0') FROM generate_series(1, 100000) i";
  auto a = Connect();
  auto b = Connect();
  Hold();
  const auto before = Counts();
  auto first = std::async(std::launch::async, [&] { return a->Execute(sql); });
  auto second = std::async(std::launch::async, [&] { return b->Execute(sql); });
  ASSERT_TRUE(Await([&](const auto& c) { return c.joined == before.joined + 1; }));
  Release();
  const auto x = first.get();
  const auto y = second.get();
  ASSERT_GT(x->bytes().size(), bus::MemfdBlockStorage::kPackedBlockLimit);
  ASSERT_NE(x->shared_file(), nullptr);
  EXPECT_EQ(x->bytes().data(), y->bytes().data()) << "each reader got a copy";
  EXPECT_EQ(x->shared_file()->Where().fd, y->shared_file()->Where().fd);
  EXPECT_EQ(Column(*x), Column(*y));
  EXPECT_EQ(x->row_count(), 100000u);
}

// A request that comes while a read of its key is already on its way
// waits for it, and takes its result when the token read after the
// request proves it current: one query for both.
TEST_P(SharedReadsTest, ARequestWhileAReadIsSentTakesItsResultWhenNothingChanged) {
  REQUIRE_DATABASE();
  // Slow by work alone: a statement that sleeps or reads the clock is never kept.
  const std::string slow = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::string(std::string(GetParam()) == "SQLite" ? "8000000" : "3000000") +
                           ") SELECT count(*) FROM n, (SELECT count(*) AS c FROM shared_items) s WHERE c > 0";
  auto first = Connect();
  auto later = Connect();
  const auto before = Counts();
  auto running = std::async(std::launch::async, [&] { return first->Execute(slow); });
  ASSERT_TRUE(Await([&](const auto& c) { return c.sent == before.sent + 1; }));
  auto waiting = std::async(std::launch::async, [&] { return later->Execute(slow); });
  ASSERT_TRUE(Await([&](const auto& c) { return c.awaited == before.awaited + 1; }));
  EXPECT_EQ(Column(*waiting.get()), Column(*running.get()));
  EXPECT_EQ(Counts().reads, before.reads + 1);
  EXPECT_EQ(Kept().reused, 1u);
}

// A finished result is taken again, without a query, while the token read
// after the request equals the one read with its rows; after a commit by
// another process it is read anew, and the new result is taken again. For
// SQLite in both journal modes; for PostgreSQL the database's own count of
// scans agrees with the reads.
TEST_P(SharedReadsTest, AFinishedResultIsTakenAgainOnlyWhileNothingWasCommittedSince) {
  REQUIRE_DATABASE();
  const bool sqlite = std::string(GetParam()) == "SQLite";
  const std::vector<const char*> journals = sqlite ? std::vector<const char*>{"delete", "wal"}
                                                   : std::vector<const char*>{"(none)"};
  int value = 4;
  std::vector<std::string> rows = kOld;
  for (const char* journal : journals) {
    SCOPED_TRACE(journal);
    if (sqlite) db_.run(std::string("PRAGMA journal_mode=") + journal);
    const auto reads = Counts().reads;
    const auto reused = Kept().reused;
    EXPECT_EQ(Column(*Connect()->Execute(kRows)), rows);
    EXPECT_EQ(Column(*Connect()->Execute(kRows)), rows);
    EXPECT_EQ(Column(*Connect()->Execute(kRows)), rows);
    EXPECT_LE(Counts().reads, reads + 1) << "an unchanged list was read again";
    EXPECT_GE(Kept().reused, reused + 2);
    for (int change = 0; change < 2; ++change) {
      RunElsewhere("INSERT INTO shared_items VALUES (" + std::to_string(value) + ")");
      rows.push_back(std::to_string(value++));
      const auto before = Counts().reads;
      EXPECT_EQ(Column(*Connect()->Execute(kRows)), rows) << "a result from before the commit";
      EXPECT_EQ(Counts().reads, before + 1);
      EXPECT_EQ(Column(*Connect()->Execute(kRows)), rows);
      EXPECT_EQ(Counts().reads, before + 1) << "the new result was not taken again";
    }
  }
  // A table gone: the database's own error (as a read of its own gets
  // it), never the kept rows; and again for the next request.
  db_.run(sqlite ? "DROP TABLE shared_items" : "DROP TABLE shared_items CASCADE");
  const auto error_of = [&](const std::string& more) -> std::optional<AutomationError> {
    try {
      Connect(more)->Execute(kRows);
    } catch (const AutomationError& e) {
      return e;
    }
    return std::nullopt;
  };
  const std::optional<AutomationError> own = error_of(";Share Results=No");
  ASSERT_TRUE(own);
  for (int i = 0; i < 2; ++i) {
    const std::optional<AutomationError> shared = error_of("");
    ASSERT_TRUE(shared) << "the kept rows of a table that is gone";
    EXPECT_EQ(shared->number(), own->number());
    EXPECT_EQ(shared->source(), own->source());
    EXPECT_EQ(shared->description(), own->description());
  }
}

// The cases that only one provider has (SQLite keeps no count of scans; a
// PostgreSQL database is not a file).
class PostgreSQLSharedReadsTest : public SharedReadsTest {};
class SQLiteSharedReadsTest : public SharedReadsTest {};

TEST_P(PostgreSQLSharedReadsTest, ThePostgreSQLCountOfScansShowsOneQueryForManyRequests) {
  REQUIRE_DATABASE();
  const std::int64_t scans = SeqScans();
  pool_ = std::make_shared<LoaderPool>([] {
    LoaderSettings settings;
    settings.program = TARNWICK_LOADER_PATH;
    return settings;
  }());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Column(*Connect()->Execute(kRows)), kOld);
  db_.run(kChange);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Column(*Connect()->Execute(kRows)), kNew);
  const auto reads = Counts().reads;
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(SeqScans() - scans, 2) << "the database saw another count of queries than the layer";
}

// A file renamed over the database is another database: a kept result of
// the old file is never taken for it.
TEST_P(SQLiteSharedReadsTest, AKeptResultIsNotTakenForAFileRenamedInItsPlace) {
  REQUIRE_DATABASE();
  EXPECT_EQ(Column(*Connect()->Execute(kRows)), kOld);
  EXPECT_EQ(Column(*Connect()->Execute(kRows)), kOld);
  const std::string next = (dir_ / "next.db").string();
  testing::CreateSqliteDatabase(next, "CREATE TABLE shared_items(v INTEGER); INSERT INTO shared_items VALUES (1), (2), (3), (4)");
  std::filesystem::rename(next, (dir_ / "items.db").string());
  EXPECT_EQ(Column(*Connect()->Execute(kRows)), kNew);
  EXPECT_EQ(Column(*Connect()->Execute(kRows)), kNew);
}

// A Refresh (SetReadAnew) and a connection string with Share Results=No
// always read anew; Share Results=No joins no other read either.
TEST_P(SharedReadsTest, ARefreshAndShareResultsNoAlwaysReadAnew) {
  REQUIRE_DATABASE();
  EXPECT_EQ(Column(*Connect()->Execute(kRows)), kOld);
  struct Case {
    const char* name;
    std::string more;  // added to the connection string
    bool anew;         // SetReadAnew
  };
  const Case cases[] = {{"Refresh", "", true}, {"Share Results=No", ";Share Results=No", false},
                        {"share results=false", ";share results=false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Counts();
    const auto reused = Kept().reused;
    for (int i = 0; i < 2; ++i) {
      auto conn = Connect(c.more);
      conn->SetReadAnew(c.anew);
      EXPECT_EQ(Column(*conn->Execute(kRows)), kOld);
    }
    EXPECT_EQ(Counts().reads, before.reads + 2);
    EXPECT_EQ(Kept().reused, reused);
  }
  auto a = Connect(";Share Results=No");
  auto b = Connect(";Share Results=No");
  Hold();
  const auto before = Counts();
  auto first = std::async(std::launch::async, [&] { return a->Execute(kRows); });
  auto second = std::async(std::launch::async, [&] { return b->Execute(kRows); });
  ASSERT_TRUE(Await([&](const auto& c) { return c.reads == before.reads + 2; }));
  Release();
  EXPECT_EQ(Column(*first.get()), kOld);
  EXPECT_EQ(Column(*second.get()), kOld);
  EXPECT_EQ(Counts().joined, before.joined);
  // A value that means neither is refused at the opening.
  EXPECT_THROW(Connect(";Share Results=Maybe"), AutomationError);
}

// A large result taken again is the very mapping of the loader's file, and
// a block handed out stays whole after the store lets go of its result.
TEST_P(SharedReadsTest, ALargeKeptResultIsTheSameMappingAndOutlivesTheStore) {
  REQUIRE_DATABASE();
  const std::string sql = std::string(GetParam()) == "SQLite"
                              ? "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                                "SELECT i, printf('%040d', i) FROM n, (SELECT count(*) AS c FROM shared_items) WHERE c > 0"
                              : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                                "SELECT i, lpad(i::text, 40, '0') FROM n, (SELECT count(*) AS c FROM shared_items) s "
                                "WHERE c > 0";
  const auto x = Connect()->Execute(sql);
  const auto y = Connect()->Execute(sql);
  ASSERT_GT(x->bytes().size(), bus::MemfdBlockStorage::kPackedBlockLimit);
  EXPECT_EQ(x->bytes().data(), y->bytes().data()) << "a copy, or a read of its own";
  EXPECT_EQ(Counts().reads, 1u);
  const std::string last = x->Value(1, x->row_count() - 1).ToString();
  db_.run(kChange);
  const auto z = Connect()->Execute(sql);
  EXPECT_NE(z->bytes().data(), x->bytes().data());
  pool_.reset();  // the store too
  EXPECT_EQ(x->row_count(), 50000u);
  EXPECT_EQ(x->Value(1, x->row_count() - 1).ToString(), last);
  EXPECT_EQ(y->Value(1, 0).ToString(), std::string(39, '0') + "1");
}

// The store's bound: the least recently used result goes first, one larger
// than the bound is never kept, a key's new result replaces its old one.
TEST(FinishedResultsTest, KeepsTheMostRecentlyUsedWithinItsBound) {
  FinishedResults results(100);
  const auto entry = [](std::size_t bytes, std::string token) {
    FinishedResults::Entry e;
    e.result.small_block = std::make_shared<const std::string>(bytes, 'x');
    e.token = std::move(token);
    return e;
  };
  results.Keep("a", entry(40, "1"));
  results.Keep("b", entry(40, "1"));
  ASSERT_TRUE(results.Find("a"));  // a is now the most recent
  results.Keep("c", entry(40, "1"));
  EXPECT_TRUE(results.Find("a"));
  EXPECT_FALSE(results.Find("b")) << "the least recently used stayed";
  EXPECT_TRUE(results.Find("c"));
  EXPECT_EQ(results.counts().bytes, 80u);
  results.Keep("a", entry(10, "2"));
  EXPECT_EQ(results.Find("a")->token, "2");
  EXPECT_EQ(results.counts().bytes, 50u);
  results.Keep("d", entry(101, "1"));
  EXPECT_FALSE(results.Find("d"));
  EXPECT_EQ(results.counts().entries, 2u);
  EXPECT_EQ(results.counts().bytes, 50u);
}

INSTANTIATE_TEST_SUITE_P(Providers, SharedReadsTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Providers, PostgreSQLSharedReadsTest, ::testing::Values("PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Providers, SQLiteSharedReadsTest, ::testing::Values("SQLite"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tarnwick::loader
