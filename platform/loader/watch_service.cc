/*
 * Serves one watch over one descriptor: a single request frame in, then event frames out until
 * poll reports anything on the server's end. The source is checked once before kWatching is sent,
 * so what it finds at the start goes out ahead of that event. Each later pass polls the socket,
 * and the source's descriptor if it has one, then checks the source again.
 */
#include "platform/loader/watch_service.h"

#include <poll.h>

#include <exception>

#include "platform/loader/loader_wire.h"

namespace tarnwick::loader {
namespace {

void Send(int fd, const ChangeEvent& event) { WriteFrame(fd, Encode(event)); }

}  // namespace

int ServeWatch(int fd, const ChangeSources& sources, const ProviderRegistry& providers) {
  try {
    std::optional<std::string> payload = ReadFrame(fd);
    if (!payload) return 0;
    const WatchRequest request = DecodeWatchRequest(*payload);
    std::unique_ptr<ChangeSource> source;
    try {
      source = sources.Open(request.connection_string,
                            WatchSpec{request.channel, std::chrono::milliseconds(std::max<std::uint32_t>(request.interval_ms, 10))},
                            providers);
    } catch (const std::exception& e) {
      Send(fd, {ChangeEvent::Kind::kLost, e.what()});
      return 1;
    }
    // The first look sets the token that later ones compare with.
    for (const ChangeEvent& e : source->Check(false)) Send(fd, e);
    Send(fd, {ChangeEvent::Kind::kWatching, {}});
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {source->fd(), POLLIN, 0}};
      const int wait_ms = static_cast<int>(std::min<std::int64_t>(source->wait().count(), 60'000));
      const int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 1;
      // The server sends nothing more: readable means it has gone.
      if (p[0].revents) return 0;
      // A timeout gets here too, with false, so a source without a descriptor is still checked
      // once per wait.
      for (const ChangeEvent& e : source->Check(n > 0 && (p[1].revents & POLLIN))) Send(fd, e);
    }
  } catch (const AutomationError&) {
    return 1;  // the server went away mid-frame
  }
}

}  // namespace tarnwick::loader
