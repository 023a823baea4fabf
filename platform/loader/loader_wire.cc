/*
 * Turns requests, replies and watch messages into byte strings and back, and moves those strings
 * over a socket as length-prefixed frames. Each Encode appends its fields in a fixed order through
 * the Put helpers, and the matching Decode takes them off in the same order through Reader. The
 * fields carry no tags, so the two functions of a pair have to change together. A payload that
 * ends early or has bytes left over is rejected rather than partly used.
 */
#include "platform/loader/loader_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/system_error.h"

namespace tarnwick::loader {
namespace {

constexpr const char* kSource = source::kDataAccess;

[[noreturn]] void Malformed() {
  throw AutomationError(hresult::kUnexpected, kSource, "The database loader sent a malformed message.");
}

// Low byte first whatever the host's byte order: 0x00010002 goes out as 02 00 01 00.
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length counts bytes and nothing is escaped, so a text may hold NULs; an empty one is four
// zero bytes.
void PutText(std::string& out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
// A flag byte keeps no token apart from an empty one: the first is the single byte 00, the second
// is 01 followed by a zero length.
void PutToken(std::string& out, const std::optional<std::string>& token) {
  out.push_back(token ? 1 : 0);
  if (token) PutText(out, *token);
}

// A cursor that eats the payload from the front. It holds only a view, so the payload must outlive
// it; Text copies what it returns.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint8_t U8() { return static_cast<std::uint8_t>(Take(1)[0]); }
  std::uint32_t U32() {
    const std::string_view b = Take(4);
    std::uint32_t v = 0;
    // Going through unsigned char keeps a byte such as 0xFF at 255 where char is signed, and
    // widening before the shift keeps the top byte out of a signed int.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[i])} << (8 * i);
    return v;
  }
  std::uint64_t U64() {
    const std::string_view b = Take(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
    return v;
  }
  // Take checks the announced length against the bytes left before the copy, so a huge length
  // throws instead of allocating.
  std::string Text() { return std::string(Take(U32())); }
  std::optional<std::string> Token() {
    const std::uint8_t present = U8();
    if (present > 1) Malformed();
    if (!present) return std::nullopt;
    return Text();
  }
  void End() const {
    if (!in_.empty()) Malformed();
  }

 private:
  std::string_view Take(std::size_t n) {
    if (in_.size() < n) Malformed();
    const std::string_view part = in_.substr(0, n);
    in_.remove_prefix(n);
    return part;
  }
  std::string_view in_;
};

}  // namespace

std::string Encode(const Request& request) {
  std::string out;
  out.push_back(static_cast<char>(request.kind));
  PutU64(out, request.open_id);
  PutText(out, request.connection_string);
  // Written for every kind, empty or not, so the layout doesn't depend on the kind: with both
  // texts empty a request is 1 + 8 + 4 + 4 = 17 bytes.
  PutText(out, request.statement);
  return out;
}

Request DecodeRequest(std::string_view payload) {
  Reader r(payload);
  Request request;
  const std::uint8_t kind = r.U8();
  // The check relies on the kinds being contiguous: 0 and 5 are refused. A kind added after the
  // last one needs this bound moved.
  if (kind < static_cast<std::uint8_t>(RequestKind::kOpen) || kind > static_cast<std::uint8_t>(RequestKind::kQueryWithToken))
    Malformed();
  request.kind = static_cast<RequestKind>(kind);
  request.open_id = r.U64();
  request.connection_string = r.Text();
  request.statement = r.Text();
  r.End();
  return request;
}

std::string Encode(const Reply& reply) {
  std::string out;
  out.push_back(static_cast<char>(reply.kind));
  switch (reply.kind) {
    case ReplyKind::kDone:
    case ReplyKind::kOutOfMemory:
      break;
    case ReplyKind::kBlock:
      PutU64(out, reply.block_size);
      PutToken(out, reply.token);
      break;
    case ReplyKind::kError:
      // reply.error must be set for this kind. The signed number travels as its 32-bit pattern,
      // and DecodeReply casts it back.
      PutU32(out, static_cast<std::uint32_t>(reply.error->number()));
      PutText(out, reply.error->source());
      PutText(out, reply.error->description());
      PutText(out, reply.error->help_file());
      PutU32(out, reply.error->help_context());
      break;
    case ReplyKind::kException:
      PutText(out, reply.what);
      break;
    case ReplyKind::kSmallBlock:
      PutText(out, reply.bytes);
      PutToken(out, reply.token);
      break;
    case ReplyKind::kToken:
      PutToken(out, reply.token);
      break;
  }
  return out;
}

Reply DecodeReply(std::string_view payload) {
  Reader r(payload);
  Reply reply;
  // The byte may hold no known kind at this point; the default case below refuses it.
  reply.kind = static_cast<ReplyKind>(r.U8());
  switch (reply.kind) {
    case ReplyKind::kDone:
    case ReplyKind::kOutOfMemory:
      break;
    case ReplyKind::kBlock:
      reply.block_size = r.U64();
      reply.token = r.Token();
      break;
    case ReplyKind::kError: {
      // Read into locals one by one because the order in which call arguments are evaluated is
      // unspecified, and the fields must come off in wire order.
      const auto number = static_cast<std::int32_t>(r.U32());
      std::string source = r.Text();
      std::string description = r.Text();
      std::string help_file = r.Text();
      const std::uint32_t help_context = r.U32();
      reply.error.emplace(number, std::move(source), std::move(description), std::move(help_file), help_context);
      break;
    }
    case ReplyKind::kException:
      reply.what = r.Text();
      break;
    case ReplyKind::kSmallBlock:
      reply.bytes = r.Text();
      // Exactly 65536 bytes still pass; one more is refused.
      if (reply.bytes.size() > kSmallBlock) Malformed();
      reply.token = r.Token();
      break;
    case ReplyKind::kToken:
      reply.token = r.Token();
      break;
    default:
      Malformed();
  }
  r.End();
  return reply;
}

std::string Encode(const WatchRequest& request) {
  std::string out;
  PutText(out, request.connection_string);
  PutText(out, request.channel);
  PutU32(out, request.interval_ms);
  return out;
}

WatchRequest DecodeWatchRequest(std::string_view payload) {
  Reader r(payload);
  WatchRequest request;
  request.connection_string = r.Text();
  request.channel = r.Text();
  request.interval_ms = r.U32();
  r.End();
  return request;
}

std::string Encode(const ChangeEvent& event) {
  std::string out;
  out.push_back(static_cast<char>(event.kind));
  PutText(out, event.text);
  return out;
}

ChangeEvent DecodeChangeEvent(std::string_view payload) {
  Reader r(payload);
  ChangeEvent event;
  const std::uint8_t kind = r.U8();
  // Every kind must lie between these two values to get through.
  if (kind < static_cast<std::uint8_t>(ChangeEvent::Kind::kChanged) ||
      kind > static_cast<std::uint8_t>(ChangeEvent::Kind::kWatching))
    Malformed();
  event.kind = static_cast<ChangeEvent::Kind>(kind);
  event.text = r.Text();
  r.End();
  return event;
}

std::string FrameHeader(std::size_t payload_size) {
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(payload_size));
  return out;
}

std::uint32_t FrameLength(const char header[4]) {
  const std::uint32_t n = Reader(std::string_view(header, 4)).U32();
  // Checked before ReadFrame allocates the payload, so a header can ask for 67108864 bytes at
  // most.
  if (n > kMaxFrame) Malformed();
  return n;
}

namespace {

// Reads exactly `size` bytes; false at EOF before the first byte.
bool ReadExactly(int fd, char* data, std::size_t size, bool eof_allowed) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError(kSource, "read", errno);
    if (n == 0) {
      // EOF is a normal end only between frames. After two of the four header bytes, or anywhere
      // in a payload, it is a broken message.
      if (done == 0 && eof_allowed) return false;
      Malformed();
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadFrame(int fd) {
  char header[4];
  if (!ReadExactly(fd, header, sizeof header, true)) return std::nullopt;
  // A zero length gives an empty string, which callers must keep apart from the nullopt of a
  // closed socket.
  std::string payload(FrameLength(header), '\0');
  ReadExactly(fd, payload.data(), payload.size(), false);
  return payload;
}

void WriteFrame(int fd, std::string_view payload, int pass_fd) {
  // Header and payload share one buffer, so there are at least four bytes to send even for an
  // empty payload. A descriptor needs such bytes to travel with.
  const std::string frame = FrameHeader(payload.size()) + std::string(payload);
  std::size_t done = 0;
  bool fd_sent = pass_fd < 0;
  while (done < frame.size()) {
    iovec iov{const_cast<char*>(frame.data() + done), frame.size() - done};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Aligned because the kernel interface and the CMSG macros treat this buffer as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The descriptor goes with the first bytes accepted. After a partial send the loop continues
    // without it, or the receiver would get a second copy; an interrupted send leaves fd_sent
    // false, so the retry attaches it again.
    if (!fd_sent) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, thrown below, instead of a SIGPIPE that
    // would by default end the process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError(kSource, "sendmsg", errno);
    fd_sent = true;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tarnwick::loader
