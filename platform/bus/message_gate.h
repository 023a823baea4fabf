// MessageGate: the first reader of a direct client's socket, in front of
// sd-bus.
//
// sd-bus reads a message whole into one buffer, sized as soon as it has the
// message's fixed header, up to its own maximum of 128 MiB: a peer that
// announces a huge message and sends part of it would make the server hold
// what it sent, for as long as it liked. So the gate reads the client's
// socket itself and passes the bytes on to sd-bus over a socket pair,
// message by message, after reading each message's announced size from its
// fixed 16-byte header (body length, header-fields length):
//  - a message announced larger than `max_message_bytes` is read and
//    dropped as it comes, never held, and `refused` hears its serial once
//    it has gone by (if it wants an answer), so that the caller is told;
//    one whose header is not a D-Bus header, or whose header fields alone
//    are past 64 KiB (no real call has more than a few hundred bytes),
//    ends the connection;
//  - a message larger than `small_message_bytes` is passed on only while
//    the large messages under way at all gates together (`PartialBytes`)
//    stay within `max_partial_total`; otherwise the gate stops reading that
//    client until there is room (its socket holds the rest, and the client
//    waits in its write). Smaller messages always pass, so large ones cannot
//    shut ordinary calls out;
//  - a message under way that gets no byte for `idle` while the gate waits
//    for the client ends the connection. Time the gate itself holds the
//    client back (sd-bus not reading, no room) does not count.
// The handshake's lines pass through as they come, up to a BEGIN line; the
// bytes after it are held until sd-bus runs (the messages start right
// there; sd-bus acts on a BEGIN only once its own answers are written), so
// the gate's idea of where a message starts is always sd-bus's. A BEGIN
// that sd-bus turns down (the client never authenticated) leaves that
// client waiting until sd-bus's handshake limit ends its connection. Descriptors the client sends pass on with the message
// they came with (the one whose write carried them: the last to begin in
// the read that brought them). At most one read's worth (64 KiB) is held by
// the gate; a read takes what has arrived, and between messages the gate
// keeps at most 4 KiB of room (every direct client has a gate).
//
// The client's end of the stream (or a read error) is passed on as the end
// of the pair; a connection the gate ends is shut down both ways, so the
// client and every other holder of its socket see the end, and sd-bus reads
// the end of the pair.
//
// Ownership: owns its descriptor of the client's socket (sd-bus writes to
// another one) and its end of the pair, its watches and timers on the loop;
// the loop must outlive it. Threading: the loop's thread only (the totals
// are shared between threads).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bus/handles.h"
#include "platform/loop/event_loop.h"

namespace tarnwick::bus {

// The bytes of large messages under way, all gates of a process together.
struct PartialBytes {
  std::atomic<std::uint64_t> bytes{0};
};

class MessageGate {
 public:
  struct Limits {
    std::uint64_t max_message_bytes;
    std::uint64_t max_partial_total;
    std::chrono::milliseconds idle;
    std::uint64_t small_message_bytes = 64 * 1024;
  };
  // Why the gate ended the connection, one line naming the limit.
  using Ended = std::function<void(const std::string& why)>;
  // The serial of a call past the size limit, dropped whole.
  using Refused = std::function<void(std::uint32_t serial)>;

  // Reads `client` and writes what passes to `to_bus` (both non-blocking;
  // the gate owns them). `bus_read`, when given, has sd-bus read its end
  // now (it runs on the same loop); the gate asks when that end is full.
  // `heard`, when given, is set once the client's first bytes have come
  // (read by any thread: a peer that has spoken is not a mute one).
  MessageGate(EventLoop& loop, UniqueFd client, UniqueFd to_bus, Limits limits,
              std::shared_ptr<PartialBytes> totals, Ended ended, Refused refused,
              std::function<void()> bus_read = nullptr, std::shared_ptr<std::atomic<bool>> heard = nullptr);
  MessageGate(const MessageGate&) = delete;
  MessageGate& operator=(const MessageGate&) = delete;
  ~MessageGate();

  // sd-bus has processed what it could read: whether its connection runs
  // now (its handshake is over).
  void BusRead(bool running);
  // Ends the connection (both ways), without telling `ended`.
  void Close();

 private:
  enum class Phase { kHandshake, kAwaitBegin, kMessages, kClosed };
  void Pump();
  void PumpRounds();
  // Reads what the client has sent into held_. False when nothing came.
  bool ReadClient();
  // Passes on what is held, as far as the phase allows. False when the
  // gate must wait (sd-bus's end is full, no room, the handshake not over).
  bool PassOn();
  bool PassHandshake();
  bool PassMessages();
  // Writes held_[pos_, pos_ + n) to sd-bus; returns what was written.
  std::size_t Write(std::size_t n);
  void WaitForClient();
  void WaitForBus();
  void WaitForRoom();
  void ArmIdle();
  void End(const std::string& why);
  void GiveBack();

  EventLoop& loop_;
  UniqueFd client_;
  UniqueFd to_bus_;
  const Limits limits_;
  std::shared_ptr<PartialBytes> totals_;
  Ended ended_;
  Refused refused_;
  std::function<void()> bus_read_;
  std::shared_ptr<std::atomic<bool>> heard_;
  bool pumping_ = false;
  int reads_asked_ = 0;  // of bus_read_, this turn
  bool wrote_ = false;   // passed something on, this turn
  Phase phase_ = Phase::kHandshake;
  std::vector<char> held_;  // read from the client, not yet passed on, from pos_
  std::size_t pos_ = 0;
  std::vector<UniqueFd> fds_;      // came with a read; go with the piece that ends where it ended
  std::size_t fds_end_ = 0;        // where in held_ that read ended
  std::size_t scan_ = 0;           // held_ looked at for the handshake's lines
  bool begin_seen_ = false;        // a BEGIN line ends at scan_
  std::string line_;               // the handshake line so far (its start)
  std::uint64_t handshake_bytes_ = 0;
  std::uint64_t remaining_ = 0;    // of the message under way, still to pass on
  std::uint64_t counted_ = 0;      // what that message takes of the totals
  bool dropping_ = false;          // the message under way is past the limit
  bool answer_dropped_ = false;    // and wants an answer
  std::uint32_t dropped_serial_ = 0;
  bool eof_ = false;               // the client has ended its stream
  bool waiting_client_ = false;    // watching the client for bytes
  EventLoop::Clock::time_point last_progress_{};
  EventLoop::TimerId idle_timer_ = 0;
  EventLoop::TimerId room_timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for posted work
};

}  // namespace tarnwick::bus
