#include "tarnwick/qt_session_notifier.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QThread>

#include <utility>

#include "tarnwick/automation_error.h"

namespace tarnwick::client::qt {

// A notifier may go while its own activated() is being emitted (Serve
// drops the descriptors the session closed): Qt deletes it once that
// emission has returned.
void SessionNotifier::LaterDeleter::operator()(QSocketNotifier* n) const {
  n->setEnabled(false);
  n->deleteLater();
}

SessionNotifier::SessionNotifier(Session session, QObject* parent) : QObject(parent), session_(std::move(session)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &SessionNotifier::Serve);
  // The library notices the server's end while it reads (in Process or a
  // call's wait): Serve, run at once or after the call, stops and reports.
  session_handler_ = session_.AddDisconnectedHandler([this] {
    gone_ = true;
    if (serving_) timer_.start(0);
  });
  // Calls the application makes between two waits may open a connection or
  // leave messages read ahead: look again before each wait.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
    about_to_block_ = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &SessionNotifier::Watch);
  Watch();
}

SessionNotifier::~SessionNotifier() {
  disconnect(about_to_block_);
  session_.RemoveHandler(session_handler_);
}

void SessionNotifier::Serve() {
  if (!serving_) return;
  try {
    session_.Process();
  } catch (const AutomationError&) {
    // A connection that cannot be read any more is as good as closed.
    gone_ = true;
  }
  if (gone_) {
    Stop();
    emit disconnected();
    return;
  }
  Watch();
}

void SessionNotifier::Watch() {
  if (!serving_) return;
  std::vector<int> now;
  int timeout = 0;
  try {
    now = session_.Fds();
    timeout = session_.TimeoutMs();
  } catch (const AutomationError&) {
    timeout = 0;  // let Serve find out what is wrong
  }
  if (now != fds_) {
    notifiers_.clear();
    for (int fd : now) {
      Notifier n(new QSocketNotifier(fd, QSocketNotifier::Read));
      connect(n.get(), &QSocketNotifier::activated, this, &SessionNotifier::Serve);
      notifiers_.push_back(std::move(n));
    }
    fds_ = std::move(now);
  }
  if (gone_) timeout = 0;
  if (timeout < 0)
    timer_.stop();
  else
    timer_.start(timeout);
}

void SessionNotifier::Stop() {
  serving_ = false;
  timer_.stop();
  notifiers_.clear();
  fds_.clear();
  disconnect(about_to_block_);
}

}  // namespace tarnwick::client::qt
