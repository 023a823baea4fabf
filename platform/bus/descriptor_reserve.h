// DescriptorReserve: the last few descriptors of the process's limit, kept
// for reading the bus.
//
// A message that carries descriptors is read with them: when the process's
// descriptor table is full, the kernel cuts them off, sd-bus takes the cut
// message for a broken stream and closes the connection. A server that
// filled its table with its own work (loaded lists, clients) would then
// lose its bus to the next call that carries a descriptor, hostile or not.
// So the server keeps its soft limit `reserve` below the hard limit: its
// own work fails (with an error that says so) at the lower limit, and only
// the thread that reads the bus opens the whole limit, for the time of the
// read (DescriptorReserve::Open around sd_bus_process). What it reads that
// way is short-lived: calls carrying descriptors are refused at once.
//
// Threading: Keep once at start, before other threads; Open on one thread
// only (the router's). Without Keep, Open does nothing.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace tarnwick::bus {

class DescriptorReserve {
 public:
  // Raises the soft descriptor limit to the hard one, then lowers it by
  // `reserve` (at most a quarter of the hard limit). Returns the soft limit
  // now in force (0 when the limits cannot be read).
  static std::uint64_t Keep(std::uint64_t reserve);
  // The soft limit that Keep set (0 without Keep).
  static std::uint64_t Working();

  // While alive, the soft limit is the hard limit.
  class Open {
   public:
    Open();
    ~Open();
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    bool opened_ = false;
  };
};

}  // namespace tarnwick::bus
