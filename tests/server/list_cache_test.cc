// A repeated ComboList answered from the last answer the client library
// keeps for the list, whether the application still holds it or not: only
// while the server's state page shows no change, and never past a change.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/base/error_numbers.h"
#include "platform/bus/connection.h"
#include "platform/ipc/state_page.h"
#include "platform/records/record_block.h"
#include "tests/server/server_fixture.h"
#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Stops the server process for the lifetime of the guard: any call made
// meanwhile gets no answer.
class StoppedServer {
 public:
  explicit StoppedServer(pid_t pid) : pid_(pid) { stopped_ = StopProcess(pid_, std::chrono::seconds(10)); }
  ~StoppedServer() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

struct CacheCase {
  const char* name;
  bool direct;
  bool cache_lists;
};

class ListCacheTest : public ServerTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(ListCacheTest, ARepeatedComboListNeedsNoCallOnlyWhileTheCacheIsOn) {
  const CacheCase& c = GetParam();
  auto s = Connect(client::SessionOptions{.direct = c.direct, .cache_lists = c.cache_lists});
  auto db = CountriesObject(s);
  // The first ComboList runs the load pass, during which the state changes;
  // the answer of the second one is known to be current.
  ASSERT_TRUE(db->ComboList("Countries"));
  // Held as a combo box holds its list: each fetch replaces the last one.
  auto current = db->ComboList("Countries");
  ASSERT_TRUE(current);
  const RecordBlock* rows = RowsOf(*current).get();
  EXPECT_EQ(db->ComboList("Nowhere"), nullptr);

  s.SetCallTimeout(1500ms);
  StoppedServer stopped(bus_.ServerPid());
  ASSERT_TRUE(stopped.stopped());
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<client::Recordset> next;
    const auto error = ErrorOf([&] { next = db->ComboList("Countries"); });
    if (!c.cache_lists) {
      ASSERT_TRUE(error.has_value()) << "with the cache off, every ComboList is a call";
      return;
    }
    ASSERT_FALSE(error.has_value()) << "round " << round << ": " << error->description();
    ASSERT_TRUE(next);
    EXPECT_EQ(RowsOf(*next).get(), rows) << "the rows already mapped";
    const std::int64_t position = current->AbsolutePosition();
    next->MoveNext();
    EXPECT_EQ(current->AbsolutePosition(), position) << "each answer has its own cursor";
    EXPECT_EQ(Column(*next, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
    current = std::move(next);
  }
  EXPECT_EQ(db->ComboList("Nowhere"), nullptr) << "a null answer holds as well";
  // The application lets go of every record set: the library still has the
  // answer mapped.
  current.reset();
  std::shared_ptr<client::Recordset> again;
  const auto error = ErrorOf([&] { again = db->ComboList("Countries"); });
  ASSERT_FALSE(error.has_value()) << "a dropped record set was asked for again: " << error->description();
  ASSERT_TRUE(again);
  EXPECT_EQ(RowsOf(*again).get(), rows);
  EXPECT_EQ(Column(*again, "code"), (std::vector<std::string>{"DE", "FR", "IT"}));
}

std::size_t OwnDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// As many lists as a client may hold, fetched object by object as an
// application fills its forms, every record set dropped at once. The
// library keeps each answer mapped, yet holds a descriptor per record-set
// file, not per list; and with the server stopped, every list is answered
// again without a call.
TEST_F(ServerTest, TenThousandListsTakeAFewHundredDescriptorsAndAreAnsweredAgainWithoutACall) {
  const std::size_t before = OwnDescriptors();
  auto s = Connect();
  constexpr int kObjects = 10, kLists = 1000;
  const auto name = [](int o, int i) {
    return "(SELECT name, code FROM Countries WHERE " + std::to_string(o * kLists + i) + " >= 0)";
  };
  std::vector<std::unique_ptr<client::ComboDB>> objects;
  for (int o = 0; o < kObjects; ++o) {
    auto db = s.CreateObject();
    db->Init(0);
    std::vector<client::ListToAdd> lists;
    for (int i = 0; i < kLists; ++i) lists.push_back({bus_.ConnectionString(), name(o, i), "name", "code", ""});
    db->AddComboLists(lists);
    for (int i = 0; i < kLists; ++i) {
      const auto rs = db->ComboList(name(o, i));
      ASSERT_TRUE(rs) << "object " << o << ", list " << i;
      ASSERT_EQ(rs->RecordCount(), 3);
    }
    objects.push_back(std::move(db));
  }
  // Each list once more: the first answers may have come while later lists
  // of their object were loading, which a cache cannot keep.
  for (int o = 0; o < kObjects; ++o)
    for (int i = 0; i < kLists; ++i) ASSERT_TRUE(objects[static_cast<std::size_t>(o)]->ComboList(name(o, i)));
  const std::size_t held = OwnDescriptors() - before;
  EXPECT_LT(held, 300u) << "descriptors held for " << kObjects * kLists << " lists";

  s.SetCallTimeout(1500ms);
  StoppedServer stopped(bus_.ServerPid());
  ASSERT_TRUE(stopped.stopped());
  for (int o = 0; o < kObjects; ++o) {
    for (int i = 0; i < kLists; i += 37) {
      std::shared_ptr<client::Recordset> rs;
      const auto error = ErrorOf([&] { rs = objects[static_cast<std::size_t>(o)]->ComboList(name(o, i)); });
      ASSERT_FALSE(error.has_value()) << "object " << o << ", list " << i << ": " << error->description();
      ASSERT_TRUE(rs);
      rs->MoveLast();
      EXPECT_EQ(rs->Value("code").ToString(), "IT");
    }
  }
  EXPECT_EQ(OwnDescriptors() - before, held);
}

INSTANTIATE_TEST_SUITE_P(Transports, ListCacheTest,
                         ::testing::Values(CacheCase{"Direct", true, true}, CacheCase{"Bus", false, true},
                                           CacheCase{"DirectWithoutCache", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, EveryChangeOfTheObjectIsSeenByTheNextComboList) {
  auto s = Connect();
  auto db = CountriesObject(s);
  bool ready = false;
  db->OnReady([&] { ready = true; });
  ASSERT_TRUE(db->ComboList("Countries"));
  const auto first = db->ComboList("Countries");
  ASSERT_TRUE(first);
  EXPECT_EQ(db->ComboList("Units"), nullptr);
  EXPECT_EQ(db->ComboList("Units"), nullptr);

  // A reload by the server's timer, which no call of this client makes:
  // until it runs, ComboList still answers with the rows held.
  ready = false;
  db->Refresh("Countries");
  const auto before_reload = db->ComboList("Countries");
  if (!ready) {  // else a loaded machine was slow to answer
    EXPECT_EQ(RowsOf(*before_reload).get(), RowsOf(*first).get());
  }
  ASSERT_TRUE(s.RunUntil([&] { return ready; }, 20s));
  const auto reloaded = db->ComboList("Countries");
  ASSERT_TRUE(reloaded);
  EXPECT_NE(RowsOf(*reloaded).get(), RowsOf(*first).get()) << "the reloaded rows, not the held ones";

  // A list registered under a name that had no list.
  db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
  const auto units = db->ComboList("Units");
  ASSERT_TRUE(units);
  EXPECT_EQ(Column(*units, "label"), (std::vector<std::string>{"piece", "box"}));

  // Init starts an empty registry.
  db->Init(0);
  EXPECT_EQ(db->ComboList("Countries"), nullptr);
  EXPECT_EQ(db->ComboList("Units"), nullptr);
}

// A client whose own descriptor table is full: the record set the server
// sent cannot be mapped, and the error says the client program is out of
// descriptors, not the server; once it has room again, the list comes.
TEST_F(ServerTest, AClientOutOfDescriptorsIsToldItIsTheOneOutOfThem) {
  auto s = Connect();
  auto db = CountriesObject(s);
  ASSERT_TRUE(db->ComboList("Countries"));
  db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
  ASSERT_TRUE(db->ComboList("Countries"));  // loads Units too, answers from a call

  // An error met while there is room: the sanitizer build's vptr check
  // needs a descriptor the first time it meets a type.
  ASSERT_TRUE(ErrorOf([&] { db->Refresh("Nowhere"); }).has_value());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlimit low{OwnDescriptors() + 32, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The table full but one: the reply's descriptor takes the last, and the
  // mapping's own copy finds none.
  const bus::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_fd);
  std::vector<bus::UniqueFd> fillers;
  for (int i = 0; i < 64; ++i) {
    bus::UniqueFd fd(::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) break;
    fillers.push_back(std::move(fd));
  }
  ASSERT_FALSE(fillers.empty());
  fillers.pop_back();
  const auto error = ErrorOf([&] { db->ComboList("Units"); });
  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(error.has_value()) << "mapped a file with no descriptor left";
  EXPECT_EQ(error->number(), hresult::kQuotaExceeded) << error->description();
  EXPECT_NE(error->description().find("This program has no descriptor left"), std::string::npos)
      << error->description();
  EXPECT_EQ(error->description().find("server"), std::string::npos) << error->description();
  const auto units = db->ComboList("Units");
  ASSERT_TRUE(units);
  EXPECT_GT(units->RecordCount(), 0);
}

TEST_F(ServerTest, TheStatePageCannotBeChangedByItsReader) {
  auto s = Connect();
  auto db = CountriesObject(s);
  auto& conn = ConnectionOf(*db);
  auto call = bus::NewMethodCall(conn.get(), nullptr, db->Path().c_str(), "Tarnwick.State", "StateFile");
  bus::Message reply = conn.Call(call, 10s);
  int fd = -1;
  ASSERT_GE(sd_bus_message_read_basic(reply.get(), 'h', &fd), 1);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int rw = ::open(self.c_str(), O_RDWR);
  ASSERT_GE(rw, 0);
  const char byte = 'x';
  EXPECT_LT(::pwrite(rw, &byte, 1, 0), 0);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0), MAP_FAILED);
  EXPECT_LT(::ftruncate(rw, 0), 0);
  EXPECT_LT(::fcntl(rw, F_ADD_SEALS, 0), 0) << "sealing is sealed";
  ::close(rw);
}

// Whenever the state page says every list is loaded, ComboList answers at
// once with rows for every registered list, also when a sink registered a
// list while the pass that ended was running (that pass did not load it).
TEST_F(ServerTest, TheStatePageNeverClaimsAListThatHasNoRows) {
  auto s = Connect();
  auto db = s.CreateObject();
  db->Init(0);
  auto& conn = ConnectionOf(*db);
  auto call = bus::NewMethodCall(conn.get(), nullptr, db->Path().c_str(), "Tarnwick.State", "StateFile");
  bus::Message reply = conn.Call(call, 10s);
  int fd = -1;
  ASSERT_GE(sd_bus_message_read_basic(reply.get(), 'h', &fd), 1);
  const bus::StatePageReader page(fd);

  std::vector<std::string> registered = {"Countries"};
  std::vector<std::string> claims;  // for each event: what the page said, and whether it held
  int ready = 0;
  const auto check = [&](const std::string& event) {
    const bool all_loaded = bus::StatePageReader::AllLoaded(page.Load());
    bool rows_for_all = true;
    if (all_loaded)  // then ComboList answers at once; else it would run a pass inside this event
      for (const auto& name : registered) rows_for_all = rows_for_all && db->ComboList(name) != nullptr;
    claims.push_back(event + (all_loaded ? " claims all" : " claims less") + (rows_for_all ? "" : " WRONGLY"));
  };
  db->OnDataSourceReady([&](const std::string& name) {
    if (name == "Countries" && registered.size() == 1) {
      db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
      registered.push_back("Units");
    }
    check(name);
  });
  db->OnReady([&] {
    check("Ready");
    ++ready;
  });
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  ASSERT_TRUE(s.RunUntil([&] { return ready == 2; }, 20s));
  EXPECT_EQ(claims, (std::vector<std::string>{"Countries claims less", "Ready claims less", "Units claims all",
                                              "Ready claims all"}));
}

}  // namespace
}  // namespace tarnwick::testing
