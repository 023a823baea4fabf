// CallBudget: how much of one client's calls the server holds for it at
// once, waiting for its apartment.
//
// The router copies each call of a bus client onto the link of the
// client's apartment and keeps it until the apartment answers. While the
// apartment is busy (a long query), calls that the client sends without
// waiting pile up there, each as large as the bus lets a message be. The
// budget bounds them, in bytes and in calls; a call that does not fit is
// refused at once, before it is copied, with 0x80070718 naming the limit.
// A program that waits for its answers holds one call at a time (a few
// while its events nest), far below either bound.
//
// Threading: one budget belongs to one thread (the router's).
#pragma once

#include <cstdint>

#include <systemd/sd-bus.h>

#include "platform/base/automation_error.h"

namespace tarnwick::server {

class CallBudget {
 public:
  struct Limits {
    std::uint64_t bytes;
    std::uint64_t calls;
  };
  explicit CallBudget(Limits limits) : limits_(limits) {}

  // Counts a call of `bytes` as held; throws AutomationError (0x80070718,
  // naming the limit and its variable) when it would pass either bound,
  // counting nothing.
  void Take(std::uint64_t bytes);
  // The call of `bytes` taken earlier has been answered.
  void Give(std::uint64_t bytes);

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t calls() const { return calls_; }

 private:
  const Limits limits_;
  std::uint64_t bytes_ = 0;
  std::uint64_t calls_ = 0;
};

// What a message's body holds, in bytes: its strings' lengths and its fixed
// values' sizes, read without copying (arrays of fixed values at once).
// A lower bound of what a copy of it takes. Stops once past `at_most`
// (returning more than it, not the whole size), so that a huge call costs
// no more to measure than one at the limit. Leaves the message rewound.
// Throws AutomationError when the body cannot be read.
std::uint64_t BodyBytes(sd_bus_message* m, std::uint64_t at_most);

// The refusal of a call larger than any member takes (0x80070057, naming
// the limit and its variable), from a bus client or a direct one.
AutomationError CallTooLarge(std::uint64_t limit);

}  // namespace tarnwick::server
