/*
 * Runs one thread that turns a loader's frames, or a plain timer, into calls of on_event_. Main
 * starts the loader, sends it the request and polls its socket together with stop_, restarting it
 * after a back-off when it ends. The flags that outlive one loader (lost, started_once, regain,
 * pending) are locals of Main, so they need no lock. The destructor signals stop_ and joins.
 */
#include "platform/loader/change_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/base/system_error.h"
#include "platform/loader/loader_process.h"
#include "platform/loader/loader_wire.h"

namespace tarnwick::loader {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.4 ms left waits 1 ms instead of spinning on 0. An overdue time gives 0 and 90 s
// gives 60000, so callers must check the clock again after the wait.
int Milliseconds(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
}

}  // namespace

ChangeWatcher::ChangeWatcher(std::string program, std::uint64_t memory_bytes, Spec spec, OnEvent on_event)
    : program_(std::move(program)), memory_bytes_(memory_bytes), spec_(std::move(spec)),
      on_event_(std::move(on_event)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stop_) throw SystemError(source::kDataAccess, "eventfd for a change watcher", errno);
  // Started in the body, once every member that Main uses is built.
  thread_ = std::thread([this] { Main(); });
}

ChangeWatcher::~ChangeWatcher() {
  const std::uint64_t one = 1;
  // Nothing reads stop_ back, so it stays readable and every later poll sees the stop too.
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

bool ChangeWatcher::Stopped(std::chrono::milliseconds timeout) const {
  pollfd p{stop_.get(), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), 60'000)));
  while (n < 0 && errno == EINTR);
  return n > 0;
}

void ChangeWatcher::EveryInterval() {
  on_event_({ChangeEvent::Kind::kWatching, {}});
  auto next = Clock::now() + spec_.interval;
  for (;;) {
    if (Stopped(std::chrono::milliseconds(Milliseconds(next - Clock::now())))) return;
    if (Clock::now() < next) continue;  // a wait is at most a minute at a time
    // Counted from now, not from the missed time: a wake-up several intervals late gives one
    // change, not a burst.
    next = Clock::now() + spec_.interval;
    on_event_({ChangeEvent::Kind::kChanged, {}});
  }
}

void ChangeWatcher::Main() {
  if (spec_.how == How::kInterval) return EveryInterval();
  const std::vector<std::string> args{"--parent", std::to_string(::getpid()), "--memory",
                                      std::to_string(memory_bytes_), "--watch", "1"};
  WatchRequest request;
  request.connection_string = spec_.connection;
  request.channel = spec_.channel;
  request.interval_ms = static_cast<std::uint32_t>(spec_.interval.count());
  const std::string frame = Encode(request);

  Backoff restart(std::chrono::milliseconds(100), std::chrono::seconds(5));
  bool lost = false;  // told kLost for a loader that ended, not yet back
  bool started_once = false;
  // A loader started again: kRegained once it watches (its first look is
  // the new baseline; a reload before it could miss a change).
  bool regain = false;
  // The clock's epoch, so the first change passes at once.
  Clock::time_point next_allowed{};
  bool pending = false;
  // With changes at 0, 100 and 200 ms, the first is passed on at 0 and the other two become one at
  // 250.
  const auto changed = [&] {
    const auto now = Clock::now();
    if (now < next_allowed) {
      pending = true;
      return;
    }
    pending = false;
    next_allowed = now + kSpacing;
    on_event_({ChangeEvent::Kind::kChanged, {}});
  };
  const auto tell = [&](const ChangeEvent& e) {
    if (e.kind == ChangeEvent::Kind::kRegained) {
      // Passed on as a change as well: the spacing starts from it.
      pending = false;
      next_allowed = Clock::now() + kSpacing;
    }
    on_event_(e);
  };

  for (;;) {
    std::unique_ptr<LoaderProcess> loader;
    try {
      loader = LoaderProcess::Start(program_, args);
      // Only this thread reads the socket: a blocking one reads whole frames.
      const int flags = ::fcntl(loader->socket(), F_GETFL);
      ::fcntl(loader->socket(), F_SETFL, flags & ~O_NONBLOCK);
      WriteFrame(loader->socket(), frame);
    } catch (const std::exception& e) {
      // Told once per outage: lost stays set through further failed starts.
      if (!lost) tell({ChangeEvent::Kind::kLost, std::string("the watching process cannot be started: ") + e.what()});
      lost = true;
      loader.reset();
    }
    const auto began = Clock::now();
    if (loader) {
      // Must be worked out before the two flags change. It is false only for a first start that no
      // failure came before.
      regain = lost || started_once;
      lost = false;
      started_once = true;
      for (;;) {
        pollfd p[2] = {{stop_.get(), POLLIN, 0}, {loader->socket(), POLLIN, 0}};
        // Without a held-back change there is nothing to time, so the wait has no limit.
        const int timeout = pending ? Milliseconds(next_allowed - Clock::now()) : -1;
        const int n = ::poll(p, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (p[0].revents) return;
        // Comes before the n <= 0 test, since a timeout (n == 0) is what usually releases the
        // held-back change.
        if (pending && Clock::now() >= next_allowed) changed();
        if (n <= 0 || !p[1].revents) continue;
        std::optional<std::string> payload;
        try {
          payload = ReadFrame(loader->socket());
        } catch (const AutomationError&) {
        }
        std::optional<ChangeEvent> event;
        if (payload) {
          try {
            event = DecodeChangeEvent(*payload);
          } catch (const AutomationError&) {
          }
        }
        // A closed socket, a failed read and a frame that cannot be decoded all end up here and
        // cost the loader its place.
        if (!event) {
          tell({ChangeEvent::Kind::kLost, "the watching process ended (" + loader->HowItEnded() + ")"});
          // A change still pending is kept for the next loader's loop, unless kRegained clears it
          // first.
          lost = true;
          break;
        }
        if (event->kind == ChangeEvent::Kind::kChanged) {
          changed();
        } else if (event->kind == ChangeEvent::Kind::kWatching) {
          if (regain) tell({ChangeEvent::Kind::kRegained, {}});
          regain = false;
          tell(*event);
        } else {
          tell(*event);
        }
      }
      // One that ran a while starts again at once; one that keeps ending
      // at its start is started ever more slowly.
      if (Clock::now() - began > std::chrono::seconds(1)) restart.Reset();
    }
    loader.reset();
    // The back-off waits on stop_, so the destructor need not sit it out.
    if (Stopped(restart.Next())) return;
  }
}

}  // namespace tarnwick::loader
