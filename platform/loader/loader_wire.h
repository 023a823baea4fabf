// What the server and a loader process say to each other over their
// socketpair (a Unix stream socket): one request, then its one reply.
// Each message is a frame: a 32-bit length, then that many bytes. A block's
// reply carries the block's sealed memory file as a descriptor
// (SCM_RIGHTS), so the rows are never copied through the socket.
//
// Requests: Open (log in, or keep the session the loader holds for the
// same connection string), Query (run one statement, connecting first if
// the loader has no session of that opening), Token (the database's change
// token, read on the session the loader holds for tokens) and
// QueryWithToken (a Query whose rows come with the token read before them,
// on that same session; see DriverSession::ChangeToken). Replies: a token
// (or none, where the provider cannot tell), done, a block (its
// size; the descriptor beside the frame; or a small block's bytes in the
// frame itself), an AutomationError with all five
// fields, out of memory (thrown again as std::bad_alloc) or another
// exception (its text), so that a failure reaches the server's caller as it
// would have been thrown in the server.
//
// Encode/Decode are pure; Decode throws AutomationError for a malformed
// message. The blocking Read/Write functions are the loader's side; the
// server reads and writes with deadlines (loader_process.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/automation_error.h"
#include "platform/data/change_source.h"
#include "platform/ipc/unique_fd.h"

namespace tarnwick::loader {

// The longest frame either side accepts: a statement and a connection
// string of the server's largest texts, with room to spare.
inline constexpr std::uint32_t kMaxFrame = 64u << 20;

enum class RequestKind : std::uint8_t { kOpen = 1, kQuery = 2, kToken = 3, kQueryWithToken = 4 };

struct Request {
  RequestKind kind = RequestKind::kOpen;
  // Which opening of a server connection this is for: a loader that holds
  // a session of another opening reconnects, unless its provider keeps
  // sessions (LoaderKeepsSessions).
  std::uint64_t open_id = 0;
  std::string connection_string;
  std::string statement;  // kQuery and kQueryWithToken only
};

enum class ReplyKind : std::uint8_t {
  kDone = 1,
  kBlock = 2,        // the block's sealed file beside the frame
  kError = 3,
  kOutOfMemory = 4,
  kException = 5,
  kSmallBlock = 6,   // a block of at most kSmallBlock bytes, in the frame
  kToken = 7,        // the reply to kToken
};

// Blocks up to this size travel in the reply itself: the server copies a
// small block into a shared file of its own anyway, and a file per block
// costs both processes more than the copy (memfd_create, mappings, seals).
inline constexpr std::size_t kSmallBlock = 64 * 1024;

struct Reply {
  ReplyKind kind = ReplyKind::kDone;
  std::uint64_t block_size = 0;            // kBlock
  std::optional<AutomationError> error;    // kError
  std::string what;                        // kException
  std::string bytes;                       // kSmallBlock
  // kToken; kBlock and kSmallBlock of a kQueryWithToken: the change token,
  // none where the provider cannot tell or the rows are never current.
  std::optional<std::string> token;
  bus::UniqueFd block;                     // kBlock: the sealed file, received beside the frame
};

std::string Encode(const Request& request);
Request DecodeRequest(std::string_view payload);
// The reply without its descriptor, which travels beside the frame.
std::string Encode(const Reply& reply);
Reply DecodeReply(std::string_view payload);

// A watching loader (started with --watch): the server sends one
// WatchRequest, then the loader sends a ChangeEvent frame for each change,
// lost and regained connection, until the server closes its end.
struct WatchRequest {
  std::string connection_string;
  std::string channel;
  std::uint32_t interval_ms = 0;
};
std::string Encode(const WatchRequest& request);
WatchRequest DecodeWatchRequest(std::string_view payload);
std::string Encode(const ChangeEvent& event);
ChangeEvent DecodeChangeEvent(std::string_view payload);

// A frame's header for `payload`: its length, little-endian.
std::string FrameHeader(std::size_t payload_size);
// The payload length a header announces; throws for one past kMaxFrame.
std::uint32_t FrameLength(const char header[4]);

// Blocking, for the loader: the next frame's payload, or nullopt when the
// server has closed its end. Throws AutomationError for a broken frame.
std::optional<std::string> ReadFrame(int fd);
// Blocking: writes one frame, with `pass_fd` beside it when not -1.
// Throws AutomationError when the socket fails.
void WriteFrame(int fd, std::string_view payload, int pass_fd = -1);

}  // namespace tarnwick::loader
