// Events across the bus: delivery to several sinks in order, failing sinks,
// handlers that call back into the server, and the one-thread rule.
#include <poll.h>

#include <atomic>
#include <thread>

#include "combo/ADComboDB.h"
#include "platform/bus/errors.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

// A second sink on a client's connection, written against the raw bus:
// it logs each event and answers at once, or fails when told to.
class RawSink {
 public:
  RawSink(client::Session& s, std::string path, std::string tag, std::vector<std::string>& log, bool fail)
      : path_(std::move(path)) {
    slot_ = BusOf(s).AddObject(path_, [this, tag, &log, fail](sd_bus_message* m) {
      const char* member = sd_bus_message_get_member(m);
      std::string entry = tag + ":" + (member ? member : "");
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) > 0) entry += ":" + std::string(name);
      log.push_back(entry);
      if (fail) sd_bus_reply_method_errorf(m, "Test.Failure", "this sink fails");
      else sd_bus_reply_method_return(m, "");
      return true;
    });
  }
  void Advise(client::Session& s, const client::ComboDB& db) {
    auto call = bus::NewMethodCall(BusOf(s).get(), db.Server().c_str(), db.Path().c_str(), "Tarnwick.ConnectionPoint",
                                   "Advise");
    sd_bus_message_append(call.get(), "o", path_.c_str());
    BusOf(s).Call(call, std::chrono::seconds(20));
  }

 private:
  std::string path_;
  bus::ObjectSlot slot_;
};

TEST_F(ServerTest, EventsReachEverySinkInAdviseOrder) {
  struct Case {
    const char* what;
    bool first_fails;
  };
  for (const Case& c : {Case{"both answer", false}, Case{"the first sink fails", true}}) {
    SCOPED_TRACE(c.what);
    auto s = Connect();
    auto db = s.CreateObject();
    db->Init(0);
    std::vector<std::string> log;
    RawSink first(s, "/test/first", "A", log, c.first_fails);
    first.Advise(s, *db);
    db->OnDataSourceReady([&](const std::string& n) { log.push_back("B:DataSourceReady:" + n); });
    db->OnReady([&] { log.push_back("B:Ready"); });
    db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
    db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
    ASSERT_TRUE(s.RunUntil([&] { return !log.empty() && log.back() == "B:Ready"; }, std::chrono::seconds(20)));
    EXPECT_EQ(log, (std::vector<std::string>{"A:DataSourceReady:Countries", "B:DataSourceReady:Countries",
                                             "A:DataSourceReady:Units", "B:DataSourceReady:Units", "A:Ready",
                                             "B:Ready"}));
  }
}

TEST_F(ServerTest, OnlyTheServerMayCallAClientsSink) {
  auto s = Connect(client::SessionOptions{.direct = false});
  auto db = s.CreateObject();
  db->Init(0);
  int readies = 0;
  db->OnReady([&] { ++readies; });

  // Another program of the same user forges a Ready to the client's sink.
  std::atomic<bool> done{false};
  std::string error_name;
  const std::string address = bus_.address(), client_name = s.UniqueName();
  std::thread forger([&] {
    sd_bus* raw = nullptr;
    sd_bus_new(&raw);
    sd_bus_set_address(raw, address.c_str());
    sd_bus_set_bus_client(raw, 1);
    if (sd_bus_start(raw) >= 0) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      sd_bus_call_method(raw, client_name.c_str(), "/Tarnwick/Client/Sink1", "Tarnwick.__ADComboDB", "Ready", &error,
                         &reply, "");
      if (error.name) error_name = error.name;
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(raw);
    done = true;
  });
  // The forger's thread cannot wake the client's loop: serve it in slices.
  for (int slice = 0; slice < 200 && !done; ++slice) s.RunUntil([&] { return done.load(); }, std::chrono::milliseconds(100));
  const bool finished = done;
  forger.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(error_name, "Tarnwick.AutomationError");
  EXPECT_EQ(readies, 0) << "a forged event never reaches the handler";

  // The server's own events still do.
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  ASSERT_TRUE(db->ComboList("Countries"));
  EXPECT_EQ(readies, 1);
}

TEST_F(ServerTest, AMainLoopServesEventsThroughFdAndProcess) {
  // What a GUI toolkit does between calls: watch the session's fd and call
  // Process when it is readable or its timeout has passed.
  auto s = Connect();
  auto db = s.CreateObject();
  db->Init(0);
  std::vector<std::string> log;
  db->OnDataSourceReady([&](const std::string& n) { log.push_back(n); });
  db->OnReady([&] { log.push_back("Ready"); });
  db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
  for (int turn = 0; turn < 400 && (log.empty() || log.back() != "Ready"); ++turn) {
    pollfd p{s.Fd(), POLLIN, 0};
    const int t = s.TimeoutMs();
    poll(&p, 1, t < 0 || t > 50 ? 50 : t);
    s.Process();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"Units", "Ready"}));
}

TEST_F(ServerTest, AHandlerOfReadyGetsItsListAtOnce) {
  auto s = Connect();
  auto db = s.CreateObject();
  db->Init(0);
  std::shared_ptr<client::Recordset> from_handler;
  bool done = false;
  db->OnReady([&] {
    from_handler = db->ComboList("Countries");
    done = true;
  });
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  ASSERT_TRUE(s.RunUntil([&] { return done; }, std::chrono::seconds(20)));
  ASSERT_TRUE(from_handler);
  EXPECT_EQ(Column(*from_handler, "code"), (std::vector<std::string>{"DE", "FR", "IT"}));
}

// A raw ComboList call; the reply keeps the server's serial number, which
// shows the order in which the server answered.
bus::Message RawComboList(client::Session& s, const client::ComboDB& db, const char* name) {
  auto call = bus::NewMethodCall(BusOf(s).get(), db.Server().c_str(), db.Path().c_str(), "Tarnwick._ADComboDB",
                                 "ComboList");
  sd_bus_message_append(call.get(), "s", name);
  return BusOf(s).CallAndWait(call, std::chrono::seconds(60));
}

std::uint64_t Serial(const bus::Message& m) {
  std::uint64_t cookie = 0;
  sd_bus_message_get_cookie(m.get(), &cookie);
  return cookie;
}

TEST_F(ServerTest, AHandlerOfDataSourceReadyTimesOutWithoutHoldingUpAnotherClient) {
  // A's handler asks for a list while the pass that follows its
  // registration is under way: the server waits ten sleeps and fails with
  // the timeout error. Meanwhile B's call to its own object in the same
  // process is answered at once, in B's own apartment, long before A's
  // wait ends (a single-threaded server answered it only after).
  // On the bus: the order is read from the serials of the server's one
  // bus connection (direct connections number their messages each).
  auto a_session = Connect({.direct = false});
  auto a = a_session.CreateObject();
  a->Init(0);
  auto b_session = Connect({.direct = false});
  auto b = b_session.CreateObject();
  b->Init(0);
  ASSERT_EQ(a->Server(), b->Server());

  std::atomic<bool> asking{false};
  bus::Message a_reply;
  bool handled = false;
  a->OnDataSourceReady([&](const std::string&) {
    if (handled) return;
    handled = true;
    asking = true;
    a_reply = RawComboList(a_session, *a, "Countries");
  });

  bus::Message b_reply;
  std::thread other([&] {
    for (int i = 0; i < 400 && !asking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Give A's call a head start on the bus.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    b_reply = RawComboList(b_session, *b, "Anything");
  });

  a->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  const bool finished = a_session.RunUntil([&] { return static_cast<bool>(a_reply); }, std::chrono::seconds(40));
  other.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(b_reply);
  ASSERT_TRUE(sd_bus_message_is_method_error(a_reply.get(), nullptr));
  const AutomationError timeout = bus::ErrorFromReply(a_reply.get());
  EXPECT_EQ(timeout.number(), -2147216504);
  EXPECT_EQ(timeout.number(), hresult::kComboListTimeout);
  EXPECT_EQ(timeout.source(), "Vellorin");
  EXPECT_EQ(timeout.description(), "Es dauerte zu lange, bis die Aktion ausgeführt werden konnte.");
  EXPECT_EQ(timeout.help_file(), "");
  EXPECT_EQ(timeout.help_context(), 0u);
  EXPECT_FALSE(sd_bus_message_is_method_error(b_reply.get(), nullptr));
  EXPECT_LT(Serial(b_reply), Serial(a_reply)) << "B was held up until A's wait ended";
  // The interrupted pass finished afterwards: the list is there.
  EXPECT_TRUE(a->ComboList("Countries"));
}

TEST_F(ServerTest, ReleaseFromInsideAHandlerEndsTheObjectAfterItsCall) {
  auto s = Connect();
  auto db = s.CreateObject();
  db->Init(0);
  bool released = false;
  db->OnDataSourceReady([&](const std::string&) {
    if (!released) db->Release();
    released = true;
  });
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  ASSERT_TRUE(s.RunUntil([&] { return released; }, std::chrono::seconds(20)));
  // Later calls find no object.
  auto other = s.CreateObject();
  auto call = bus::NewMethodCall(BusOf(s).get(), db->Server().c_str(), db->Path().c_str(), "Tarnwick._ADComboDB",
                                 "Init");
  sd_bus_message_append(call.get(), "i", 0);
  auto error = ErrorOf([&] { BusOf(s).Call(call, std::chrono::seconds(20)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number(), hresult::kDisconnected);
}

}  // namespace
}  // namespace tarnwick::testing
