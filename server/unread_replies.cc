#include "server/unread_replies.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/base/error_numbers.h"
#include "platform/bus/errors.h"
#include "server/dispatch_table.h"

namespace tarnwick::server {

bool UnreadReplies::PingDue() const {
  // Often enough that a client reading as it goes is confirmed long before
  // the limit; rarely enough to cost next to nothing (one ping in 16).
  const std::uint64_t every = std::clamp<std::uint64_t>(limits_.per_client / 4, 1, 16);
  return !ping_in_flight_ && Unread() >= every;
}

bool UnreadReplies::MaySend() const {
  const std::uint64_t own = Unread();
  if (own >= limits_.per_client) return false;
  const std::uint64_t answers = totals_->answers.load();
  if (answers < limits_.total) return true;
  const std::uint64_t holders = totals_->holders.load() + (own == 0 ? 1 : 0);
  return own < limits_.total / std::max<std::uint64_t>(holders, 1) && answers < 2 * limits_.total;
}

void UnreadReplies::Forget(std::uint64_t n) {
  if (n == 0) return;
  totals_->answers -= n;
  if (n == Unread()) --totals_->holders;  // none left unread
}

AutomationError UnreadReplies::Refusal() const {
  if (Unread() >= limits_.per_client)
    return AutomationError(hresult::kQuotaExceeded, kDispatchSource,
                           "The client has not read its earlier answers: limit of unread answers carrying a "
                           "descriptor per client (" + std::to_string(limits_.per_client) + ") reached; "
                           "read them and call again.");
  return AutomationError(hresult::kQuotaExceeded, kDispatchSource,
                         "Clients have not read their earlier answers: limit of unread answers carrying a "
                         "descriptor for all clients (" + std::to_string(limits_.total) + ") reached; "
                         "call again later.");
}

bool UnreadReplies::Sent() {
  if (Unread() == 0) ++totals_->holders;
  ++sent_;
  ++totals_->answers;
  if (!PingDue()) return false;
  ping_in_flight_ = true;
  pinged_at_ = sent_;
  return true;
}

bool UnreadReplies::PingAnswered() {
  if (!ping_in_flight_) return false;
  Forget(pinged_at_ - read_);
  read_ = pinged_at_;
  ping_in_flight_ = false;
  refused_ = false;
  if (!PingDue()) return false;
  ping_in_flight_ = true;
  pinged_at_ = sent_;
  return true;
}

bool CarriesDescriptors(sd_bus_message* m) {
  const char* signature = sd_bus_message_get_signature(m, 1);
  return signature && std::string_view(signature).find('h') != std::string_view::npos;
}

bus::Message RefusalOfDescriptors(sd_bus_message* call) {
  if (sd_bus_message_get_expect_reply(call) <= 0) return {};
  return bus::TryNewErrorReply(call, AutomationError(hresult::kInvalidArg, kDispatchSource,
                                                     "A call carrying descriptors: no member of this server "
                                                     "takes one."));
}

bus::Message NewPeerPing(sd_bus* bus, const char* destination) {
  return bus::NewMethodCall(bus, destination, "/", "org.freedesktop.DBus.Peer", "Ping");
}

}  // namespace tarnwick::server
