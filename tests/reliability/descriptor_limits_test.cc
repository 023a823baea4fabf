// Descriptors against the real server: a client that never reads the
// record sets it asks for (each answer carries a descriptor, which the bus
// daemon holds until the client reads it), and calls that carry
// descriptors while the server is at its own descriptor limit. Neither may
// cost the server its bus connection.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "tarnwick/combo_db.h"
#include "tarnwick/session.h"
#include "platform/base/error_numbers.h"
#include "raw_client.h"
#include "tests/server/server_fixture.h"
#include "tests/support/error_of.h"
#include "tests/support/processes.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

std::size_t OpenDescriptorsOf(pid_t pid) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void StartServer(const ServerProcessOptions& options = {}) {
    server_.emplace(bus_->address(), bus_->dir() + "/server.err", options);
    for (int i = 0; i < 200 && bus_->ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_->ServerPid(), server_->pid()) << server_->Stderr();
    CreateLookupDatabase(bus_->dir() + "/lookup.db");
  }
  std::string ConnectionString() const { return "Data Source=" + bus_->dir() + "/lookup.db"; }

  std::optional<PrivateBus> bus_;
  std::optional<ServerProcess> server_;
};

// One client asks for its record set thousands of times and reads nothing.
// Each answer carries a descriptor that waits for the client: on the bus in
// the daemon's queue, which at the daemon's descriptor limit can no longer
// take the server's messages and drops the server (which then exits); on a
// direct connection in the server's own write queue and socket. The daemon
// and the server run under 512 descriptors here so that this comes after
// hundreds of calls instead of tens of thousands.
TEST_F(DescriptorLimitTest, AClientThatNeverReadsItsRecordSetsCannotCostTheServerItsBus) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "bus");
    server_.reset();
    bus_.emplace(PrivateBusOptions{.activate_server = false, .descriptor_limit = 512});
    ASSERT_NO_FATAL_FAILURE(StartServer({.address_space_bytes = 0, .descriptor_limit = 512, .environment = {}}));
    RawClient greedy(bus_->address(), direct);
    const std::string path = greedy.CreateWithList(ConnectionString());
    ASSERT_FALSE(ErrorIn(greedy.ComboList(path)));  // loaded: from here on each answer is the same file

    constexpr int kCalls = 1500;
    for (int i = 0; i < kCalls; ++i) greedy.SendComboListUnread(path);
    // The server refuses past its bound on unread answers, and says so once.
    ASSERT_TRUE(server_->AwaitStderr("unread answers carrying a descriptor")) << server_->Stderr();

    // Another client is served meanwhile, by the same server, on the same bus.
    RawClient other(bus_->address());
    const std::string other_path = other.CreateWithList(ConnectionString());
    EXPECT_FALSE(ErrorIn(other.ComboList(other_path)));
    EXPECT_EQ(bus_->ServerPid(), server_->pid()) << server_->Stderr();

    // Every call was answered: the first ones with the record set, then the
    // refusals, which carry no descriptor.
    const std::vector<bus::Message> replies = greedy.ReadUnread();
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCalls));
    int record_sets = 0, refused = 0;
    for (const bus::Message& reply : replies) {
      ASSERT_TRUE(reply) << "a call went unanswered";
      const auto error = ErrorIn(reply);
      if (!error) {
        ++record_sets;
        continue;
      }
      ASSERT_EQ(error->number(), hresult::kQuotaExceeded) << error->description();
      EXPECT_NE(error->description().find("limit of unread answers"), std::string::npos) << error->description();
      ++refused;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(record_sets, 0);
    EXPECT_FALSE(ErrorIn(replies.front()));
    // Once it has read them, the client is served as before.
    EXPECT_FALSE(ErrorIn(greedy.ComboList(path)));
    EXPECT_EQ(bus_->ServerPid(), server_->pid()) << server_->Stderr();
  }
}

// Several clients that stop reading together reach the bound for all
// clients (six at their own bound of 128 make 768). Another client, old or
// new, is still served: the total is shared, not first come first served.
TEST_F(DescriptorLimitTest, ClientsThatStopReadingTogetherCannotShutOthersOut) {
  bus_.emplace(PrivateBusOptions{.activate_server = false, .descriptor_limit = 0});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient earlier(bus_->address());
  const std::string earlier_path = earlier.CreateWithList(ConnectionString());
  ASSERT_FALSE(ErrorIn(earlier.ComboList(earlier_path)));
  std::vector<std::unique_ptr<RawClient>> greedy;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    greedy.push_back(std::make_unique<RawClient>(bus_->address()));
    paths.push_back(greedy.back()->CreateWithList(ConnectionString()));
    ASSERT_FALSE(ErrorIn(greedy.back()->ComboList(paths.back())));
  }
  for (int i = 0; i < 6; ++i)
    for (int call = 0; call < 200; ++call) greedy[i]->SendComboListUnread(paths[i]);
  ASSERT_TRUE(server_->AwaitStderr("unread answers carrying a descriptor")) << server_->Stderr();
  // What the greedy clients got, read only now: each was held to its own
  // bound (how far past it depends on when the bus let a ping through).
  for (auto& g : greedy) {
    int refused = 0;
    for (const bus::Message& reply : g->ReadUnread()) refused += ErrorIn(reply).has_value();
    EXPECT_GT(refused, 0) << "a greedy client was not held to its own bound";
  }

  for (int i = 0; i < 6; ++i)  // and stops reading again, its answers unread
    for (int call = 0; call < 200; ++call) greedy[i]->SendComboListUnread(paths[i]);
  ASSERT_TRUE(server_->AwaitStderr("unread answers carrying a descriptor")) << server_->Stderr();
  const auto served = [&](RawClient& c, const std::string& path) {
    const auto error = ErrorIn(c.ComboList(path));
    EXPECT_FALSE(error.has_value()) << (error ? error->description() : "");
  };
  served(earlier, earlier_path);
  RawClient newcomer(bus_->address());
  served(newcomer, newcomer.CreateWithList(ConnectionString()));
  EXPECT_EQ(bus_->ServerPid(), server_->pid()) << server_->Stderr();
}

// A server whose descriptor table is full of its own work (here: objects'
// state pages, and loaded lists) gets a call that carries descriptors. The
// kernel cuts them off for want of room, sd-bus takes the cut message for a
// broken stream and closes the server's bus connection, and the server
// exits. The server keeps a reserve for reading the bus instead: its own
// work stops short of the limit, and the call is refused.
TEST_F(DescriptorLimitTest, ACallCarryingDescriptorsWhenTheServerIsAtItsLimitIsRefusedAndTheBusStays) {
  bus_.emplace(PrivateBusOptions{.activate_server = false, .descriptor_limit = 0});
  ASSERT_NO_FATAL_FAILURE(StartServer({.address_space_bytes = 0, .descriptor_limit = 192, .environment = {}}));
  RawClient client(bus_->address());
  // Holds the server up once the other object is released (the last
  // object's release ends the server).
  const std::string keeper = client.CreateWithList(ConnectionString());
  ASSERT_FALSE(ErrorIn(client.ComboList(keeper)));
  const std::string path = client.Create();
  ASSERT_TRUE(client.FailALoad(ConnectionString()));  // see FailALoad: the sanitizer build needs it
  // Until the server has no descriptor left for the next list.
  std::optional<AutomationError> full;
  int loaded = 0;
  for (int i = 0; i < 400 && !full; ++i) {
    const std::string name = "(SELECT name, code FROM Countries WHERE " + std::to_string(i) + " >= 0)";
    try {
      client.HoldADescriptor();
      client.AddList(path, ConnectionString(), name);
    } catch (const AutomationError& e) {
      full = e;
      break;
    }
    full = ErrorIn(client.ComboList(path, name));
    if (!full) ++loaded;
  }
  ASSERT_TRUE(full.has_value()) << "400 state pages and lists loaded under a limit of 192 descriptors";
  ASSERT_GT(loaded, 20);

  // A call carrying 16 descriptors (the daemon's most per message).
  const bus::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_fd);
  bus::Message call = client.Method(path, "ComboList");
  sd_bus_message_append(call.get(), "s", "Countries");
  for (int i = 0; i < 16; ++i) sd_bus_message_append(call.get(), "h", null_fd.get());
  const bus::Message reply =
      client.connection().CallAndWait(call, std::chrono::duration_cast<std::chrono::microseconds>(20s));
  const auto refused = ErrorIn(reply);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->number(), hresult::kInvalidArg) << refused->description();
  EXPECT_NE(refused->description().find("carrying descriptors"), std::string::npos) << refused->description();

  // The server is still on the bus and serves: once the lists are released,
  // a new one loads.
  EXPECT_EQ(bus_->ServerPid(), server_->pid()) << server_->Stderr();
  EXPECT_NO_THROW(client.Call(client.Method(path, "Release", protocol::kUnknownInterface))) << server_->Stderr();
  const std::string again = client.CreateWithList(ConnectionString(), "Units", "label", "id");
  EXPECT_FALSE(ErrorIn(client.ComboList(again, "Units")));
  EXPECT_FALSE(ErrorIn(client.ComboList(keeper)));
  EXPECT_EQ(bus_->ServerPid(), server_->pid()) << server_->Stderr();
}

// A server whose descriptor table its objects have filled. Every
// operation that then fails for want of a descriptor must say so, whichever
// call ran short: memfd_create for the block, the dup of its mapping, the
// copy of an answer that carries one, the state page's file (a new
// loader's socket and a large block's file that a loader sends back, which
// the kernel drops when the table is full, say so too). Each step below
// takes one more of the last descriptors (a new object's state page, kept
// by the server even when the answer cannot carry it), so that the next
// load runs short one call earlier. The database itself is opened by a
// loader, in a descriptor table of its own. Before, these failures were 0x80004005
// "dup: Too many open files", "Cannot open the database: unable to open
// database file", or no answer at all (the router's copy of the state
// page's answer failed and was dropped).
TEST_F(DescriptorLimitTest, EveryOperationThatRunsOutOfDescriptorsNamesTheLimit) {
  bus_.emplace(PrivateBusOptions{.activate_server = false, .descriptor_limit = 0});
  ASSERT_NO_FATAL_FAILURE(StartServer({.address_space_bytes = 0, .descriptor_limit = 160, .environment = {}}));
  RawClient client(bus_->address());
  const std::string path = client.Create();
  ASSERT_TRUE(client.FailALoad(ConnectionString()));  // see FailALoad: the sanitizer build needs it
  std::vector<std::string> failed_calls;  // what ran short, as each description says
  const auto expect_named_limit = [&](const AutomationError& e, const std::string& step) {
    EXPECT_EQ(e.number(), hresult::kQuotaExceeded) << step << ": " << e.HexNumber() << " " << e.description();
    EXPECT_NE(e.description().find("limit of open descriptors ("), std::string::npos) << step << ": " << e.description();
    failed_calls.push_back(e.description());
  };
  int next = 0;
  const auto load_one = [&]() -> std::optional<AutomationError> {
    const std::string name = "(SELECT name, code FROM Countries WHERE " + std::to_string(next++) + " >= 0)";
    try {
      client.AddList(path, ConnectionString(), name);
    } catch (const AutomationError& e) {
      return e;
    }
    return ErrorIn(client.ComboList(path, name));
  };
  // State pages and lists until a load fails.
  std::optional<AutomationError> full;
  int loaded = 0;
  for (int i = 0; i < 400 && !full; ++i) {
    full = ErrorOf([&] { client.HoldADescriptor(); });
    if (!full) full = load_one();
    if (!full) ++loaded;
  }
  ASSERT_TRUE(full.has_value()) << "400 state pages and lists loaded under a limit of 160 descriptors";
  ASSERT_GT(loaded, 20);
  expect_named_limit(*full, "the first load that failed");

  // Then the last descriptors one by one, until not even a state page's
  // file can be made, and two loads after that.
  int after_last = 0;
  for (int step = 0; step < 12 && after_last < 2; ++step) {
    if (const auto failed = load_one()) expect_named_limit(*failed, "load, step " + std::to_string(step));
    const auto page = ErrorOf([&] {
      const std::string object = client.Create();
      client.Call(client.Method(object, "StateFile", protocol::kStateInterface));
    });
    ASSERT_TRUE(page.has_value()) << "a state page's answer carried its file with the table full, step " << step;
    expect_named_limit(*page, "state page, step " + std::to_string(step));
    if (after_last > 0 || page->description().find("memfd_create") != std::string::npos) ++after_last;
  }
  EXPECT_EQ(after_last, 2) << "the server still made state pages after 12 steps";
  // The database itself is opened by a loader, in a descriptor table of
  // its own: what runs short in the server is the block's file.
  EXPECT_NE(std::find_if(failed_calls.begin(), failed_calls.end(),
                         [](const std::string& d) { return d.find("memfd_create") != std::string::npos; }),
            failed_calls.end())
      << "no load ran short at its block's file";
  EXPECT_EQ(bus_->ServerPid(), server_->pid()) << server_->Stderr();
}

// Thousands of lists under half the common soft limit of 1,024
// descriptors. Each loaded list used to keep a file of its own in the
// server: 51 objects of 20 lists took every descriptor, and every other client's loads
// failed with "unable to open database file". The server now packs small
// lists into a few files, whether they were loaded in one pass or one at a
// time with a fetch in between (each fetch hands out the file as it is then).
TEST_F(DescriptorLimitTest, ThousandsOfListsLeaveDescriptorsForEveryoneElse) {
  bus_.emplace(PrivateBusOptions{.activate_server = false, .descriptor_limit = 0});
  ASSERT_NO_FATAL_FAILURE(StartServer({.address_space_bytes = 0, .descriptor_limit = 512, .environment = {}}));
  const auto name = [](int i) { return "(SELECT name, code FROM Countries WHERE " + std::to_string(i) + " >= 0)"; };
  auto session = client::Session::ConnectTo(bus_->address());
  std::vector<std::unique_ptr<client::ComboDB>> objects;
  for (int o = 0; o < 51; ++o) {
    auto db = session.CreateObject();
    db->Init(0);
    std::vector<client::ListToAdd> lists;
    for (int i = 0; i < 20; ++i) lists.push_back({ConnectionString(), name(o * 20 + i), "name", "code", ""});
    db->AddComboLists(lists);
    for (int i = 0; i < 20; ++i) {
      const auto rs = db->ComboList(name(o * 20 + i));
      ASSERT_TRUE(rs) << "object " << o << ", list " << i << "\n" << server_->Stderr();
      ASSERT_EQ(rs->RecordCount(), 3);
    }
    objects.push_back(std::move(db));
  }
  auto one_by_one = session.CreateObject();
  one_by_one->Init(0);
  for (int i = 0; i < 600; ++i) {
    one_by_one->AddComboList(ConnectionString(), name(2000 + i), "name", "code");
    const auto rs = one_by_one->ComboList(name(2000 + i));
    ASSERT_TRUE(rs) << "list " << i << " loaded one at a time\n" << server_->Stderr();
    ASSERT_EQ(rs->RecordCount(), 3);
  }
  // 1,620 lists; their files are bounded by the packing (128), and each
  // object holds its state page.
  EXPECT_LT(OpenDescriptorsOf(server_->pid()), 256u);

  // Every list still reads right, and another client's loads are served.
  for (int o = 0; o < 51; o += 10) {
    const auto rs = objects[static_cast<std::size_t>(o)]->ComboList(name(o * 20 + 19));
    ASSERT_TRUE(rs);
    rs->MoveLast();
    EXPECT_EQ(rs->Value("code").ToString(), "IT");
  }
  auto other = client::Session::ConnectTo(bus_->address());
  auto theirs = other.CreateObject();
  theirs->Init(0);
  theirs->AddComboList(ConnectionString(), "Units", "label", "id");
  const auto units = theirs->ComboList("Units");
  ASSERT_TRUE(units) << server_->Stderr();
  EXPECT_GT(units->RecordCount(), 0);
}

}  // namespace
}  // namespace tarnwick::testing
