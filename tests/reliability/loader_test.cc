// The database loaders against the real server: no driver runs in the
// server process, and what a driver does (crash, hang in open(2), block on
// a peer that stops reading, run out of memory) costs only the list it was
// loading: the list fails with its documented error, the server serves on,
// the next load gets a fresh loader, and SIGTERM ends the server at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/base/error_numbers.h"
#include "tests/server/server_fixture.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/support/sample_database.h"
#include "tests/support/silent_pg_peer.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;


std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoaderTest : public ServerTest {
 protected:
  void StartServer(ServerProcessOptions options = {}) {
    // ODBC's private driver configuration, for the lists that use it.
    for (const auto& [key, value] : ReadEnvFile(OdbcEnvFile())) options.environment.emplace_back(key, value);
    server_.emplace(bus_.address(), bus_.dir() + "/server.err", options);
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_.ServerPid(), server_->pid()) << server_->Stderr();
  }
  // Written by the fixture that starts the PostgreSQL cluster.
  static std::string OdbcEnvFile() { return TARNWICK_REL_ODBC_ENV; }
  // The server's loaders, once one exists (bounded wait).
  std::vector<pid_t> AwaitLoaders() {
    for (int i = 0; i < 200; ++i) {
      if (auto children = ChildrenOf(server_->pid()); !children.empty()) return children;
      std::this_thread::sleep_for(25ms);
    }
    return {};
  }
  // The server serves: another object loads the sample list, row by row.
  void ExpectServed(client::Session& session) {
    auto fine = CountriesObject(session);
    auto rs = fine->ComboList("Countries");
    ASSERT_TRUE(rs) << server_->Stderr();
    EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
    EXPECT_EQ(bus_.ServerPid(), server_->pid());
  }

  std::optional<ServerProcess> server_;
};

// The done-criterion: lists of all three providers loaded, and the server's
// own mappings hold none of their client libraries, while a loader's do.
TEST_F(LoaderTest, AServerThatLoadedEveryProvidersListsMapsNoDriverLibrary) {
  const PgCluster pg = PgCluster::FromEnv("TARNWICK_REL_PG_ENV");
  TARNWICK_REQUIRE_PG(pg);
  TARNWICK_REQUIRE(ReadEnvFile(OdbcEnvFile()).empty() ? "no ODBC configuration in " + OdbcEnvFile() : "");
  ASSERT_TRUE(pg.Admin("DROP TABLE IF EXISTS loader_maps; CREATE TABLE loader_maps (name text, id int);"
                       "INSERT INTO loader_maps VALUES ('first', 1), ('second', 2);"
                       "GRANT SELECT ON loader_maps TO " + pg.Get("TARNWICK_PG_USER")));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  client::Session session = Connect();
  auto db = session.CreateObject();
  db->Init(0);
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  db->AddComboList(pg.ConnectionString(), "loader_maps", "name", "id");
  const std::string odbc_pg = "Driver={PostgreSQL Unicode};Servername=" + pg.Get("TARNWICK_PG_SOCKET_DIR") +
                              ";Port=" + pg.Get("TARNWICK_PG_PORT") + ";Database=" + pg.Get("TARNWICK_PG_DATABASE") +
                              ";UID=" + pg.Get("TARNWICK_PG_USER") + ";PWD={" + pg.password() + "}";
  auto through_odbc = session.CreateObject();
  through_odbc->Init(0);
  through_odbc->AddComboList(odbc_pg, "loader_maps", "name", "id");
  auto sqlite = db->ComboList("Countries");
  auto postgresql = db->ComboList("loader_maps");
  auto odbc = through_odbc->ComboList("loader_maps");
  ASSERT_TRUE(sqlite && postgresql && odbc) << server_->Stderr();
  EXPECT_EQ(Column(*sqlite, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  EXPECT_EQ(Column(*postgresql, "name"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Column(*postgresql, "id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Column(*odbc, "name"), (std::vector<std::string>{"first", "second"}));

  const std::string maps = Slurp("/proc/" + std::to_string(server_->pid()) + "/maps");
  ASSERT_NE(maps.find("tarnwick-server"), std::string::npos) << "the server's own mappings were read";
  for (const char* library : {"libsqlite3", "libpq.", "libodbc", "psqlodbc"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped in the server";
  // The lists were read by loaders, which map the drivers (idle ones are
  // still there: they end after a few seconds).
  std::string loader_maps;
  for (const pid_t loader : ChildrenOf(server_->pid())) loader_maps += Slurp("/proc/" + std::to_string(loader) + "/maps");
  for (const char* library : {"libsqlite3", "libpq.", "libodbc"})
    EXPECT_NE(loader_maps.find(library), std::string::npos) << library << " is mapped in no loader";
  ASSERT_TRUE(pg.Admin("DROP TABLE loader_maps"));
}

// A loader keeps its PostgreSQL session between passes. When the database
// ends that session while it is idle (a restart, an administrator's
// pg_terminate_backend), the next list read through the loader logs in again
// instead of failing with the ended session's error.
TEST_F(LoaderTest, AKeptSessionTheDatabaseEndedIsNotUsedAgain) {
  const PgCluster pg = PgCluster::FromEnv("TARNWICK_REL_PG_ENV");
  TARNWICK_REQUIRE_PG(pg);
  const std::string user = pg.Get("TARNWICK_PG_USER");
  ASSERT_TRUE(pg.Admin("DROP TABLE IF EXISTS loader_kept; CREATE TABLE loader_kept (name text, id int);"
                       "INSERT INTO loader_kept VALUES ('first', 1); GRANT SELECT ON loader_kept TO " + user));
  // One loader, so that the second read is certain to meet the kept session.
  ASSERT_NO_FATAL_FAILURE(StartServer({.environment = {{"TARNWICK_MAX_LOADERS_PER_DATABASE", "1"}}}));
  client::Session session = Connect();
  auto db = session.CreateObject();
  db->Init(0);
  db->AddComboList(pg.ConnectionString(), "loader_kept", "name", "id");
  ASSERT_TRUE(db->ComboList("loader_kept")) << server_->Stderr();
  const std::vector<pid_t> loaders = ChildrenOf(server_->pid());
  ASSERT_EQ(loaders.size(), 1u);

  ASSERT_TRUE(pg.Admin("INSERT INTO loader_kept VALUES ('second', 2); "
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + user + "'"));
  bool ready = false;
  db->OnReady([&] { ready = true; });
  db->Refresh("loader_kept");
  ASSERT_TRUE(session.RunUntil([&] { return ready; }, 30s)) << server_->Stderr();
  auto rs = db->ComboList("loader_kept");
  ASSERT_TRUE(rs) << server_->Stderr();
  EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(server_->Stderr().find("terminating connection"), std::string::npos) << server_->Stderr();
  EXPECT_EQ(ChildrenOf(server_->pid()), loaders) << "the same loader serves, with a new session";
  ASSERT_TRUE(pg.Admin("DROP TABLE loader_kept"));
}

// A loader killed in the middle of a list: that list fails with the
// documented error, the server and every other list go on, and the next
// load gets a fresh loader.
TEST_F(LoaderTest, ALoaderKilledMidLoadFailsItsListAndTheNextLoadWorks) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  client::Session session = Connect();
  auto endless = session.CreateObject();
  endless->Init(0);
  endless->AddComboList(bus_.ConnectionString() + ";Command Timeout=3600", kEndlessTable, "a", "b");
  ASSERT_TRUE(server_->AwaitBusy()) << "the endless query did not start";
  const std::vector<pid_t> loaders = ChildrenOf(server_->pid());
  ASSERT_EQ(loaders.size(), 1u);
  ASSERT_EQ(::kill(loaders[0], SIGKILL), 0);
  ASSERT_TRUE(server_->AwaitStderr("error 0x80004005 from Tarnwick.SQLite: The database driver ended unexpectedly (signal 9)"))
      << server_->Stderr();
  ASSERT_TRUE(Ended(loaders[0], 5s));
  ASSERT_NO_FATAL_FAILURE(ExpectServed(session));
  const std::vector<pid_t> now = ChildrenOf(server_->pid());
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(std::find(now.begin(), now.end(), loaders[0]), now.end()) << "the killed loader was lent again";
}

// A FIFO as the data source: SQLite's open blocks in open(2), which no
// query limit of the driver covers. The list fails at its deadline, the
// client is served again, and SIGTERM ends the server at once while a
// loader is stuck there.
TEST_F(LoaderTest, AFifoAsDataSourceFailsAtItsDeadlineAndSigtermStillEndsTheServer) {
  const std::string fifo = bus_.dir() + "/fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  client::Session session = Connect();
  auto stuck = session.CreateObject();
  stuck->Init(0);
  stuck->AddComboList("Data Source=" + fifo + ";Command Timeout=1", "Countries", "name", "code");
  const auto error = ErrorOf([&] { stuck->ComboList("Countries"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), hresult::kQueryTimeout) << error->description();
  EXPECT_EQ(error->source(), "Tarnwick.SQLite");
  EXPECT_NE(error->description().find("query timeout"), std::string::npos) << error->description();
  ASSERT_NO_FATAL_FAILURE(ExpectServed(session));

  // Again, with an hour's limit: a loader stays in open(2).
  auto forever = session.CreateObject();
  forever->Init(0);
  forever->AddComboList("Data Source=" + fifo + ";Command Timeout=3600", "Countries", "name", "code");
  std::vector<pid_t> loaders;
  std::string state;
  for (int i = 0; i < 200 && state != "S"; ++i) {
    std::this_thread::sleep_for(25ms);
    loaders = ChildrenOf(server_->pid());
    for (const pid_t loader : loaders)
      if (Slurp("/proc/" + std::to_string(loader) + "/wchan").find("wait_for_partner") != std::string::npos) state = "S";
  }
  ASSERT_EQ(state, "S") << "no loader waits in the FIFO's open";
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  const auto status = server_->Wait(5s);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(status.has_value()) << "the server ignored SIGTERM while a loader waits in open(2)";
  EXPECT_EQ(*status, 0) << server_->Stderr();
  EXPECT_LT(took, 1s) << "SIGTERM took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (const pid_t loader : loaders) EXPECT_TRUE(Ended(loader, 2s)) << "loader " << loader << " outlived the server";
}

// A PostgreSQL peer that stops reading: the statement (larger than the
// socket holds) blocks libpq's send, which no limit of the driver covers.
// The load fails at its deadline and the server serves on.
TEST_F(LoaderTest, APostgreSQLPeerThatStopsReadingFailsTheLoadAtItsDeadline) {
  // The start-up's settings and the list's BEGIN are answered; the
  // statement is not read.
  SilentPgPeer peer(bus_.dir(), 5433, 2);
  ASSERT_NO_FATAL_FAILURE(StartServer({.address_space_bytes = 0, .descriptor_limit = 0,
                                       .environment = {{"TARNWICK_MAX_LIST_NAME_BYTES", "8388608"},
                                                       {"TARNWICK_MAX_CALL_BYTES", "8388608"}}}));
  client::Session session = Connect();
  auto db = session.CreateObject();
  db->Init(0);
  const std::string table = "(SELECT 1 AS a, 2 AS b WHERE '" + std::string(4 << 20, 'x') + "' <> '')";
  db->AddComboList(peer.ConnectionString() + ";Command Timeout=1", table, "a", "b");
  const auto error = ErrorOf([&] { db->ComboList(table); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), hresult::kQueryTimeout) << error->description();
  EXPECT_EQ(error->source(), "Tarnwick.PostgreSQL");
  EXPECT_NE(error->description().find("query timeout"), std::string::npos) << error->description();
  EXPECT_EQ(peer.silenced(), 1) << "the load did not reach the statement";
  ASSERT_NO_FATAL_FAILURE(ExpectServed(session));
}

// A loader past its memory limit (256 MiB here) fails its list with out of
// memory; the loaders run under the limit, the server serves on, and a list
// that fits loads.
TEST_F(LoaderTest, ALoaderPastItsMemoryLimitFailsOnlyItsList) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.address_space_bytes = 0, .descriptor_limit = 0,
                                       .environment = {{"TARNWICK_LOADER_MEMORY_BYTES", "268435456"}}}));
  client::Session session = Connect();
  auto big = session.CreateObject();
  big->Init(0);
  const std::string table = "(SELECT zeroblob(400000000) AS a, 1 AS b)";
  big->AddComboList(bus_.ConnectionString(), table, "a", "b");
  const auto error = ErrorOf([&] { big->ComboList(table); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), hresult::kOutOfMemory) << error->source() << ": " << error->description();
  ASSERT_NO_FATAL_FAILURE(ExpectServed(session));
  // The same list under a limit it fits.
  auto small = session.CreateObject();
  small->Init(0);
  const std::string fits = "(SELECT zeroblob(8000000) AS a, 1 AS b)";
  small->AddComboList(bus_.ConnectionString(), fits, "a", "b");
  auto rs = small->ComboList(fits);
  ASSERT_TRUE(rs) << server_->Stderr();
  EXPECT_EQ(rs->RecordCount(), 1);
  // The loader that read it (the one that failed has ended) runs under a
  // limit.
  const std::vector<pid_t> loaders = ChildrenOf(server_->pid());
  ASSERT_FALSE(loaders.empty());
  for (const pid_t loader : loaders) {
    const std::string limits = Slurp("/proc/" + std::to_string(loader) + "/limits");
    const std::size_t line = limits.find("Max address space");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(limits.substr(line, limits.find('\n', line) - line).find("unlimited"), std::string::npos)
        << limits.substr(line, limits.find('\n', line) - line);
  }
}

// Through the SQLite ODBC driver, a statement can aim SQLite's FTS3 at a
// forged tokenizer address and the next list's full-text query then
// follows it (or the driver refuses one of them): whatever that does, it
// happens in a loader. The list fails, the server lives, another client is
// served, and the next list of the same file loads.
TEST_F(LoaderTest, AnOdbcDriverThatCrashesFailsOnlyItsList) {
  TARNWICK_REQUIRE(ReadEnvFile(OdbcEnvFile()).empty() ? "no ODBC configuration in " + OdbcEnvFile() : "");
  const std::string database = bus_.dir() + "/fts.db";
  CreateSqliteDatabase(database,
                       "CREATE VIRTUAL TABLE docs USING fts3(body);"
                       "INSERT INTO docs VALUES ('alpha beta'), ('gamma delta');"
                       "CREATE TABLE plain(name TEXT, id INTEGER); INSERT INTO plain VALUES ('one', 1);");
  // One loader per database: the two lists run in turn in the same loader
  // (none is read ahead), where the second follows the first's forgery.
  ASSERT_NO_FATAL_FAILURE(StartServer({.address_space_bytes = 0, .descriptor_limit = 0,
                                       .environment = {{"TARNWICK_MAX_LOADERS_PER_DATABASE", "1"}}}));
  const std::string odbc = "Driver=SQLite3;Database=" + database;
  client::Session session = Connect();
  auto db = session.CreateObject();
  db->Init(0);
  const std::string forge = "(SELECT fts3_tokenizer('simple', x'4141414141414141') AS a, 1 AS b)";
  const std::string search = "(SELECT body AS a, 1 AS b FROM docs WHERE body MATCH 'alpha')";
  db->AddComboList(odbc, forge, "a", "b");
  db->AddComboList(odbc, search, "a", "b");
  const auto error = ErrorOf([&] { db->ComboList(search); });
  ASSERT_TRUE(error.has_value()) << "the forged tokenizer was followed and the list loaded";
  EXPECT_NE(error->number(), 0);
  EXPECT_FALSE(error->source().empty());
  EXPECT_FALSE(error->description().empty());
  EXPECT_EQ(bus_.ServerPid(), server_->pid()) << server_->Stderr();

  // Another client, and the same client's next list of the same file.
  client::Session other = Connect();
  ASSERT_NO_FATAL_FAILURE(ExpectServed(other));
  auto next = session.CreateObject();
  next->Init(0);
  next->AddComboList("Data Source=" + database, "plain", "name", "id");
  auto rs = next->ComboList("plain");
  ASSERT_TRUE(rs) << server_->Stderr();
  EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace tarnwick::testing
