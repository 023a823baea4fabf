// The fetch channel: a ComboList of a list the server has loaded travels on
// a socket of its own instead of the bus, with the same answers; anything
// else (a pass to run, an error, an event under way) stays a call, so its
// events and errors come as before. A client that breaks the channel's rules
// loses the channel, not its server.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/bus/errors.h"
#include "platform/ipc/fetch_channel.h"
#include "tests/server/server_fixture.h"
#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using client::internal::SessionOptions;

struct Transport {
  const char* name;
  bool direct;
};

class FetchChannelTest : public ServerTest, public ::testing::WithParamInterface<Transport> {
 protected:
  client::internal::Session Open(bool fetch_channel = true) {
    return Connect(SessionOptions{.direct = GetParam().direct, .cache_lists = false, .fetch_channel = fetch_channel});
  }
};

TEST_P(FetchChannelTest, ALoadedListComesOverTheChannelWithTheCallsAnswers) {
  auto s = Open();
  auto db = CountriesObject(s);
  bool ready = false;
  db->OnReady([&] { ready = true; });

  // The first ComboList has a pass to run: that is the call's to do, with
  // its events delivered before it returns.
  const auto first = db->ComboList("Countries");
  ASSERT_TRUE(first);
  EXPECT_FALSE(db->FetchedOverChannel());
  EXPECT_TRUE(ready) << "Ready ran inside the ComboList that loaded the list";

  const auto again = db->ComboList("Countries");
  ASSERT_TRUE(again);
  EXPECT_TRUE(db->FetchedOverChannel());
  EXPECT_EQ(again->Block().get(), first->Block().get()) << "the same file slice, mapped once";
  EXPECT_EQ(Column(*again, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  EXPECT_EQ(db->ComboList("Nowhere"), nullptr);
  EXPECT_TRUE(db->FetchedOverChannel()) << "the null reference comes over the channel too";

  // A reload by the server's timer: the channel hands out the new rows.
  // (The first fetch may still find the server waiting for Ready's answer;
  // it is a call then, which the server answers once that wait is over.)
  ready = false;
  db->Refresh("Countries");
  ASSERT_TRUE(s.RunUntil([&] { return ready; }, 20s));
  ASSERT_TRUE(db->ComboList("Countries"));
  const auto reloaded = db->ComboList("Countries");
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(db->FetchedOverChannel());
  EXPECT_NE(reloaded->Block().get(), first->Block().get()) << "the reloaded rows, not the old ones";

  // A new list leaves a list to load: the next ComboList is a call again,
  // which runs the pass and delivers its events before it returns.
  ready = false;
  db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
  const auto units = db->ComboList("Units");
  EXPECT_FALSE(db->FetchedOverChannel());
  EXPECT_TRUE(ready);
  EXPECT_EQ(Column(*units, "label"), (std::vector<std::string>{"piece", "box"}));
  ASSERT_TRUE(db->ComboList("Units"));
  EXPECT_TRUE(db->FetchedOverChannel());
  db->Init(0);
  EXPECT_EQ(db->ComboList("Countries"), nullptr);

  // Switched off, every ComboList is a call.
  auto plain = Open(false);
  auto other = CountriesObject(plain);
  ASSERT_TRUE(other->ComboList("Countries"));
  ASSERT_TRUE(other->ComboList("Countries"));
  EXPECT_FALSE(other->FetchedOverChannel());
}

TEST_P(FetchChannelTest, ARecordSetStillHeldIsSharedAndOneLetGoOfComesWhole) {
  auto s = Open();
  auto db = CountriesObject(s);
  auto loaded = db->ComboList("Countries");  // the call: a pass to run
  auto first = db->ComboList("Countries");
  ASSERT_TRUE(first);
  ASSERT_TRUE(db->FetchedOverChannel());
  // Held, so named in the request: the server says it is still the answer,
  // and the client hands out a new cursor over the same rows.
  auto second = db->ComboList("Countries");
  ASSERT_TRUE(second);
  EXPECT_TRUE(db->FetchedOverChannel());
  EXPECT_NE(second.get(), first.get()) << "a record set of its own, with its own cursor";
  EXPECT_EQ(second->Block().get(), first->Block().get());
  first->MoveLast();
  EXPECT_EQ(Column(*second, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));

  // Every record set of the list let go: nothing is named, and the rows
  // come whole again.
  loaded.reset();
  first.reset();
  second.reset();
  const auto again = db->ComboList("Countries");
  ASSERT_TRUE(again);
  EXPECT_TRUE(db->FetchedOverChannel());
  EXPECT_EQ(Column(*again, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
}

TEST_P(FetchChannelTest, NamesTheChannelCannotCarryGetTheCallsAnswer) {
  auto s = Open();
  auto db = CountriesObject(s);
  ASSERT_TRUE(db->ComboList("Countries"));
  const std::string long_name(bus::kMaxFetchRequest, 'n');
  EXPECT_EQ(db->ComboList(long_name), nullptr);
  EXPECT_FALSE(db->FetchedOverChannel());

  // Text the bus will not carry (not UTF-8, or code points it refuses):
  // the same answer or error either way.
  auto plain = Open(false);
  auto other = CountriesObject(plain);
  ASSERT_TRUE(other->ComboList("Countries"));
  const char* const texts[] = {"bad\xC3", "surrogate \xED\xA0\x80", "U+FFFE \xEF\xBF\xBE",
                               "U+FDD0 \xEF\xB7\x90", "U+10FFFF \xF4\x8F\xBF\xBF", "fine \xC3\xA4"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::shared_ptr<client::internal::Recordset> on_channel, on_call;
    const auto channel_error = ErrorOf([&] { on_channel = db->ComboList(text); });
    const auto call_error = ErrorOf([&] { on_call = other->ComboList(text); });
    ASSERT_EQ(channel_error.has_value(), call_error.has_value());
    if (call_error) {
      EXPECT_EQ(channel_error->number(), call_error->number());
      EXPECT_EQ(channel_error->description(), call_error->description());
    } else {
      EXPECT_EQ(on_channel, nullptr);
      EXPECT_EQ(on_call, nullptr);
    }
  }
}

TEST_P(FetchChannelTest, AFetchMadeWhileACallIsUnderWayGoesBehindIt) {
  auto s = Open();
  auto db = CountriesObject(s);
  ASSERT_TRUE(db->ComboList("Countries"));
  ASSERT_TRUE(db->ComboList("Countries"));
  ASSERT_TRUE(db->FetchedOverChannel());
  // The loop runs this task inside the wait of the next call, which
  // registers Units and which the server has not run yet (it is stopped
  // until the task lets it go on): the fetch goes behind that call, as a
  // call, and finds Units.
  std::string seen;
  ASSERT_TRUE(StopProcess(bus_.ServerPid(), 10s));
  struct GoOnAtTheEnd {
    pid_t pid;
    ~GoOnAtTheEnd() { ::kill(pid, SIGCONT); }
  } go_on{bus_.ServerPid()};
  db->Connection().loop().Post([&] {
    const bool under_way = db->Connection().CallsUnderWay();
    ::kill(bus_.ServerPid(), SIGCONT);
    const auto units = db->ComboList("Units");
    seen = std::string(under_way ? "during the call: " : "after the call: ") + (units ? "Units rows" : "null") +
           (db->FetchedOverChannel() ? " over the channel" : " by a call");
  });
  db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
  ASSERT_TRUE(s.RunUntil([&] { return !seen.empty(); }, 20s));
  EXPECT_EQ(seen, "during the call: Units rows by a call");
  ASSERT_TRUE(db->ComboList("Units"));
  EXPECT_TRUE(db->FetchedOverChannel()) << "no call under way: the channel again";
}

TEST_P(FetchChannelTest, AReadyHandlersComboListIsServedInsideTheServersWait) {
  auto s = Open();
  auto db = CountriesObject(s);
  db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
  // Ready comes once every list is loaded, while the server waits for this
  // handler: the handler's ComboList is a call, which the server serves
  // inside that wait, so the events before it keep their order.
  std::vector<std::string> seen;
  db->OnDataSourceReady([&](const std::string& name) { seen.push_back("ready:" + name); });
  db->OnReady([&] {
    const auto rs = db->ComboList("Countries");
    seen.push_back(std::string("Ready, Countries ") + (rs ? "rows" : "null") +
                   (db->FetchedOverChannel() ? " over the channel" : " by a call"));
  });
  ASSERT_TRUE(db->ComboList("Units"));
  EXPECT_EQ(seen, (std::vector<std::string>{"ready:Countries", "ready:Units", "Ready, Countries rows by a call"}));
  ASSERT_TRUE(db->ComboList("Units"));
  EXPECT_TRUE(db->FetchedOverChannel());
}

TEST_P(FetchChannelTest, AnAnswerThatCameTooLateIsNeverTakenForTheNextOne) {
  auto s = Open();
  auto db = CountriesObject(s);
  db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
  ASSERT_TRUE(db->ComboList("Countries"));
  ASSERT_TRUE(db->ComboList("Countries"));
  ASSERT_TRUE(db->FetchedOverChannel());

  s.SetCallTimeout(1500ms);
  ASSERT_TRUE(StopProcess(bus_.ServerPid(), 10s));
  const auto error = ErrorOf([&] { db->ComboList("Units"); });
  ::kill(bus_.ServerPid(), SIGCONT);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), hresult::kTimeout);
  // The answer for Units is on its way now; the next fetch asks for
  // Countries and must get Countries.
  s.SetCallTimeout(20s);
  const auto countries = db->ComboList("Countries");
  ASSERT_TRUE(countries);
  EXPECT_EQ(Column(*countries, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  EXPECT_EQ(Column(*db->ComboList("Units"), "label"), (std::vector<std::string>{"piece", "box"}));
  EXPECT_TRUE(db->FetchedOverChannel()) << "a new channel replaced the one given up";
}

INSTANTIATE_TEST_SUITE_P(Transports, FetchChannelTest,
                         ::testing::Values(Transport{"Direct", true}, Transport{"Bus", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The channel as a client that does not play by its rules sees it.
class RawFetchChannelTest : public ServerTest {
 protected:
  // A new channel for `db`'s client, asked for as the library does.
  static bus::UniqueFd AskChannel(client::internal::ComboDB& db) {
    auto& conn = db.Connection();
    auto call = bus::NewMethodCall(conn.get(), conn.IsPeer() ? nullptr : db.Server().c_str(), db.Path().c_str(),
                                   "Tarnwick.State", "FetchChannel");
    bus::Message reply = conn.Call(call, 20s);
    int fd = -1;
    bus::Check(sd_bus_message_read_basic(reply.get(), 'h', &fd), "reading the channel");
    return bus::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  }

  // Waits (boundedly) for what the server sends next: an answer, or the
  // end of the channel (false).
  static bool NextAnswer(int channel, bus::FetchAnswer& answer, bus::UniqueFd& file) {
    pollfd p{channel, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    return bus::ReadFetchAnswer(channel, answer, file);
  }
};

TEST_F(RawFetchChannelTest, AChannelServesOnlyItsOwnClientsObjects) {
  auto s = Connect();
  auto db = CountriesObject(s);
  ASSERT_TRUE(db->ComboList("Countries"));
  auto stranger_session = Connect();
  auto stranger = CountriesObject(stranger_session);
  ASSERT_TRUE(stranger->ComboList("Countries"));

  const bus::UniqueFd channel = AskChannel(*db);
  ASSERT_TRUE(channel);
  struct Case {
    const char* label;
    std::string path;
    std::string name;
    bus::FetchAnswerKind want;
  };
  const Case cases[] = {
      {"own object, loaded list", db->Path(), "Countries", bus::FetchAnswerKind::kRecordset},
      {"own object, no such list", db->Path(), "Nowhere", bus::FetchAnswerKind::kNull},
      {"own object, empty name", db->Path(), "", bus::FetchAnswerKind::kNull},
      {"another client's object", stranger->Path(), "Countries", bus::FetchAnswerKind::kAskTheBus},
      {"no such object", "/Tarnwick/ADComboDB/999999", "Countries", bus::FetchAnswerKind::kAskTheBus},
      {"the class object", "/Tarnwick/ADComboDB", "Countries", bus::FetchAnswerKind::kAskTheBus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(bus::SendFetchRequest(channel.get(), c.path, c.name));
    bus::FetchAnswer answer;
    bus::UniqueFd file;
    ASSERT_TRUE(NextAnswer(channel.get(), answer, file));
    EXPECT_EQ(answer.kind, c.want);
    EXPECT_EQ(static_cast<bool>(file), c.want == bus::FetchAnswerKind::kRecordset);
  }
}

TEST_F(RawFetchChannelTest, BreakingTheRulesClosesTheChannelAndNothingElse) {
  // The list cache off: the last fetch below must go to the server.
  auto s = Connect(SessionOptions{.cache_lists = false});
  auto db = CountriesObject(s);
  ASSERT_TRUE(db->ComboList("Countries"));
  const std::string head(sizeof(bus::HeldFile), '\0');  // holds nothing
  const std::string request = head + db->Path() + std::string(1, '\0') + "Countries";

  // Each case breaks the channel its own way; the server must close it, keep
  // nothing of it, and go on serving the client.
  enum class Abuse {
    kPilingUpAnswers,
    kPassingADescriptor,
    kEmptyWithADescriptor,
    kNoSeparator,
    kTwoSeparators,
    kOversized
  };
  struct Case {
    const char* label;
    Abuse abuse;
  };
  const Case cases[] = {
      {"a second request before the first answer is read", Abuse::kPilingUpAnswers},
      {"a request carrying a descriptor", Abuse::kPassingADescriptor},
      {"an empty packet carrying a descriptor", Abuse::kEmptyWithADescriptor},
      {"a packet without a separator", Abuse::kNoSeparator},
      {"a packet with two separators", Abuse::kTwoSeparators},
      {"a packet larger than any request", Abuse::kOversized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bus::UniqueFd channel = AskChannel(*db);
    ASSERT_TRUE(channel);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    bus::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    bool answered_first = false;
    switch (c.abuse) {
      case Abuse::kPilingUpAnswers: {
        // The second request goes once the first answer is there, and that
        // answer stays unread until the server has closed the channel.
        ASSERT_TRUE(bus::SendPacket(channel.get(), request));
        pollfd p{channel.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        ASSERT_TRUE(bus::SendPacket(channel.get(), request));
        p = {channel.get(), POLLRDHUP, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the server closes the channel";
        answered_first = true;
        break;
      }
      case Abuse::kPassingADescriptor:
        ASSERT_TRUE(bus::SendPacket(channel.get(), request, write_end.get()));
        break;
      case Abuse::kEmptyWithADescriptor:
        ASSERT_TRUE(bus::SendPacket(channel.get(), "", write_end.get()));
        break;
      case Abuse::kNoSeparator:
        ASSERT_TRUE(bus::SendPacket(channel.get(), head + db->Path() + "Countries"));
        break;
      case Abuse::kTwoSeparators:
        ASSERT_TRUE(bus::SendPacket(channel.get(), request + std::string(1, '\0') + "more"));
        break;
      case Abuse::kOversized:
        ASSERT_TRUE(bus::SendPacket(channel.get(), request + std::string(bus::kMaxFetchRequest, 'x')));
        break;
    }
    bus::FetchAnswer answer;
    bus::UniqueFd file;
    if (answered_first) {
      ASSERT_TRUE(NextAnswer(channel.get(), answer, file)) << "the first request was a fair one";
      EXPECT_EQ(answer.kind, bus::FetchAnswerKind::kRecordset);
    }
    EXPECT_FALSE(NextAnswer(channel.get(), answer, file)) << "the channel ends";
    char byte = 0;
    EXPECT_EQ(::recv(channel.get(), &byte, 1, MSG_DONTWAIT), 0) << "closed by the server";
    // A descriptor the server was sent is not kept: with ours closed, the
    // pipe reads its end.
    write_end.reset();
    pollfd p{read_end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
  }
  // The library finds its own channel replaced (the call answers), asks for
  // a new one and goes on over it.
  auto later = db->ComboList("Countries");
  ASSERT_TRUE(later);
  ASSERT_TRUE(db->ComboList("Countries"));
  EXPECT_TRUE(db->FetchedOverChannel());
  EXPECT_EQ(Column(*later, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
}

}  // namespace
}  // namespace tarnwick::testing
