// RAII owners for the sd-bus objects that the bus layer hands around (plain
// file descriptors: ipc/unique_fd.h). Each owner holds exactly one reference
// and drops it in its destructor; copies are explicit (Ref) so that ownership stays visible.
//
// Threading: like sd-bus itself, these are used on one thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <utility>

#include "platform/ipc/unique_fd.h"

namespace tarnwick::bus {

struct BusCloser {
  // Flushing a connection still in its handshake would first wait for the
  // handshake (up to sd-bus's 90 s): a peer that never completes it would
  // hold whoever closes the connection.
  void operator()(sd_bus* b) const {
    if (sd_bus_is_ready(b) > 0) sd_bus_flush_close_unref(b);
    else sd_bus_close_unref(b);
  }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct TrackUnref {
  void operator()(sd_bus_track* t) const { sd_bus_track_unref(t); }
};

using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using TrackPtr = std::unique_ptr<sd_bus_track, TrackUnref>;

// A message reference. Copying takes another reference, so a queued call can
// outlive the handler that received it.
class Message {
 public:
  Message() = default;
  // Adopts a reference the caller already owns.
  static Message Adopt(sd_bus_message* m) { Message x; x.m_.reset(m); return x; }
  // Takes a new reference.
  static Message Ref(sd_bus_message* m) { return Adopt(sd_bus_message_ref(m)); }
  Message(const Message& o) : m_(o.m_ ? sd_bus_message_ref(o.m_.get()) : nullptr) {}
  Message& operator=(const Message& o) {
    if (this != &o) m_.reset(o.m_ ? sd_bus_message_ref(o.m_.get()) : nullptr);
    return *this;
  }
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;

  sd_bus_message* get() const { return m_.get(); }
  explicit operator bool() const { return static_cast<bool>(m_); }

 private:
  std::unique_ptr<sd_bus_message, MessageUnref> m_;
};

}  // namespace tarnwick::bus
