// tarnwick::client::glib::SessionSource: serves a Session from a GLib main
// context (GTK's), so that event handlers run on the GUI thread while the
// application waits in its main loop.
//
// A GSource watches every descriptor the session serves (Session::Fds(),
// taken again before each wait, so a direct connection opened later is
// watched too) and wakes for Session::TimeoutMs(); dispatch runs
// Session::Process(). When the server goes away the source reports it once
// (OnDisconnected) and removes itself from the context: nothing is served,
// and nothing spins, after that. The session's next call fails with an
// AutomationError.
//
// Ownership: the object owns the GSource (and through it a copy of the
// Session handle); destroying the object destroys the source. The
// disconnection handler may destroy the object.
// Threading: make, use and destroy it on the thread that runs the context.
#pragma once

#include <glib.h>

#include <functional>

#include "tarnwick/session.h"

namespace tarnwick::client::glib {

class SessionSource {
 public:
  // Attaches to `context` (null: the default context, GTK's). `priority`
  // is the source's GLib priority.
  explicit SessionSource(Session session, GMainContext* context = nullptr, int priority = G_PRIORITY_DEFAULT);
  ~SessionSource();
  SessionSource(const SessionSource&) = delete;
  SessionSource& operator=(const SessionSource&) = delete;

  // Runs once, from the context, after the connection to the server has
  // closed (replaces the previous handler).
  void OnDisconnected(std::function<void()> handler);
  // False once the disconnection was seen (the source is then destroyed).
  bool Serving() const;
  // The GSource itself (borrowed), e.g. to give it a name.
  GSource* source() const { return source_; }

 private:
  GSource* source_;
};

}  // namespace tarnwick::client::glib
