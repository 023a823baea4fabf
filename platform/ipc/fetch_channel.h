// The fetch channel: the short way from a client to the record set of a
// list its server has already loaded. A ComboList of such a list needs no
// more than a name on the way in and a file slice on the way out, yet a
// D-Bus call frames, checks and routes both; over this channel the client
// sends the object's path and the list's name in one packet, and the server
// answers one fixed packet with the file's descriptor attached.
//
// The channel is a connected SOCK_SEQPACKET pair the server makes for one
// client and hands it over the bus (an authenticated connection), so the
// server knows whose objects the requests may name. The server answers only
// what ComboList answers at once, with nothing else to say first: a
// record set, or the null reference. For anything else (lists still to
// load, an error, the server in the middle of raising an event) it answers
// "ask the bus", and the client makes the call, which answers it with its
// events and errors in their order.
//
// Strictly one request at a time: a client sends a request only after it
// has read the answer to the one before. A server may close a channel whose
// client breaks that rule, so that no client can pile up answers, and
// descriptors, in its socket.
//
// A client that still holds the record set it was last given for a list
// names it in the request (the file's identity and the slice's offset);
// when that is still the answer, the server says so without sending the
// descriptor again ("unchanged"), which spares both ends the descriptor's
// passing, and the client a stat and a close.
//
// Wire format (host byte order: both ends are on one machine):
//   request: HeldFile (24 bytes; all zero when the client holds none), the
//            object's path, a NUL byte, the list's name (no NUL), at most
//            kMaxFetchRequest bytes in all, no descriptors;
//   answer:  the 24-byte answer (kind, zero, offset, size), with exactly one
//            descriptor for kRecordset and none otherwise.
//
// Plain Linux calls, no sd-bus; any thread that owns the descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/ipc/unique_fd.h"
#include "platform/records/block_storage.h"

namespace tarnwick::bus {

inline constexpr std::size_t kMaxFetchRequest = 4096;

enum class FetchAnswerKind : std::uint32_t {
  kAskTheBus = 0,  // make the call instead
  kRecordset = 1,  // `slice` holds the record set's file slice
  kNull = 2,       // the null reference (no such list, or nothing loaded)
  kUnchanged = 3,  // the record set the request named as held; `slice` without descriptor
};

struct FetchAnswer {
  FetchAnswerKind kind = FetchAnswerKind::kAskTheBus;
  // kRecordset and kUnchanged. Sending a kRecordset: a descriptor the
  // sender keeps owning. Receiving: see ReadFetchAnswer. A kUnchanged's fd
  // is -1.
  FileSlice slice;
};

// A record-set file slice as both ends can name it: the file's st_dev and
// st_ino, and the slice's offset. All zero: none.
struct HeldFile {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t offset = 0;
  bool operator==(const HeldFile&) const = default;
  bool operator<(const HeldFile& o) const {
    return dev != o.dev ? dev < o.dev : ino != o.ino ? ino < o.ino : offset < o.offset;
  }
};
// The name of `slice`'s file slice; false when its file cannot be looked at.
bool IdentityOf(const FileSlice& slice, HeldFile& held);

// A new channel: first the server's end, then the client's. Both
// close-on-exec and non-blocking. Throws AutomationError.
std::pair<UniqueFd, UniqueFd> NewFetchChannel();

// Puts one packet of `bytes` on `channel`, with descriptor `fd` attached
// when it is not -1, without waiting; false when the channel cannot take
// it. The one way packets are sent (tests send malformed ones with it).
bool SendPacket(int channel, std::string_view bytes, int fd = -1);

// -- The client's end ---------------------------------------------------------

// Whether a request for `name` on the object at `path` can travel on the
// channel at all: small enough, and no NUL byte in either.
bool FitsFetchRequest(std::string_view path, std::string_view name);
// Sends one request, naming the record set the client holds for the list
// (`held`, or none); false when the channel cannot take it (closed, or its
// server is not reading).
bool SendFetchRequest(int channel, std::string_view path, std::string_view name, const HeldFile& held = {});
// Reads the answer to the last request, which must have arrived (the
// channel is readable). On true, `answer` holds it and `file` owns the
// descriptor of a kRecordset (answer.slice.fd is file.get()). False when the
// channel has closed or broke the wire format; nothing is left open then.
bool ReadFetchAnswer(int channel, FetchAnswer& answer, UniqueFd& file);

// Waits for the answer to the last request on a blocking channel, as long as
// its SO_RCVTIMEO allows: kTimedOut once that has passed, kInterrupted when
// a signal came first (the caller waits again for what is left), kBroken as
// ReadFetchAnswer's false.
enum class FetchWait { kAnswer, kTimedOut, kInterrupted, kBroken };
FetchWait WaitFetchAnswer(int channel, FetchAnswer& answer, UniqueFd& file);

// -- The server's end ---------------------------------------------------------

enum class FetchRead {
  kRequest,  // `path` and `name` point into the buffer
  kNothing,  // nothing there yet
  kBroken,   // closed, or a packet that is not a request: close the channel
};
struct FetchRequest {
  char buffer[kMaxFetchRequest];
  HeldFile held;         // what the client holds for the list
  std::string_view key;  // path, NUL, name: the list asked for
  std::string_view path;
  std::string_view name;
};
// Reads one request; with `wait`, waits for one (on a blocking channel).
// A packet that carries descriptors breaks the channel (they are closed at
// once), as does a new request sent while the answer to the last one is
// still unread.
FetchRead ReadFetchRequest(int channel, FetchRequest& request, bool wait = false);
// Splits a request's key into the path and the name (views into `key`);
// false when it is not one (no NUL, or more than one).
bool SplitFetchRequest(std::string_view key, std::string_view& path, std::string_view& name);
// Sends `answer` without waiting; false when the client cannot take it.
bool SendFetchAnswer(int channel, const FetchAnswer& answer);

}  // namespace tarnwick::bus
