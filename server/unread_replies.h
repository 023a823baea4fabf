// UnreadReplies: how many answers carrying a descriptor (a record set, the
// state page) one client may have that it has not read yet.
//
// Every such answer holds a descriptor wherever it waits to be read: in the
// bus daemon's queue for the client, or in this server's own write queue and
// the socket of a direct connection. A client that asks and never reads
// would pile them up until the daemon (or this process) reaches its
// descriptor limit; a daemon at its limit drops the server from the bus.
// The server cannot see what a client has read, so it asks: after every few
// such answers it sends the client a Ping (org.freedesktop.DBus.Peer, which
// every D-Bus library answers by itself) behind them. The answer to the ping
// proves that the client has read everything sent before it. Past the
// limit, answers that would carry a descriptor are refused with
// 0x80070718 (naming the limit), which carries none, until a ping is
// answered. A client that reads as it goes never comes near the limit.
//
// The total over all clients of the process is bounded as well (`total`,
// shared by every counter of the process), fairly: once the total is
// reached, a client that holds less than its share of it (the total divided
// among the clients holding unread answers, itself included) is still
// served, so no group of clients that stop reading can shut the others
// out. Past the total only such clients add answers, so the descriptors
// held stay below twice the total.
//
// Threading: one counter belongs to one thread (the router's for bus
// clients, an apartment's for its direct connection); the total is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <systemd/sd-bus.h>

#include "platform/base/automation_error.h"
#include "platform/bus/connection.h"

namespace tarnwick::server {

// What all counters of the process count together.
struct UnreadTotals {
  std::atomic<std::uint64_t> answers{0};  // unread answers, all clients
  std::atomic<std::uint64_t> holders{0};  // clients with at least one
};

class UnreadReplies {
 public:
  struct Limits {
    std::uint64_t per_client;
    std::uint64_t total;
  };
  UnreadReplies(Limits limits, std::shared_ptr<UnreadTotals> totals) : limits_(limits), totals_(std::move(totals)) {}
  UnreadReplies(const UnreadReplies&) = delete;
  UnreadReplies& operator=(const UnreadReplies&) = delete;
  // The client is gone: what it left unread goes with its connection.
  ~UnreadReplies() { Forget(Unread()); }

  // Whether one more answer carrying a descriptor may go to the client now.
  bool MaySend() const;
  // The error that replaces such an answer when it may not.
  AutomationError Refusal() const;
  // One such answer has gone. True when a ping should follow it now (the
  // caller sends it and calls PingAnswered when its answer comes).
  bool Sent();
  // The client answered the last ping: everything before it has been read.
  // True when another ping should be sent at once (more went meanwhile).
  bool PingAnswered();
  // Answers sent and not known to be read.
  std::uint64_t Unread() const { return sent_ - read_; }
  // Whether the client has been refused since it last read (for logging
  // the first refusal of a run only).
  bool Refused() { return std::exchange(refused_, true); }

 private:
  bool PingDue() const;
  // `n` of the client's unread answers are read (or gone with it).
  void Forget(std::uint64_t n);

  const Limits limits_;
  std::shared_ptr<UnreadTotals> totals_;
  std::uint64_t sent_ = 0;
  std::uint64_t read_ = 0;      // sent_ when the last answered ping went
  std::uint64_t pinged_at_ = 0;  // sent_ when the ping in flight went
  bool ping_in_flight_ = false;
  bool refused_ = false;
};

// Whether a message carries descriptors (its signature holds a UNIX_FD).
bool CarriesDescriptors(sd_bus_message* m);
// For a call carrying descriptors (no member of the server takes one): the
// error reply that refuses it (0x80070057), empty when none is due. The
// caller drops the call at once, which closes its descriptors.
bus::Message RefusalOfDescriptors(sd_bus_message* call);
// The Ping to `destination` (empty: the peer of a direct connection).
bus::Message NewPeerPing(sd_bus* bus, const char* destination);

}  // namespace tarnwick::server
