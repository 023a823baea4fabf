// Bad input and security, against a server this test starts itself (so
// that its stderr can be read): every kind of bad argument gives a clear
// automation error and the server keeps serving; no text that reaches a
// client and no line on the server's stderr contains a password; objects
// answer only their creator; record-set files cannot be changed by anyone.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/bus/connection.h"
#include "platform/bus/errors.h"
#include "platform/protocol/protocol.h"
#include "server/dispatch_table.h"
#include "server/type_library.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
// The planted password. It holds no semicolon, quote, brace, @, colon, slash or percent sign, so
// the same text can stand in a connection string, between braces or in a URI, and a plain
// substring search finds it again.
const std::string kSecret = "Sup3rS3cret!";
// 1 << 20 is 1,048,576 characters. The parentheses matter: with braces the initializer-list
// constructor would be chosen instead of count and fill character.
const std::string kMiB(1 << 20, 'x');

class BadInputTest : public ServerTest {
 protected:
  // A fatal failure here keeps the test body from running, so each test may take the server, the
  // session and the keeper object as given.
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(bus_.address(), bus_.dir() + "/server.err");
    // Calls reach our process once it owns the name (before that, the bus
    // would start another one by activation).
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    // The wait gives up silently after 200 sleeps of 50 ms, about 10 s. Without this check a test
    // could talk to another server process while it searches the stderr of this one.
    ASSERT_EQ(bus_.ServerPid(), server_->pid());
    session_ = std::make_unique<client::Session>(Connect());
    keeper_ = CountriesObject(*session_);  // keeps the server alive and proves it still serves
  }

  // The server answers a normal request after whatever came before.
  void ExpectStillServing() {
    // The names are compared in order, so a reordered or shortened list fails too. An ASSERT
    // leaves only this helper: the calling test records the failure and goes on.
    const auto rs = keeper_->ComboList("Countries");
    ASSERT_TRUE(rs);
    EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  }

  // No password in any text of `e`.
  void ExpectNoSecret(const AutomationError& e, const std::vector<std::string>& secrets) {
    // Each secret must be non-empty, since find() reports an empty string at position 0 of every
    // text and the check would then always fail.
    for (const auto& secret : secrets) {
      EXPECT_EQ(e.description().find(secret), std::string::npos) << e.description();
      EXPECT_EQ(e.source().find(secret), std::string::npos) << e.source();
      EXPECT_EQ(e.help_file().find(secret), std::string::npos) << e.help_file();
    }
  }

  // Members are destroyed in reverse order: the keeper object first, then its session, then the
  // server process. Declared the other way round, the clients would outlive the server they talk
  // to.
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<client::Session> session_;
  std::unique_ptr<client::ComboDB> keeper_;
};

// One row of the table below. Most rows leave out init and get true; only the call made before
// Init sets it to false.
struct BadCall {
  const char* what;
  std::function<void(client::ComboDB&)> call;
  std::int32_t number;  // 0: any automation error
  bool init = true;     // Init the object first
};

// Registers one list and asks for it: the load pass that ComboList runs
// reports the failure.
std::function<void(client::ComboDB&)> Load(std::string cs, std::string table, std::string visible = "name",
                                           std::string item = "code", std::string where = {}) {
  // The strings are captured by copy because the function is stored in the table and runs long
  // after Load has returned. The table text is also the name the list is asked for, so "Countries;
  // DELETE FROM Countries" is looked up under that whole text. An error thrown by AddComboList
  // already counts as the case's error.
  return [=](client::ComboDB& db) {
    db.AddComboList(cs, table, visible, item, where);
    db.ComboList(table);
  };
}

// Each case runs on an object of its own and is followed by a normal request on the keeper object,
// so a case that harms the server is named by its trace rather than by a later one.
TEST_F(BadInputTest, EveryBadArgumentIsAClearAutomationErrorAndTheServerGoesOn) {
  const std::string db = bus_.dir() + "/lookup.db";
  // A usable SQLite connection string with the planted password added, so an error text that
  // quotes the string would show it.
  const std::string cs = "Data Source=" + db + ";Password=" + kSecret;
  const std::vector<BadCall> cases = {
      {"1 MiB list name", Load(cs, kMiB), 0},
      {"1 MiB column", Load(cs, "Countries", kMiB), 0},
      {"1 MiB filter", Load(cs, "Countries", "name", "code", kMiB), 0},
      {"1 MiB connection string", Load("Data Source=/" + kMiB + ";Password=" + kSecret, "Countries"), 0},
      {"1 MiB unknown name to Refresh", [](client::ComboDB& d) { d.Refresh(kMiB); }, hresult::kInvalidArg},
      {"empty everything", Load("", "", "", "", ""), 0},
      {"empty connection string", Load("", "Countries"), 0},
      {"unknown provider", Load("Provider=Nope;Data Source=" + db + ";Password=" + kSecret, "Countries"), 0},
      {"unterminated quote", Load("Data Source='" + db + ";Password=" + kSecret, "Countries"), 0},
      {"unterminated brace", Load("Driver={SQLite3;Database=" + db + ";PWD=" + kSecret, "Countries"), 0},
      {"missing database file", Load("Data Source=" + bus_.dir() + "/none.db;Password=" + kSecret, "Countries"), 0},
      {"two statements", Load(cs, "Countries; DELETE FROM Countries"), 0},
      {"a write in the filter", Load(cs, "Countries", "name", "code", "1=1; UPDATE Countries SET name='x'"), 0},
      {"a writing statement", Load(cs, "Countries", "name", "code", "1=1 RETURNING name"), 0},
      {"unknown table", Load(cs, "NoSuchTable"), 0},
      {"unknown column", Load(cs, "Countries", "nosuch"), 0},
      {"syntax error", Load(cs, "Countries WHERE ((", "name"), 0},
      {"ComboList before Init", [](client::ComboDB& d) { d.ComboList("Countries"); }, 0, false},
      {"a list as argument",
       [](client::ComboDB& d) { d.Invoke(server::dispid::kComboList, 2, {std::vector<std::string>{"a"}}); },
       hresult::kTypeMismatch},
      {"text for an integer",
       [](client::ComboDB& d) { d.Invoke(server::dispid::kInit, 1, {std::string("abc")}); },
       hresult::kTypeMismatch},
      {"integer overflow",
       [](client::ComboDB& d) { d.Invoke(server::dispid::kInit, 1, {std::string("99999999999")}); },
       static_cast<std::int32_t>(0x8002000A)},
      {"too many arguments",
       [](client::ComboDB& d) { d.Invoke(server::dispid::kRefresh, 1, {std::string("a"), std::string("b")}); },
       hresult::kBadParamCount},
      {"unknown member", [](client::ComboDB& d) { d.Invoke(42, 1, {}); }, hresult::kMemberNotFound},
      {"unknown name", [](client::ComboDB& d) { d.GetIDsOfNames({kMiB}); }, hresult::kUnknownName},
      {"empty name list", [](client::ComboDB& d) { d.GetIDsOfNames({}); }, hresult::kUnknownName},
      {"named position out of range",
       [](client::ComboDB& d) { d.Invoke(server::dispid::kRefresh, 1, {std::string("a")}, {-7}); },
       hresult::kParamNotFound},
  };
  std::vector<std::string> texts;
  for (const BadCall& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object per case keeps a list registered by one case out of the load pass of the next.
    auto obj = session_->CreateObject();
    if (c.init) obj->Init(0);
    const auto error = ErrorOf([&] { c.call(*obj); });
    ASSERT_TRUE(error.has_value()) << "no error";
    // Rows with number 0 accept any error here, but still have to pass the general checks that
    // follow.
    if (c.number) {
      EXPECT_EQ(error->number(), c.number) << error->HexNumber() << " " << error->description();
    }
    // Failure numbers have the top bit set and are therefore negative as 32-bit integers:
    // 0x8002000A, expected for the text 99999999999, is -2147352566.
    EXPECT_LT(error->number(), 0) << "a failure number";
    EXPECT_FALSE(error->source().empty());
    EXPECT_FALSE(error->description().empty());
    // The limit catches a description that repeats its argument whole: a 1 MiB name would make it
    // at least 1,048,576 characters long.
    EXPECT_LT(error->description().size(), 4096u) << "descriptions stay readable";
    ExpectNoSecret(*error, {kSecret});
    obj->Release();
    ExpectStillServing();
  }
  // Read once after the last case, so the search covers what the server wrote during all of them.
  EXPECT_EQ(server_->Stderr().find(kSecret), std::string::npos) << server_->Stderr();
}

TEST_F(BadInputTest, WrongArgumentTypesOnTheTypedInterfaceAreRefused) {
  // The messages go out on the connection that created the keeper object. From another one they
  // would be refused with kAccessDenied, and the argument types would not be tested.
  bus::BusConnection& bus = BusOf(*session_);
  struct RawCall {
    const char* member;
    std::function<void(sd_bus_message*)> append;
  };
  // The messages are built by hand because the client's typed methods cannot send a wrong
  // signature. The members take "i" (Init), "sssss" (AddComboList) and "s" (Refresh and
  // ComboList); each row sends other types, too few or too many arguments, or none.
  const std::vector<RawCall> cases = {
      {"Init", [](sd_bus_message* m) { sd_bus_message_append(m, "s", "zero"); }},
      {"Init", [](sd_bus_message*) {}},
      {"AddComboList", [](sd_bus_message* m) { sd_bus_message_append(m, "sss", "a", "b", "c"); }},
      {"AddComboList", [](sd_bus_message* m) { sd_bus_message_append(m, "iiii", 1, 2, 3, 4); }},
      {"Refresh", [](sd_bus_message* m) { sd_bus_message_append(m, "ss", "a", "b"); }},
      {"ComboList", [](sd_bus_message* m) { sd_bus_message_append(m, "as", 1, "Countries"); }},
      {"ComboList", [](sd_bus_message*) {}},
  };
  for (const RawCall& c : cases) {
    SCOPED_TRACE(c.member);
    bus::Message m = bus::NewMethodCall(bus.get(), keeper_->Server().c_str(), keeper_->Path().c_str(),
                                        server::kComboInterface, c.member);
    c.append(m.get());
    const auto error = ErrorOf([&] { bus.Call(m, std::chrono::seconds(30)); });
    ASSERT_TRUE(error.has_value());
    // One number serves wrong types and wrong counts here, unlike Invoke, where the test above
    // expects kTypeMismatch and kBadParamCount.
    EXPECT_EQ(error->number(), hresult::kInvalidArg) << error->description();
    ExpectStillServing();
  }
}

TEST_F(BadInputTest, PasswordsNeverReachAClientOrTheLog) {
  const PgCluster pg = PgCluster::FromEnv("TARNWICK_REL_PG_ENV");
  TARNWICK_REQUIRE_PG(pg);
  const std::string real = pg.password();
  // Keeps what stands before ";Password": "A=1;Password=p" becomes "A=1". Anything after the
  // password is dropped as well.
  const std::string sock = pg.ConnectionString().substr(0, pg.ConnectionString().find(";Password"));
  const std::string uri_host = pg.Uri().substr(pg.Uri().find('@'));
  const std::vector<std::pair<const char*, std::string>> strings = {
      {"wrong password", sock + ";Password=" + kSecret},
      {"wrong password, quoted", sock + ";Password='" + kSecret + "'"},
      {"URI with wrong password", "postgresql://tarnwick_test:" + kSecret + uri_host},
      {"URI to nowhere", "postgresql://u:" + kSecret + "@%2Fnonexistent%2Fdir/db"},
      {"malformed URI", "postgresql://u:" + kSecret + "@[::1"},
      {"unknown key", "Provider=PostgreSQL;Host=/nonexistent;Password=" + kSecret + ";Colour=" + kSecret},
      {"ODBC unknown driver", "Driver={No Such Driver};PWD=" + kSecret},
      {"ODBC with PWD in braces", "Driver={PostgreSQL Unicode};Servername=/nonexistent;PWD={" + kSecret + "}"},
      {"SQLite with a password", "Data Source=/nonexistent.db;Password=" + kSecret},
      {"right password, bad table", pg.ConnectionString()},
      {"right password, bad SQL", pg.ConnectionString()},
      {"right password, a write", pg.ConnectionString()},
  };
  for (const auto& [what, cs] : strings) {
    SCOPED_TRACE(what);
    auto obj = session_->CreateObject();
    obj->Init(0);
    // The last three rows share one connection string, so the label decides what goes wrong:
    // unbalanced parentheses in the table text, a filter that calls nextval, or just the unknown
    // table. A std::string makes == compare the text and not the pointers.
    const std::string w = what;
    const std::string table = w == "right password, bad SQL" ? "pg_class WHERE ((" : "no_such_table";
    const std::string filter = w == "right password, a write" ? "nextval('x') > 0" : "";
    obj->AddComboList(cs, table, "relname", "oid", filter);
    const auto error = ErrorOf([&] { obj->ComboList(table); });
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->description().empty());
    // Both passwords are searched for in every case: the planted one and the cluster's real one,
    // which the last three connection strings carry.
    ExpectNoSecret(*error, {kSecret, real});
    // The same through late binding.
    const auto late = ErrorOf([&] { obj->Invoke(server::dispid::kComboList, 2, {table}); });
    // The list is still registered on the object, so only the request is repeated, this time
    // through Invoke, and the texts of its error are searched separately.
    ASSERT_TRUE(late.has_value());
    ExpectNoSecret(*late, {kSecret, real});
    obj->Release();
  }
  ExpectStillServing();
  const std::string log = server_->Stderr();
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_EQ(log.find(real), std::string::npos) << log;
}

TEST_F(BadInputTest, AnObjectAnswersOnlyItsCreator) {
  // Declared before the connection that uses it, so it is destroyed after it.
  EventLoop loop;
  const auto intruder = OpenBus(loop);
  bus::BusConnection& bus = *intruder;
  struct Member {
    const char* interface;
    const char* member;
    std::function<void(sd_bus_message*)> append;
  };
  // The arguments have the right types for each member, so a refusal can only come from who is
  // calling. A wrong signature could be answered with kInvalidArg and would hide a missing check
  // of the caller.
  const std::vector<Member> members = {
      {server::kComboInterface, "Init", [](sd_bus_message* m) { sd_bus_message_append(m, "i", 0); }},
      {server::kComboInterface, "AddComboList",
       [](sd_bus_message* m) { sd_bus_message_append(m, "sssss", "Data Source=x", "T", "a", "b", ""); }},
      {server::kComboInterface, "Refresh", [](sd_bus_message* m) { sd_bus_message_append(m, "s", ""); }},
      {server::kComboInterface, "ComboList", [](sd_bus_message* m) { sd_bus_message_append(m, "s", "Countries"); }},
      {server::kDispatchInterface, "GetIDsOfNames",
       [](sd_bus_message* m) { sd_bus_message_append(m, "as", 1, "ComboList"); }},
      {server::kDispatchInterface, "Invoke",
       [](sd_bus_message* m) { sd_bus_message_append(m, "iqavai", server::dispid::kComboList, 2, 1, "s", "Countries", 0); }},
      {server::kConnectionPointInterface, "Advise", [](sd_bus_message* m) { sd_bus_message_append(m, "o", "/x"); }},
      {server::kConnectionPointInterface, "Unadvise", [](sd_bus_message* m) { sd_bus_message_append(m, "u", 1); }},
      {server::kUnknownInterface, "Release", [](sd_bus_message*) {}},
      {"org.freedesktop.DBus.Introspectable", "Introspect", [](sd_bus_message*) {}},
  };
  for (const Member& c : members) {
    SCOPED_TRACE(c.member);
    bus::Message m = bus::NewMethodCall(bus.get(), keeper_->Server().c_str(), keeper_->Path().c_str(), c.interface,
                                        c.member);
    c.append(m.get());
    const auto error = ErrorOf([&] { bus.Call(m, std::chrono::seconds(30)); });
    ASSERT_TRUE(error.has_value()) << "another connection was answered";
    EXPECT_EQ(error->number(), hresult::kAccessDenied) << error->description();
  }
  ExpectStillServing();  // and the object is unchanged: Init, Release and Refresh were refused
}

TEST_F(BadInputTest, OnlyTheServerMayRaiseAClientsEvents) {
  // A client on the bus, where any program can send to its sink.
  client::SessionOptions on_bus;
  on_bus.direct = false;
  auto victim_session = Connect(on_bus);
  auto victim = victim_session.CreateObject();
  // Without this check the test could pass over a direct connection, where the second program's
  // message would not take the path under test.
  ASSERT_FALSE(victim->Direct());
  std::vector<std::string> events;
  victim->OnDataSourceReady([&](const std::string& name) { events.push_back(name); });
  victim->OnReady([&] { events.push_back("Ready"); });
  victim->Init(0);
  victim->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  const auto ready = [&] { return !events.empty() && events.back() == "Ready"; };
  ASSERT_TRUE(victim_session.RunUntil(ready, 30s));
  // Needed twice: the check for unwanted events below expects an empty list, and `ready` would
  // otherwise be true at once from the old "Ready" when the last wait begins.
  events.clear();

  // The victim's first sink; an intruder can guess it.
  const std::string sink = std::string(protocol::kSinkPathPrefix) + "1";
  EventLoop loop;
  const auto intruder = OpenBus(loop);
  bus::BusConnection& bus = *intruder;
  for (const char* member : {"DataSourceReady", "Ready"}) {
    SCOPED_TRACE(member);
    bus::Message m = bus::NewMethodCall(bus.get(), victim_session.UniqueName().c_str(), sink.c_str(),
                                        protocol::kEventsInterface, member);
    // DataSourceReady carries a name and Ready carries nothing. With the proper signature the
    // refusal concerns the sender, not the arguments.
    if (std::string(member) == "DataSourceReady") {
      ASSERT_GE(sd_bus_message_append(m.get(), "s", "Countries"), 0);
    }
    // The victim serves its connection while the intruder waits.
    std::optional<AutomationError> error;
    std::atomic<bool> answered = false;
    std::thread call([&] {
      error = ErrorOf([&] { bus.Call(m, 30s); });
      answered = true;
    });
    // The answer is noticed on another thread, which does not wake the
    // victim's loop: look again every 100 ms.
    for (int i = 0; i < 400 && !answered; ++i) victim_session.RunUntil([&] { return answered.load(); }, 100ms);
    // The loop above lasts up to 400 times 100 ms, 40 s, longer than the 30 s the call may take,
    // so the thread is due to finish even if the victim never answers. `error` is read only after
    // the join and needs no lock.
    call.join();
    ASSERT_TRUE(error.has_value()) << "the intruder's event was accepted";
    EXPECT_EQ(error->number(), hresult::kAccessDenied) << error->description();
  }
  EXPECT_TRUE(events.empty()) << "a handler ran for the intruder's event";

  // The server's own events still arrive, in order.
  victim->Refresh("Countries");
  // Handlers run while the victim's loop runs, so the events of the Refresh are collected here.
  ASSERT_TRUE(victim_session.RunUntil(ready, 30s));
  EXPECT_EQ(events, (std::vector<std::string>{"Countries", "Ready"}));
}

TEST_F(BadInputTest, RecordSetFilesCannotBeChangedByAnyReader) {
  const auto rs = keeper_->ComboList("Countries");
  ASSERT_TRUE(rs);
  const int fd = rs->FileDescriptor();
  // This also moves the descriptor's position to the end of the file, so the plain write() below
  // tries to append while pwrite() tries to overwrite the start. The pread calls name their own
  // offset and are not affected.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ASSERT_GT(size, 0);
  std::vector<char> before(static_cast<std::size_t>(size));
  ASSERT_EQ(::pread(fd, before.data(), before.size(), 0), size);
  // The rows are a window into the file, from FileOffset() for FileSize() bytes. The comparison at
  // the end takes this range out of `before` and relies on it lying inside.
  ASSERT_LE(rs->FileOffset() + rs->FileSize(), static_cast<std::uint64_t>(size));

  const int seals = ::fcntl(fd, F_GET_SEALS);
  // F_GET_SEALS gives -1 for a file that does not support sealing. All bits of -1 are set, so
  // without this check every seal test below would pass.
  ASSERT_GE(seals, 0);
  for (int seal : {F_SEAL_SEAL, F_SEAL_WRITE, F_SEAL_GROW, F_SEAL_SHRINK}) EXPECT_TRUE(seals & seal) << seal;

  // Every way to write, through this descriptor and through a new
  // read-write one opened on the same file.
  const int rw = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR);
  for (int target : {fd, rw}) {
    if (target < 0) continue;  // refusing to open for writing is a refusal too
    SCOPED_TRACE(target == fd ? "received descriptor" : "reopened read-write");
    const char junk[8] = {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'};
    EXPECT_EQ(::pwrite(target, junk, sizeof junk, 0), -1);
    EXPECT_EQ(::write(target, junk, sizeof junk), -1);
    EXPECT_EQ(::ftruncate(target, 0), -1);
    EXPECT_EQ(::ftruncate(target, size * 2), -1);
    // Punching a hole would zero the first 8 bytes without changing the size, so the size checks
    // alone would not notice it.
    EXPECT_EQ(::fallocate(target, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 8), -1);
    // The mapping has to be shared: a private writable one is copy-on-write, never reaches the
    // file and may be allowed.
    EXPECT_EQ(::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, target, 0),
              MAP_FAILED);
    EXPECT_EQ(::fcntl(target, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), -1) << "sealed against new seals";
    EXPECT_EQ(::fcntl(target, F_GET_SEALS), seals) << "no seal can be removed";
  }
  if (rw >= 0) ::close(rw);

  // Another client gets the same bytes, unchanged.
  auto other = Connect();
  auto other_db = CountriesObject(other);
  const auto theirs = other_db->ComboList("Countries");
  ASSERT_TRUE(theirs);
  // Their file is another, or the same: their rows are the same bytes.
  std::vector<char> after(theirs->FileSize());
  ASSERT_EQ(::pread(theirs->FileDescriptor(), after.data(), after.size(), static_cast<off_t>(theirs->FileOffset())),
            static_cast<ssize_t>(after.size()));
  // `before` was read ahead of the write attempts, so the other client's rows are compared with
  // the original bytes even if both clients share one file.
  const auto ours = std::next(before.begin(), static_cast<std::ptrdiff_t>(rs->FileOffset()));
  // The form with four iterators also compares the lengths, so a shorter or longer block is
  // unequal and nothing is read past the end.
  EXPECT_TRUE(std::equal(after.begin(), after.end(), ours, std::next(ours, static_cast<std::ptrdiff_t>(rs->FileSize()))));
  EXPECT_EQ(Column(*theirs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
}

}  // namespace
}  // namespace tarnwick::testing
