// The loader layer against real tarnwick-loader processes: the wire format,
// errors crossing the process boundary unchanged (compared with the same
// failure in process), blocks compared value by value, and the pool's
// reuse, bounds, idle end and waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/automation_error.h"
#include "platform/data/provider_data_access.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/ipc/block_files.h"
#include "platform/ipc/unique_fd.h"
#include "platform/loader/loader_data_access.h"
#include "platform/loader/loader_wire.h"
#include "tests/support/sample_database.h"

namespace tarnwick::loader {
namespace {

using namespace std::chrono_literals;

std::optional<AutomationError> ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const AutomationError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(LoaderWire, RequestsAndRepliesSurviveTheirEncoding) {
  const Request request{RequestKind::kQuery, 42, "Data Source=x;Password='a;b'", std::string("SELECT '\0'", 10)};
  const Request back = DecodeRequest(Encode(request));
  EXPECT_EQ(back.kind, request.kind);
  EXPECT_EQ(back.open_id, 42u);
  EXPECT_EQ(back.connection_string, request.connection_string);
  EXPECT_EQ(back.statement, request.statement);

  Reply error;
  error.kind = ReplyKind::kError;
  error.error.emplace(hresult::kLoginFailed, "Tarnwick.PostgreSQL", "password authentication failed", "help.chm", 77);
  const Reply e = DecodeReply(Encode(error));
  ASSERT_EQ(e.kind, ReplyKind::kError);
  EXPECT_EQ(e.error->number(), hresult::kLoginFailed);
  EXPECT_EQ(e.error->source(), "Tarnwick.PostgreSQL");
  EXPECT_EQ(e.error->description(), "password authentication failed");
  EXPECT_EQ(e.error->help_file(), "help.chm");
  EXPECT_EQ(e.error->help_context(), 77u);

  Reply small;
  small.kind = ReplyKind::kSmallBlock;
  small.bytes = std::string(1000, 'b');
  EXPECT_EQ(DecodeReply(Encode(small)).bytes, small.bytes);
  Reply block;
  block.kind = ReplyKind::kBlock;
  block.block_size = 1ull << 33;
  EXPECT_EQ(DecodeReply(Encode(block)).block_size, 1ull << 33);
  EXPECT_FALSE(DecodeReply(Encode(block)).token.has_value());

  // Tokens, present (even empty) or not, with a reply of rows or alone.
  for (const ReplyKind kind : {ReplyKind::kToken, ReplyKind::kBlock, ReplyKind::kSmallBlock}) {
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("pg/7:9:")}) {
      Reply r;
      r.kind = kind;
      r.token = token;
      r.bytes = kind == ReplyKind::kSmallBlock ? "rows" : "";
      const Reply back = DecodeReply(Encode(r));
      EXPECT_EQ(back.kind, kind);
      EXPECT_EQ(back.token, token);
      EXPECT_EQ(back.bytes, r.bytes);
    }
  }
  for (const RequestKind kind : {RequestKind::kToken, RequestKind::kQueryWithToken})
    EXPECT_EQ(DecodeRequest(Encode(Request{kind, 3, "Data Source=x", "SELECT 1"})).kind, kind);
}

TEST(LoaderWire, MalformedMessagesAreRefused) {
  Reply small;
  small.kind = ReplyKind::kSmallBlock;
  small.bytes = std::string(kSmallBlock + 1, 'b');
  const std::string good = Encode(Request{RequestKind::kOpen, 1, "Data Source=x", ""});
  const std::string cases[] = {
      "",                                  // nothing
      std::string(1, '\x09'),              // an unknown request kind
      good.substr(0, good.size() - 1),     // cut short
      good + "x",                          // trailing bytes
  };
  for (const std::string& c : cases) EXPECT_TRUE(ErrorOf([&] { DecodeRequest(c); })) << c.size();
  EXPECT_TRUE(ErrorOf([&] { DecodeReply(std::string(1, '\x09')); }));
  EXPECT_TRUE(ErrorOf([&] { DecodeReply(Encode(small)); })) << "a small block past its bound";
  EXPECT_TRUE(ErrorOf([&] { DecodeReply(std::string("\x07\x02", 2)); })) << "a token flag neither 0 nor 1";
  EXPECT_TRUE(ErrorOf([&] { DecodeRequest(std::string(1, '\x05') + good.substr(1)); })) << "a kind past the last";
  const char too_long[4] = {'\xff', '\xff', '\xff', '\x7f'};
  EXPECT_TRUE(ErrorOf([&] { FrameLength(too_long); }));
}

// A watching loader's messages: the request and each kind of event, and
// the malformed ones refused.
TEST(LoaderWire, WatchMessagesSurviveTheirEncodingAndMalformedOnesAreRefused) {
  const WatchRequest request{"Provider=PostgreSQL;Host=h", "a \"channel\"; with ;", 86'400'000};
  const WatchRequest back = DecodeWatchRequest(Encode(request));
  EXPECT_EQ(back.connection_string, request.connection_string);
  EXPECT_EQ(back.channel, request.channel);
  EXPECT_EQ(back.interval_ms, request.interval_ms);
  for (const auto kind : {ChangeEvent::Kind::kChanged, ChangeEvent::Kind::kLost, ChangeEvent::Kind::kRegained,
                          ChangeEvent::Kind::kWatching}) {
    const ChangeEvent event = DecodeChangeEvent(Encode(ChangeEvent{kind, "why"}));
    EXPECT_EQ(event.kind, kind);
    EXPECT_EQ(event.text, "why");
  }
  const std::string good = Encode(ChangeEvent{ChangeEvent::Kind::kLost, "x"});
  const std::string cases[] = {"", std::string(1, '\0') + good.substr(1), std::string(1, '\x05') + good.substr(1),
                               good.substr(0, good.size() - 1), good + "x"};
  for (const std::string& c : cases) EXPECT_TRUE(ErrorOf([&] { DecodeChangeEvent(c); })) << c.size();
  EXPECT_TRUE(ErrorOf([&] { DecodeWatchRequest(Encode(request) + "x"); }));
}

class LoaderDataAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnwick-loader-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    testing::CreateLookupDatabase((dir_ / "lookup.db").string());
    testing::CreateItemsDatabase((dir_ / "items.db").string(), 60000);  // Big: past 1 MiB
  }
  void TearDown() override {
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Lookup() const { return "Data Source=" + (dir_ / "lookup.db").string(); }
  std::string Items() const { return "Data Source=" + (dir_ / "items.db").string(); }
  std::shared_ptr<LoaderPool> Pool(LoaderSettings settings = {}) {
    settings.program = TARNWICK_LOADER_PATH;
    pool_ = std::make_shared<LoaderPool>(settings);
    return pool_;
  }
  static std::shared_ptr<const RecordBlock> Load(DataAccess& data, const std::string& cs, const std::string& sql) {
    auto conn = data.CreateConnection();
    conn->Open(cs, "", "", adConnectUnspecified);
    return conn->Execute(sql);
  }

  std::filesystem::path dir_;
  std::shared_ptr<LoaderPool> pool_;
};

// The same failure through a loader and in process: the five fields match.
TEST_F(LoaderDataAccessTest, ErrorsCrossTheProcessBoundaryUnchanged) {
  LoaderDataAccess loaders(Pool(), std::make_shared<bus::MemfdBlockStorage>());
  ProviderDataAccess in_process(std::make_shared<const ProviderRegistry>(BuiltinProviders()));
  const struct {
    std::string connection_string;
    std::string sql;
  } cases[] = {
      {"", ""},                                                       // empty string
      {"Foo=1", ""},                                                  // no provider
      {"Provider=Nowhere;Data Source=x", ""},                         // unknown provider
      {Lookup() + ";Command Timeout=0", ""},                          // bad timeout
      {"Data Source=" + (dir_ / "missing.db").string(), ""},          // no such file
      {Lookup(), "SELECT * FROM NoSuchTable"},                        // no such table
      {Lookup(), "SELEKT 1"},                                         // syntax
      {Lookup(), "DELETE FROM Countries"},                            // a write
      {Lookup(), "PRAGMA user_version"},                              // refused
      {Lookup(), "SELECT 1; SELECT 2"},                               // two statements
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.empty() ? "open" : c.sql);
    const auto run = [&](DataAccess& data) { return ErrorOf([&] { Load(data, c.connection_string, c.sql); }); };
    const auto there = run(loaders);
    const auto here = run(in_process);
    ASSERT_TRUE(there && here);
    EXPECT_EQ(there->number(), here->number()) << there->description();
    EXPECT_EQ(there->source(), here->source());
    EXPECT_EQ(there->description(), here->description());
    EXPECT_EQ(there->help_file(), here->help_file());
    EXPECT_EQ(there->help_context(), here->help_context());
  }
}

// Small blocks travel in the reply, large ones (here past 1 MiB, which the
// server keeps in the loader's file as it is) beside it: both
// read the same as the in-process load, value by value.
TEST_F(LoaderDataAccessTest, BlocksReadAsTheInProcessLoadDoes) {
  auto storage = std::make_shared<bus::MemfdBlockStorage>();
  LoaderDataAccess loaders(Pool(), storage);
  ProviderDataAccess in_process(std::make_shared<const ProviderRegistry>(BuiltinProviders()));
  for (const auto& [cs, sql] : {std::pair{Lookup(), std::string("SELECT name, code FROM Countries")},
                                std::pair{Items(), std::string("SELECT name, id FROM Big")}}) {
    const auto there = Load(loaders, cs, sql);
    const auto here = Load(in_process, cs, sql);
    ASSERT_EQ(there->row_count(), here->row_count());
    ASSERT_EQ(there->field_count(), here->field_count());
    ASSERT_NE(there->shared_file(), nullptr) << "the block is in a sealed file the server can hand out";
    for (std::size_t c = 0; c < here->field_count(); ++c) {
      EXPECT_EQ(there->field(c).name, here->field(c).name);
      EXPECT_EQ(there->field(c).type, here->field(c).type);
      for (std::uint64_t r = 0; r < here->row_count(); ++r)
        ASSERT_EQ(there->Value(c, r).ToString(), here->Value(c, r).ToString()) << "column " << c << ", row " << r;
    }
  }
}

TEST_F(LoaderDataAccessTest, TheSameDatabaseReusesItsLoaderAndAnotherGetsItsOwn) {
  auto pool = Pool();
  LoaderDataAccess loaders(pool, nullptr);
  Load(loaders, Lookup(), "SELECT code FROM Countries");
  Load(loaders, Lookup(), "SELECT label FROM Units");
  EXPECT_EQ(pool->size(), 1u) << "a second list of the same database started another loader";
  Load(loaders, Items(), "SELECT name FROM Small");
  EXPECT_EQ(pool->size(), 2u);
}

TEST_F(LoaderDataAccessTest, IdleLoadersEnd) {
  auto pool = Pool({.program = {}, .idle_limit = 200ms});
  LoaderDataAccess loaders(pool, nullptr);
  Load(loaders, Lookup(), "SELECT code FROM Countries");
  ASSERT_EQ(pool->size(), 1u);
  for (int i = 0; i < 100 && pool->size() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool->size(), 0u);
  // And the next load starts a fresh one.
  EXPECT_EQ(Load(loaders, Lookup(), "SELECT code FROM Countries")->row_count(), 3u);
}

// At the total bound an idle loader of another database makes room; with
// every loader busy a lease waits and gives up at its deadline.
TEST_F(LoaderDataAccessTest, TheBoundsHoldAndALeaseAtABoundWaitsUntilItsDeadline) {
  auto pool = Pool({.program = {}, .per_database = 1, .total = 1});
  LoaderDataAccess loaders(pool, nullptr);
  Load(loaders, Lookup(), "SELECT code FROM Countries");
  Load(loaders, Items(), "SELECT name FROM Small");
  EXPECT_EQ(pool->size(), 1u) << "the idle loader of the first database was not ended for the second";

  LoaderPool::Lease held = pool->Acquire("SQLite\nheld", std::chrono::steady_clock::now() + 5s, [] { return false; });
  ASSERT_TRUE(held);
  const auto before = std::chrono::steady_clock::now();
  LoaderPool::Lease more = pool->Acquire("SQLite\nheld", before + 300ms, [] { return false; });
  EXPECT_FALSE(more) << "a second loader past the bound of one";
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  LoaderPool::Lease cancelled = pool->Acquire("SQLite\nother", before + 60s, [&] { return cancel.load(); });
  canceller.join();
  EXPECT_FALSE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  held = {};  // back to the pool: a waiter would now get it
  EXPECT_TRUE(pool->Acquire("SQLite\nheld", std::chrono::steady_clock::now() + 1s, [] { return false; }));
}

// A large block's file arriving at a full descriptor table is dropped by
// the kernel: the list fails naming the limit, and the next list, with
// room again, loads. (In a child process, whose table the test fills.)
TEST_F(LoaderDataAccessTest, ABlockFileThatFindsTheTableFullFailsItsListNamingTheLimit) {
  const std::string items = Items();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    {
      LoaderDataAccess loaders(std::make_shared<LoaderPool>(LoaderSettings{.program = TARNWICK_LOADER_PATH}), nullptr);
      auto conn = loaders.CreateConnection();
      conn->Open(items, "", "", adConnectUnspecified);
      // The sanitizer build checks an exception's type through a pipe the
      // first time it meets it, and with the table full reports it instead:
      // one failure while there is room (it ends that loader), then a list
      // that leaves a loader ready for the one below.
      if (ErrorOf([&] { conn->Execute("SELECT * FROM NoSuchTable"); }) == std::nullopt) ::_exit(14);
      if (conn->Execute("SELECT name FROM Small")->row_count() != 100) ::_exit(15);
      const rlimit small{256, 256};  // so that filling the table is quick
      ::setrlimit(RLIMIT_NOFILE, &small);
      std::vector<int> filler;
      for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
      const auto error = ErrorOf([&] { conn->Execute("SELECT name, id FROM Big"); });
      for (const int fd : filler) ::close(fd);
      if (!error) status = 10;
      else if (error->number() != hresult::kQuotaExceeded) status = 11;
      else if (error->description().find("limit of open descriptors (") == std::string::npos) status = 12;
      else if (conn->Execute("SELECT name, id FROM Big")->row_count() != 60000) status = 13;
    }
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no error, 11: another number, 12: the limit not named, 13: no recovery, 14/15: set-up";
}

// Interrupt from another thread (a client that went away) kills the loader
// of the statement under way: the statement fails as cancelled at once,
// the loader is not lent again, and so does every later statement of the
// connection.
TEST_F(LoaderDataAccessTest, InterruptKillsTheRunningLoaderAndFailsTheStatement) {
  auto pool = Pool();
  LoaderDataAccess loaders(pool, nullptr);
  auto conn = loaders.CreateConnection();
  conn->Open(Lookup() + ";Command Timeout=3600", "", "", adConnectUnspecified);
  std::thread interrupter([&] {
    std::this_thread::sleep_for(300ms);
    conn->Interrupt();
  });
  const auto error = ErrorOf([&] {
    conn->Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n");
  });
  interrupter.join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), hresult::kCancelled) << error->description();
  EXPECT_EQ(error->source(), "Tarnwick.SQLite");
  EXPECT_NE(error->description().find("client went away"), std::string::npos) << error->description();
  for (int i = 0; i < 100 && pool->size() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool->size(), 0u) << "the interrupted loader was kept";
  const auto later = ErrorOf([&] { conn->Execute("SELECT code FROM Countries"); });
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->number(), hresult::kCancelled);
}

}  // namespace
}  // namespace tarnwick::loader
