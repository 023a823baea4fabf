// The typed interface across the process boundary: record sets, errors,
// independence of objects, and the record-set file's protection.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "combo/ADComboDB.h"
#include "platform/ipc/memfd.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/provider_data_access.h"
#include "platform/loop/system_sleeper.h"
#include "platform/loop/sleeper.h"
#include "platform/data/driver.h"
#include "platform/records/record_block_builder.h"
#include "tests/fakes/fake_timer.h"
#include "tests/server/server_fixture.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

TEST_F(ServerTest, ComboListReturnsTheLoadedRowsAndNullForUnknownNames) {
  auto s = Connect();
  auto db = CountriesObject(s);
  db->AddComboList(bus_.ConnectionString(), "Units", "label", "id", "id > 1");

  auto countries = db->ComboList("Countries");
  ASSERT_TRUE(countries);
  ASSERT_EQ(countries->FieldCount(), 2u);
  EXPECT_EQ(countries->FieldName(0), "name");
  EXPECT_EQ(countries->FieldName(1), "code");
  EXPECT_EQ(Column(*countries, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));

  auto units = db->ComboList("Units");
  ASSERT_TRUE(units);
  EXPECT_EQ(Column(*units, "label"), (std::vector<std::string>{"box"}));

  EXPECT_EQ(db->ComboList("countries"), nullptr) << "names are case-sensitive";
  EXPECT_EQ(db->ComboList("Nowhere"), nullptr);
}

TEST_F(ServerTest, AReloadedListLeavesTheEarlierRecordSetReadable) {
  auto s = Connect();
  auto db = CountriesObject(s);
  auto first = db->ComboList("Countries");
  ASSERT_TRUE(first);
  auto again = db->ComboList("Countries");
  ASSERT_TRUE(again);
  // The same block, handed out twice: the same file.
  struct stat a {}, b {};
  ASSERT_EQ(fstat(first->FileDescriptor(), &a), 0);
  ASSERT_EQ(fstat(again->FileDescriptor(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Mapped and validated once while held, yet each holder has its own cursor.
  EXPECT_EQ(RowsOf(*first).get(), RowsOf(*again).get());
  first->MoveNext();
  EXPECT_EQ(first->AbsolutePosition(), 2);
  EXPECT_EQ(again->AbsolutePosition(), 1);

  db->Refresh("Countries");
  bool ready = false;
  db->OnReady([&] { ready = true; });
  ASSERT_TRUE(s.RunUntil([&] { return ready; }, std::chrono::seconds(20)));
  auto reloaded = db->ComboList("Countries");
  ASSERT_TRUE(reloaded);
  struct stat c {};
  ASSERT_EQ(fstat(reloaded->FileDescriptor(), &c), 0);
  EXPECT_NE(a.st_ino, c.st_ino) << "a reload makes a new record set";
  EXPECT_NE(RowsOf(*reloaded).get(), RowsOf(*first).get());
  EXPECT_EQ(Column(*first, "code"), (std::vector<std::string>{"DE", "FR", "IT"}));
}

// With the list cache off every ComboList is a call that brings a
// descriptor of the block's file. A caller replaces the record set it holds
// with the new one (as a combo box does), so the first holder of a mapping
// is gone by the third call: the file must still be known by whoever holds
// it now, not mapped and validated again on every other call.
TEST_F(ServerTest, EachCallReusesTheMappingHeldByAnyHolderUntilAReloadBringsNewRows) {
  auto s = Connect({.cache_lists = false});
  auto db = CountriesObject(s);
  bool ready = false;
  db->OnReady([&] { ready = true; });
  auto held = db->ComboList("Countries");
  ASSERT_TRUE(held);
  for (int i = 0; i < 4; ++i) {
    auto next = db->ComboList("Countries");
    ASSERT_TRUE(next);
    EXPECT_EQ(RowsOf(*next).get(), RowsOf(*held).get()) << "call " << i << " mapped the same file again";
    EXPECT_EQ(MappingOf(*next).get(), MappingOf(*held).get()) << "call " << i;
    held = std::move(next);
  }

  // New rows in the database and a reload: the next call brings another
  // file, which is mapped and read, while the rows held stay as they were.
  ChangeSqliteDatabase(bus_.dir() + "/lookup.db", "INSERT INTO Countries VALUES ('ES', 'Spain')");
  ready = false;
  db->Refresh("Countries");
  ASSERT_TRUE(s.RunUntil([&] { return ready; }, std::chrono::seconds(20)));
  auto reloaded = db->ComboList("Countries");
  ASSERT_TRUE(reloaded);
  EXPECT_NE(RowsOf(*reloaded).get(), RowsOf(*held).get());
  EXPECT_EQ(Column(*reloaded, "name"), (std::vector<std::string>{"Germany", "France", "Italy", "Spain"}));
  EXPECT_EQ(Column(*held, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  held = std::move(reloaded);
  auto again = db->ComboList("Countries");
  ASSERT_TRUE(again);
  EXPECT_EQ(RowsOf(*again).get(), RowsOf(*held).get()) << "the reloaded file is reused in turn";
}

// A file the client has not seen is validated in full, however many it
// holds already: reuse is by the file's identity, never by its looks.
TEST_F(ServerTest, AFileNotSeenBeforeIsValidatedEvenWhileOthersAreReused) {
  RecordBlockBuilder builder;
  builder.AddColumn("name", DataType::kVarWChar, 40, true);
  for (const char* name : {"one", "two", "three"}) {
    builder.AppendBytes(0, name);
    builder.EndRow();
  }
  const auto block = builder.Finish();
  std::vector<std::byte> damaged(block->bytes().begin(), block->bytes().end());
  const std::uint64_t rows = 1ULL << 60;  // the header's row count
  std::memcpy(damaged.data() + 16, &rows, sizeof rows);

  client::RecordsetCache files;
  const bus::UniqueFd good = bus::CreateSealedMemfd("good", block->bytes());
  const bus::UniqueFd bad = bus::CreateSealedMemfd("bad", damaged);
  const std::uint64_t size = block->bytes().size();
  auto first = files.Open({good.get(), 0, size});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->RecordCount(), 3);
  EXPECT_EQ(RowsOf(*files.Open({good.get(), 0, size})).get(), RowsOf(*first).get()) << "a known file is reused";
  auto error = ErrorOf([&] { files.Open({bad.get(), 0, size}); });
  ASSERT_TRUE(error) << "a damaged file was taken for a known one";
  EXPECT_EQ(error->source(), "Tarnwick.Recordset");
  // And again, now that the cache has seen (and refused) it once.
  EXPECT_TRUE(ErrorOf([&] { files.Open({bad.get(), 0, size}); }));
  EXPECT_EQ(Column(*first, "name"), (std::vector<std::string>{"one", "two", "three"}));

  // Small lists share a file: another slice of a known file is another
  // record set, validated in its own right.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::byte> pack(2 * page + size);
  std::copy(block->bytes().begin(), block->bytes().end(), pack.begin());
  std::copy(damaged.begin(), damaged.end(), pack.begin() + static_cast<std::ptrdiff_t>(page));
  std::copy(block->bytes().begin(), block->bytes().end(), pack.begin() + static_cast<std::ptrdiff_t>(2 * page));
  const bus::UniqueFd shared = bus::CreateSealedMemfd("pack", pack);
  auto in_pack = files.Open({shared.get(), 0, size});
  EXPECT_EQ(in_pack->RecordCount(), 3);
  auto beside = ErrorOf([&] { files.Open({shared.get(), page, size}); });
  ASSERT_TRUE(beside) << "the damaged slice was taken for its known neighbour";
  EXPECT_EQ(beside->source(), "Tarnwick.Recordset");
  // Another good slice of the same file: its own block and cursor, the
  // file's one mapping (and descriptor).
  auto third = files.Open({shared.get(), 2 * page, size});
  EXPECT_EQ(Column(*third, "name"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_NE(RowsOf(*third).get(), RowsOf(*in_pack).get());
  EXPECT_EQ(MappingOf(*third).get(), MappingOf(*in_pack).get()) << "a second mapping of one file";
  EXPECT_EQ(third->FileOffset(), 2 * page);
  EXPECT_EQ(third->FileSize(), size);
  EXPECT_EQ(files.FilesMapped(), 2u) << "the good file and the pack";
}

TEST_F(ServerTest, TheRecordSetFileCannotBeWrittenOrResized) {
  auto s = Connect();
  auto db = CountriesObject(s);
  auto rs = db->ComboList("Countries");
  ASSERT_TRUE(rs);
  const int fd = rs->FileDescriptor();
  EXPECT_EQ(fcntl(fd, F_GET_SEALS) & bus::RequiredSeals(), bus::RequiredSeals());

  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const off_t size = st.st_size;
  // Through a writable descriptor of the same file, too.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int rw = open(self.c_str(), O_RDWR);
  ASSERT_GE(rw, 0);
  const char byte = 'x';
  EXPECT_LT(pwrite(rw, &byte, 1, 0), 0);
  EXPECT_LT(ftruncate(rw, size + 4096), 0);
  EXPECT_LT(ftruncate(rw, 0), 0);
  EXPECT_EQ(mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0), MAP_FAILED);
  EXPECT_LT(fcntl(rw, F_ADD_SEALS, 0), 0) << "sealing is sealed";
  close(rw);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(Column(*rs, "name").size(), 3u);
}

TEST_F(ServerTest, AnUnsealedFileIsRefusedByTheClient) {
  const int fd = memfd_create("plain", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  auto error = ErrorOf([&] { client::Recordset::FromFile(fd); });
  close(fd);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number(), hresult::kInvalidArg);
}

TEST_F(ServerTest, ADataAccessFailureReachesTheClientUnchanged) {
  // The same failure in-process, for comparison.
  FakeTimerFactory timers;
  ProviderDataAccess data(std::make_shared<const ProviderRegistry>(BuiltinProviders()));
  SystemSleeper sleeper;
  auto local = ADComboDB::Create(ComboEnv{timers, data, sleeper});
  local->Init(0);
  local->AddComboList(bus_.ConnectionString(), "NoSuchTable", "a", "b");
  auto expected = ErrorOf([&] { local->ComboList("NoSuchTable"); });
  ASSERT_TRUE(expected);

  auto s = Connect();
  auto db = s.CreateObject();
  db->Init(0);
  db->AddComboList(bus_.ConnectionString(), "NoSuchTable", "a", "b");
  auto error = ErrorOf([&] { db->ComboList("NoSuchTable"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number(), expected->number());
  EXPECT_EQ(error->source(), expected->source());
  EXPECT_EQ(error->description(), expected->description());
  EXPECT_EQ(error->number(), hresult::kNoSuchTable);
}

TEST_F(ServerTest, CallsBeforeInitFailWithAnAutomationError) {
  auto s = Connect();
  auto db = s.CreateObject();
  auto error = ErrorOf([&] { db->ComboList("Countries"); });
  ASSERT_TRUE(error);
  EXPECT_LT(error->number(), 0);
  EXPECT_FALSE(error->source().empty());
}

TEST_F(ServerTest, TwoClientsGetTwoIndependentObjects) {
  auto s1 = Connect();
  auto s2 = Connect();
  auto a = CountriesObject(s1);
  auto b = s2.CreateObject();
  b->Init(0);
  EXPECT_NE(a->Path(), b->Path());
  ASSERT_TRUE(a->ComboList("Countries"));
  EXPECT_EQ(b->ComboList("Countries"), nullptr);
  EXPECT_EQ(a->Server(), b->Server()) << "one process serves both";
}

TEST_F(ServerTest, AnotherConnectionIsRefused) {
  auto owner = Connect();
  auto db = CountriesObject(owner);
  EventLoop loop;
  const auto other = OpenBus(loop);
  struct Case {
    const char* interface;
    const char* member;
  };
  for (const Case& c : {Case{"Tarnwick._ADComboDB", "ComboList"}, Case{"Tarnwick.Unknown", "Release"},
                        Case{"Tarnwick.Dispatch", "GetIDsOfNames"}}) {
    SCOPED_TRACE(c.member);
    auto call = bus::NewMethodCall(other->get(), db->Server().c_str(), db->Path().c_str(), c.interface, c.member);
    if (std::string(c.member) == "ComboList") sd_bus_message_append(call.get(), "s", "Countries");
    if (std::string(c.member) == "GetIDsOfNames") sd_bus_message_append(call.get(), "as", 1, "Init");
    auto error = ErrorOf([&] { other->Call(call, std::chrono::seconds(20)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), static_cast<std::int32_t>(0x80070005));
  }
  // The owner still has its object.
  EXPECT_TRUE(db->ComboList("Countries"));
}

}  // namespace
}  // namespace tarnwick::testing
