// The server's descriptor budget: the last few descriptors of the process's
// table are kept for reading messages.
//
// A message that carries descriptors is read with them: when the process's
// descriptor table is full, the kernel cuts them off, sd-bus takes the cut
// message for a broken stream and closes the connection. A server that
// filled its table with its own work (loaded lists, clients) would then
// lose its bus to the next call that carries a descriptor, hostile or not.
// So the server raises its soft limit to the hard one once, at start, and
// counts its own work against a budget `reserve` below it: every
// descriptor the server makes for its own work (record-set and state files,
// client links and connections, queues, database files) must be numbered
// below the budget, or it is closed at once and the work fails with EMFILE,
// as it would at a soft limit there. The kernel hands out the lowest free
// number, so a descriptor at or past the budget means that every number
// below it is taken. Reading a message is never counted: whatever thread
// reads, the reserve above the budget is there for what the message
// carries, and what it brings is short-lived (calls carrying descriptors
// are refused at once). A process that keeps no reserve (a client) has no
// budget: every check passes.
//
// The table itself is grown once, at start (GrowDescriptorTable): the
// kernel grows a table that several threads share only after a grace
// period of every CPU, and every thread that opens, accepts or duplicates
// a descriptor meanwhile waits, tens of milliseconds each time the table
// doubles. A server whose table grew while clients connect would stall
// every client at once, at each doubling.
//
// Threading: KeepDescriptorReserve and GrowDescriptorTable once at start,
// before other threads; everything else from any thread.
#pragma once

#include <cstdint>

namespace tarnwick {

// Raises the soft descriptor limit to the hard one and sets the budget to
// it less `reserve` (at most a quarter of it). Returns the budget (0 when
// the limits cannot be read: no budget).
std::uint64_t KeepDescriptorReserve(std::uint64_t reserve);
// Makes the process's descriptor table hold `count` descriptors now (no
// more than the soft limit allows), so that it need not grow later; no
// descriptor stays open. The kernel never shrinks it.
void GrowDescriptorTable(std::uint64_t count) noexcept;
// The budget; 0 when none is kept.
std::uint64_t DescriptorBudget() noexcept;
// `fd` when it is within the budget (or negative: a failed call's result,
// passed on); otherwise closes it and returns -1 with errno EMFILE.
int WithinDescriptorBudget(int fd) noexcept;
// Whether the next descriptor would be within the budget (for work whose
// descriptors a library opens: the check comes before it).
bool DescriptorBudgetLeavesRoom() noexcept;

}  // namespace tarnwick
