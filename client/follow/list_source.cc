/*
 * Follows one list from a worker thread and sends rows and states back as posted tasks. Run
 * repeats Cycle, which registers the list and serves events until it is stopped, loses the server
 * or fails; Run then returns, waits for a retry time or waits for Refresh. The owner steers the
 * worker by changing stop or refreshes under mu and then signalling the eventfd that ends its
 * poll. Tasks going the other way hold Shared strongly and check alive before they call back.
 */
#include "client/follow/list_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "tarnwick/automation_error.h"
#include "tarnwick/combo_db.h"
#include "tarnwick/session.h"

namespace tarnwick::client::follow {
namespace {

// The eventfd that wakes the worker's wait.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without it the worker could not be stopped.
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void Signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);  // full counter: already signalled
  }
  // One read sets the counter back to 0, so three signals before it (counter 3) make one wake.
  void Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

// Removes a session handler when the cycle that added it ends.
struct SessionHandlerGuard {
  Session& session;
  HandlerId id;
  ~SessionHandlerGuard() { session.RemoveHandler(id); }
};

// Decides what Run does next: kStopped ends the thread, kLost may be retried on a timer, kFailed
// waits for a Refresh.
enum class CycleEnd { kStopped, kLost, kFailed };

}  // namespace

struct ListSource::Shared {
  Shared(ListSpec s, ListOptions o, Post p, Callbacks c)
      : spec(std::move(s)), options(std::move(o)), post(std::move(p)), callbacks(std::move(c)) {}

  const ListSpec spec;
  const ListOptions options;
  const Post post;
  const Callbacks callbacks;
  // Read by posted tasks, which can still be queued after the worker has been joined.
  bool alive = true;  // GUI thread only: false once the owner has gone

  std::mutex mu;
  bool stop = false;       // under mu
  int refreshes = 0;       // under mu
  WakeFd wake;
  std::thread thread;
  // Weak because a strong pointer to itself would keep Shared from ever being freed.
  std::weak_ptr<Shared> self;

  bool Stopping() {
    std::lock_guard lock(mu);
    return stop;
  }
  // Takes all pending requests at once: three Refresh calls before this one lead to a single
  // reload.
  bool TakeRefresh() {
    std::lock_guard lock(mu);
    const bool any = refreshes > 0;
    refreshes = 0;
    return any;
  }

  void PostState(ListState state, std::string error) {
    post([s = self.lock(), state, error = std::move(error)] {
      if (s && s->alive && s->callbacks.state) s->callbacks.state(state, error);
    });
  }
  void PostItems(std::vector<ListItem> items) {
    // std::function needs a copyable task, so the rows sit behind a shared_ptr; the task moves
    // them out and is meant to run once.
    auto held = std::make_shared<std::vector<ListItem>>(std::move(items));
    post([s = self.lock(), held] {
      if (s && s->alive && s->callbacks.items) s->callbacks.items(std::move(*held));
    });
  }

  // Waits until one of `fds` can be read, the worker is woken, or
  // `timeout_ms` passes (-1: no limit).
  void Wait(const std::vector<int>& fds, int timeout_ms) {
    std::vector<pollfd> p;
    p.push_back({wake.fd(), POLLIN, 0});
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    const int n = ::poll(p.data(), p.size(), timeout_ms);
    // The caller isn't told what ended the wait and must check its own flags again. A signal sent
    // before poll began isn't lost, since the eventfd stays readable until drained.
    if (n > 0 && (p[0].revents & POLLIN)) wake.Drain();
  }

  Session Connect() {
    SessionOptions o;
    o.direct = !options.bus_only;
    Session s = options.bus_address.empty() ? Session::Connect(o) : Session::ConnectTo(options.bus_address, o);
    s.SetCallTimeout(std::chrono::duration_cast<std::chrono::microseconds>(options.call_timeout));
    return s;
  }

  // Registers the list on a new object and follows it until the server is
  // lost, a call fails, or the owner stops the worker.
  CycleEnd Cycle(std::optional<Session>& session, std::string& why) {
    // Declared outside the try block so that the catch below can still tell a lost server from a
    // failed call.
    bool lost = false;
    try {
      // Run keeps the session between cycles, so this connects only while there is none. If
      // connecting throws, the optional stays empty and the catch reports kLost.
      if (!session) session.emplace(Connect());
      SessionHandlerGuard guard{*session, session->AddDisconnectedHandler([&lost] { lost = true; })};
      std::shared_ptr<ComboDB> db = session->CreateObject();
      bool loaded = false, fetch = false;
      std::optional<std::string> failed;
      // The handlers only set flags; the loop below makes the calls, outside any event handler.
      db->AddDataSourceReadyHandler([&](const std::string& name) {
        if (name == spec.tableorquery) loaded = true;
      });
      db->AddReadyHandler([&] {
        // The fetch waits until the handler has returned: the server is
        // still inside its pass while it raises the event.
        if (loaded) fetch = true;
        loaded = false;
      });
      db->AddLoadFailedHandler([&](const std::string&, const AutomationError& e) { failed = e.description(); });
      db->Init(0);
      db->AddComboList(spec.connectstring, spec.tableorquery, spec.columnvisible, spec.columnItemData, spec.wherepart);
      // Each round checks stop first, then loss, then reports a failure, then fetches, and only
      // then starts a refresh. It blocks only when none of these is pending.
      for (;;) {
        if (Stopping()) return CycleEnd::kStopped;
        if (lost) {
          why = "The server has gone away.";
          return CycleEnd::kLost;
        }
        if (failed) {
          PostState(ListState::kFailed, std::move(*failed));
          failed.reset();
        }
        if (fetch) {
          fetch = false;
          std::shared_ptr<Recordset> rs = db->ComboList(spec.tableorquery);
          PostItems(ItemsOf(rs.get(), options.sort_by_text));
        }
        if (TakeRefresh()) {
          db->Refresh(spec.tableorquery);
          continue;  // what the call's wait served comes first
        }
        // The fetch above may have served events while it waited. Polling with one of these flags
        // set could leave it unnoticed until something else wakes the worker.
        if (fetch || failed || lost) continue;
        Wait(session->Fds(), session->TimeoutMs());
        session->Process();
      }
    } catch (const AutomationError& e) {
      if (lost || !session || !session->Connected()) {
        why = e.description();
        return CycleEnd::kLost;
      }
      PostState(ListState::kFailed, e.description());
      return CycleEnd::kFailed;
    }
  }

  void Run() {
    std::optional<Session> session;
    bool attempt = true;
    bool retrying = false;
    std::chrono::steady_clock::time_point retry_at{};
    while (!Stopping()) {
      if (!attempt) {
        int timeout = -1;
        if (retrying) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at - std::chrono::steady_clock::now());
          // An overdue retry must not go negative: 3 ms late would give -3, which poll takes as no
          // limit.
          timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        Wait({}, timeout);
        // Without a retry only a Refresh starts a new attempt; with one, a Refresh also cuts the
        // interval short. Any other wake goes round again with the time that is left.
        if (TakeRefresh() || (retrying && std::chrono::steady_clock::now() >= retry_at)) attempt = true;
        continue;
      }
      attempt = false;
      retrying = false;
      std::string why;
      switch (Cycle(session, why)) {
        case CycleEnd::kStopped:
          return;
        case CycleEnd::kFailed:
          break;  // until Refresh
        case CycleEnd::kLost:
          PostState(ListState::kLost, why);
          if (options.recover) {
            retrying = true;
            retry_at = std::chrono::steady_clock::now() + options.retry_interval;
          }
          break;
      }
    }
  }
};

ListSource::ListSource(ListSpec spec, ListOptions options, Post post, Callbacks callbacks)
    : shared_(std::make_shared<Shared>(std::move(spec), std::move(options), std::move(post), std::move(callbacks))) {
  // Must be set before the thread starts, because the worker locks self for each task it posts.
  shared_->self = shared_;
  // A raw pointer is enough: the destructor joins the thread before it gives up shared_.
  shared_->thread = std::thread([s = shared_.get()] { s->Run(); });
}

ListSource::~ListSource() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  // Signalled after the flag is set, so that the woken worker sees stop. The join then lasts until
  // a call in flight returns.
  shared_->wake.Signal();
  shared_->thread.join();
  shared_->alive = false;
}

void ListSource::Refresh() {
  // Called directly rather than posted, so kLoading is reported before the worker hears of the
  // request.
  if (shared_->callbacks.state) shared_->callbacks.state(ListState::kLoading, "");
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->refreshes;
  }
  shared_->wake.Signal();
}

const ListSpec& ListSource::spec() const { return shared_->spec; }

}  // namespace tarnwick::client::follow
