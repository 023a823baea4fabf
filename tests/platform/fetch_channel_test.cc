// The fetch channel's wire format on a bare socket pair: a request and its
// answers travel whole, a descriptor only with a record set, and a peer
// that breaks the format or piles up answers is told apart from one that
// does not.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ipc/fetch_channel.h"
#include "platform/ipc/memfd.h"

namespace tarnwick::bus {
namespace {

class FetchWireTest : public ::testing::Test {
 protected:
  FetchWireTest() { std::tie(server_, client_) = NewFetchChannel(); }

  // One packet from the client's end, with `fd` attached when given.
  bool SendRaw(const std::string& bytes, int fd = -1) { return SendPacket(client_.get(), bytes, fd); }

  UniqueFd server_, client_;
  FetchRequest request_;
};

// A pipe whose write end travels as the descriptor of a packet: once every
// copy of that end is closed, the read end reads end-of-file.
struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read_end = UniqueFd(fds[0]), write_end = UniqueFd(fds[1]);
  }
  // With our own copy closed: whether no copy is left anywhere (bounded).
  bool NoCopyLeft() {
    write_end.reset();
    pollfd p{read_end.get(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 2000) == 1 && ::read(read_end.get(), &byte, 1) == 0;
  }
};

TEST_F(FetchWireTest, ARequestAndEachKindOfAnswerTravelWhole) {
  EXPECT_EQ(ReadFetchRequest(server_.get(), request_), FetchRead::kNothing);
  const std::string name = "Countries \xC3\xA4";
  ASSERT_TRUE(SendFetchRequest(client_.get(), "/Tarnwick/ADComboDB/7", name));
  ASSERT_EQ(ReadFetchRequest(server_.get(), request_), FetchRead::kRequest);
  EXPECT_EQ(request_.path, "/Tarnwick/ADComboDB/7");
  EXPECT_EQ(request_.name, name);
  EXPECT_EQ(request_.held, HeldFile{}) << "a client that holds nothing says so";
  EXPECT_EQ(request_.key, "/Tarnwick/ADComboDB/7" + std::string(1, '\0') + name);
  // What the client holds travels with the request.
  const HeldFile held{0x801, 123456789, 8192};
  ASSERT_TRUE(SendFetchRequest(client_.get(), "/p", "list", held));
  ASSERT_EQ(ReadFetchRequest(server_.get(), request_), FetchRead::kRequest);
  EXPECT_EQ(request_.held, held);
  EXPECT_EQ(request_.name, "list");

  const std::string bytes(10000, 'r');
  const UniqueFd file = CreateSealedMemfd("rows", std::as_bytes(std::span(bytes)));
  const FetchAnswer sent[] = {{FetchAnswerKind::kRecordset, {file.get(), 4096, 5904}},
                              {FetchAnswerKind::kUnchanged, {-1, 4096, 5904}},
                              {FetchAnswerKind::kNull, {}},
                              {FetchAnswerKind::kAskTheBus, {}}};
  for (const FetchAnswer& a : sent) {
    SCOPED_TRACE(static_cast<int>(a.kind));
    ASSERT_TRUE(SendFetchAnswer(server_.get(), a));
    FetchAnswer got;
    UniqueFd received;
    ASSERT_TRUE(ReadFetchAnswer(client_.get(), got, received));
    EXPECT_EQ(got.kind, a.kind);
    if (a.kind == FetchAnswerKind::kUnchanged) {
      EXPECT_EQ(got.slice.fd, -1);
      EXPECT_EQ(got.slice.offset, 4096u);
      EXPECT_EQ(got.slice.size, 5904u);
    }
    if (a.kind != FetchAnswerKind::kRecordset) {
      EXPECT_FALSE(received);
      continue;
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(got.slice.fd, received.get());
    EXPECT_EQ(got.slice.offset, 4096u);
    EXPECT_EQ(got.slice.size, 5904u);
    struct stat ours {}, theirs {};
    ASSERT_EQ(::fstat(file.get(), &ours), 0);
    ASSERT_EQ(::fstat(received.get(), &theirs), 0);
    EXPECT_EQ(ours.st_ino, theirs.st_ino) << "the same file";
    EXPECT_TRUE(::fcntl(received.get(), F_GETFD) & FD_CLOEXEC);
    // Both ends name the slice alike.
    HeldFile sent_name, got_name;
    ASSERT_TRUE(IdentityOf(a.slice, sent_name));
    ASSERT_TRUE(IdentityOf(got.slice, got_name));
    EXPECT_EQ(sent_name, got_name);
    EXPECT_EQ(got_name.offset, 4096u);
  }
}

TEST_F(FetchWireTest, RequestsThatCannotBeSentAreRefusedBeforeSending) {
  // The request's 24-byte header, "/p", the NUL and the name.
  EXPECT_TRUE(FitsFetchRequest("/p", std::string(kMaxFetchRequest - 27, 'n')));
  EXPECT_FALSE(FitsFetchRequest("/p", std::string(kMaxFetchRequest - 26, 'n')));
  EXPECT_FALSE(FitsFetchRequest("/p", std::string("a\0b", 3)));
  EXPECT_FALSE(SendFetchRequest(client_.get(), "/p", std::string("a\0b", 3)));
  EXPECT_EQ(ReadFetchRequest(server_.get(), request_), FetchRead::kNothing) << "nothing was sent";
}

TEST_F(FetchWireTest, APeerBreakingTheRulesIsToldApart) {
  // What the server's end makes of each packet.
  struct Case {
    const char* label;
    std::string packet;
    bool with_descriptor;
    bool answer_unread;
    FetchRead want;
  };
  const std::string head(sizeof(HeldFile), '\0');  // holds nothing
  const std::string good = head + "/p" + '\0' + "list";
  const Case cases[] = {
      {"a request", good, false, false, FetchRead::kRequest},
      {"an empty name", head + "/p" + '\0', false, false, FetchRead::kRequest},
      {"no separator", head + "/plist", false, false, FetchRead::kBroken},
      {"two separators", good + '\0' + "x", false, false, FetchRead::kBroken},
      {"no header", std::string("/p") + '\0' + "list", false, false, FetchRead::kBroken},
      {"shorter than the header", std::string(sizeof(HeldFile) - 1, 'x'), false, false, FetchRead::kBroken},
      {"too large", good + std::string(kMaxFetchRequest, 'x'), false, false, FetchRead::kBroken},
      {"a descriptor attached", good, true, false, FetchRead::kBroken},
      {"an empty packet with a descriptor", "", true, false, FetchRead::kBroken},
      {"the last answer still unread", good, false, true, FetchRead::kBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::tie(server_, client_) = NewFetchChannel();
    if (c.answer_unread) {
      ASSERT_TRUE(SendFetchAnswer(server_.get(), FetchAnswer{FetchAnswerKind::kNull, {}}));
    }
    Pipe pipe;
    ASSERT_TRUE(pipe.write_end);
    ASSERT_TRUE(SendRaw(c.packet, c.with_descriptor ? pipe.write_end.get() : -1));
    EXPECT_EQ(ReadFetchRequest(server_.get(), request_), c.want);
    // A descriptor that came along is closed, not kept.
    EXPECT_TRUE(pipe.NoCopyLeft());
  }
  // The client's end closed: broken, not "nothing yet".
  client_.reset();
  EXPECT_EQ(ReadFetchRequest(server_.get(), request_), FetchRead::kBroken);
}

TEST_F(FetchWireTest, AnAnswerThatIsNotOneIsRefusedAndLeavesNothingOpen) {
  // A record set without its descriptor, a null with one, a short packet,
  // an empty one and an unknown kind.
  struct Case {
    const char* label;
    std::uint32_t kind;
    std::size_t size;
    bool with_descriptor;
  };
  const Case cases[] = {{"record set, no descriptor", 1, 24, false},
                        {"null with a descriptor", 2, 24, true},
                        {"short", 1, 16, true},
                        {"empty, with a descriptor", 1, 0, true},
                        {"unknown kind", 9, 24, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::tie(server_, client_) = NewFetchChannel();
    std::string packet(c.size, '\0');
    if (c.size >= sizeof c.kind) std::memcpy(packet.data(), &c.kind, sizeof c.kind);
    Pipe pipe;
    ASSERT_TRUE(pipe.write_end);
    // Sent from the client's end to the server's: the reader is symmetric.
    ASSERT_TRUE(SendRaw(packet, c.with_descriptor ? pipe.write_end.get() : -1));
    FetchAnswer got;
    UniqueFd received;
    EXPECT_FALSE(ReadFetchAnswer(server_.get(), got, received));
    received.reset();  // whatever it says, nothing may be left open
    EXPECT_TRUE(pipe.NoCopyLeft());
  }
}

}  // namespace
}  // namespace tarnwick::bus
