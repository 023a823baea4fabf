// tarnwick::client::qt::SessionNotifier: serves a Session from the Qt event
// loop of the thread it lives in, so that event handlers run on the GUI
// thread while the application waits in its event loop.
//
// It owns a QSocketNotifier per descriptor the session serves
// (Session::Fds()) and a single-shot QTimer for Session::TimeoutMs(), and
// takes both again each time the event loop is about to wait, so a direct
// connection opened later is watched too. When the server goes away it
// emits disconnected() once and stops watching: nothing spins after that,
// and the session's next call fails with an AutomationError.
//
// Ownership: a QObject (parent-owned or owned by the caller); holds a copy
// of the Session handle. Threading: the thread it lives in (the session's);
// make it once that thread has its event dispatcher (after QApplication).
#pragma once

#include <QObject>
#include <QTimer>

#include <memory>
#include <vector>

#include "tarnwick/session.h"

class QSocketNotifier;

namespace tarnwick::client::qt {

class SessionNotifier : public QObject {
  Q_OBJECT

 public:
  explicit SessionNotifier(Session session, QObject* parent = nullptr);
  ~SessionNotifier() override;

  // False once the disconnection was seen.
  bool serving() const { return serving_; }

 signals:
  // The connection to the server has closed; emitted once.
  void disconnected();

 private:
  // Process() and what it found; then watch again.
  void Serve();
  // Watches what the session serves now and arms the timer.
  void Watch();
  void Stop();

  struct LaterDeleter {
    void operator()(QSocketNotifier* n) const;
  };
  using Notifier = std::unique_ptr<QSocketNotifier, LaterDeleter>;

  Session session_;
  std::vector<int> fds_;
  std::vector<Notifier> notifiers_;
  QTimer timer_;
  QMetaObject::Connection about_to_block_;
  bool serving_ = true;
  bool gone_ = false;  // set by the session's disconnection news
  HandlerId session_handler_ = 0;
};

}  // namespace tarnwick::client::qt
