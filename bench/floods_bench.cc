// tarnwick-bench-floods: what each kind of hostile or careless client does
// to one real server and to the clients beside it, one flood after another
// in one run (a private bus, the server started by hand so that its stderr
// is kept):
//   - pipelined 900 KiB Refresh calls to an apartment busy with an endless query;
//   - a direct client that never reads its Introspect answers;
//   - six bus clients that never read their ComboList answers;
//   - 255 idle direct connections, each with one ServerInfo call;
//   - twenty direct clients that send half of a 100 MiB message, and twenty
//     that send half of a message within the call limit, and stop;
//   - one bus client's 8 MiB calls, one after another.
// Throughout each flood another client calls ComboList in a loop (a real
// call each time) and the server's resident memory is sampled every 5 ms;
// during it a new bus client and a new direct client each create an object
// and load a list. Last, SIGTERM with a client whose sinks never answer.
// Prints one table: memory before / at most / after, the other client's
// ComboList (median, 99th percentile, slowest), whether the new clients
// were served, and what the flood itself got.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/descriptor_budget.h"
#include "raw_client.h"
#include "silent_client.h"
#include "tests/support/private_bus.h"
#include "tests/support/processes.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bus::Message RefreshCall(RawClient& client, const std::string& path, std::size_t text_bytes) {
  bus::Message m = client.Method(path, "Refresh");
  const std::string text(text_bytes, 'x');
  bus::Check(sd_bus_message_append(m.get(), "s", text.c_str()), "building a call");
  return m;
}

// Another client's ComboList in a loop on a thread of its own, one on the
// bus and one on a direct connection, and the server's resident memory
// sampled on another.
class Watch {
 public:
  Watch(const std::string& address, const std::string& cs, pid_t server) : server_(server) {
    peak_ = ResidentKiB(server_);
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), ResidentKiB(server_));
        std::this_thread::sleep_for(5ms);
      }
    });
    for (Caller& c : callers_) {
      const bool direct = &c == &callers_[1];
      c.thread = std::thread([this, &c, address, cs, direct] {
        try {
          RawClient other(address, direct);
          const std::string path = other.CreateWithList(cs);
          other.ComboList(path);
          c.ready = true;
          while (!stop_.load() && c.took.size() < 200000) {
            const auto t0 = Clock::now();
            const bus::Message reply = other.ComboList(path);
            c.took.push_back(Clock::now() - t0);
            if (!reply || ErrorIn(reply)) ++c.failed;
          }
        } catch (const AutomationError& e) {
          c.error = e.description();
          c.ready = true;
        }
      });
    }
    for (int i = 0; i < 1000 && !(callers_[0].ready.load() && callers_[1].ready.load()); ++i)
      std::this_thread::sleep_for(5ms);
  }
  ~Watch() { Stop(); }
  void Stop() {
    stop_ = true;
    for (Caller& c : callers_)
      if (c.thread.joinable()) c.thread.join();
    if (sampler_.joinable()) sampler_.join();
  }
  long peak() const { return peak_.load(); }
  // Median / 99th percentile / slowest, for the bus caller (0) or the direct one (1).
  std::string Latency(int which) {
    Stop();
    Caller& c = callers_[which];
    if (c.took.empty()) return "none served" + (c.error.empty() ? "" : ": " + c.error);
    std::sort(c.took.begin(), c.took.end());
    char out[160];
    std::snprintf(out, sizeof out, "%.2f / %.2f / %.2f ms (%zu%s)", Ms(c.took[c.took.size() / 2]),
                  Ms(c.took[c.took.size() * 99 / 100]), Ms(c.took.back()), c.took.size(),
                  c.failed ? (", " + std::to_string(c.failed) + " failed").c_str() : "");
    return out;
  }

 private:
  struct Caller {
    std::atomic<bool> ready{false};
    std::vector<Clock::duration> took;
    int failed = 0;
    std::string error;
    std::thread thread;
  };
  pid_t server_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  Caller callers_[2];
  std::thread sampler_;
};

// A new client creates an object and loads a list: how long it took, or why not.
std::string NewClientServed(const std::string& address, const std::string& cs, bool direct) {
  const auto t0 = Clock::now();
  try {
    RawClient fresh(address, direct);
    const std::string path = fresh.CreateWithList(cs);
    if (const auto error = ErrorIn(fresh.ComboList(path))) return "refused";
    fresh.Call(fresh.Method(path, "Release", protocol::kUnknownInterface));
  } catch (const AutomationError&) {
    return "refused";
  }
  char out[32];
  std::snprintf(out, sizeof out, "%.1f ms", Ms(Clock::now() - t0));
  return out;
}

bus::UniqueFd HandshakenDirectSocket(const std::string& address) {
  bus::UniqueFd fd = bus::ConnectDirect(address);
  std::string auth(1, '\0');
  auth += "AUTH EXTERNAL ";
  for (const char c : std::to_string(::getuid())) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    auth += two;
  }
  auth += "\r\n";
  ::send(fd.get(), auth.data(), auth.size(), MSG_NOSIGNAL);
  std::string answer;
  char c = 0;
  for (int i = 0; i < 256 && answer.find("\r\n") == std::string::npos && ::read(fd.get(), &c, 1) == 1; ++i) answer += c;
  ::send(fd.get(), "BEGIN\r\n", 7, MSG_NOSIGNAL);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

std::string HeaderAnnouncing(std::uint64_t total) {
  std::string h(16, '\0');
  h[0] = 'l';
  h[1] = 1;
  h[3] = 1;
  const std::uint32_t body = static_cast<std::uint32_t>(total - 16), serial = 1;
  std::memcpy(&h[4], &body, 4);
  std::memcpy(&h[8], &serial, 4);
  return h;
}

struct Row {
  std::string flood;
  long before = 0, peak = 0, after = 0;
  std::string bus_latency, direct_latency, new_bus, new_direct, outcome;
  long server_ms = 0, daemon_ms = 0;  // CPU time during the flood
};

class Floods {
 public:
  explicit Floods(std::string only) : only_(std::move(only)) {
    CreateLookupDatabase(bus_.dir() + "/lookup.db");
    cs_ = "Data Source=" + bus_.dir() + "/lookup.db";
    StartServer();
  }

  // Runs `flood` (it sets the adversary up and returns while it still
  // holds whatever it holds; `leave` ends it) with the watch around it.
  void Run(const std::string& name, const std::function<std::string()>& flood, const std::function<void()>& leave) {
    if (name.find(only_) == std::string::npos) return;
    Row row;
    row.flood = name;
    std::this_thread::sleep_for(300ms);
    row.before = ResidentKiB(server_->pid());
    std::optional<Watch> watch(std::in_place, bus_.address(), cs_, server_->pid());
    const long server_cpu = CpuTicks(server_->pid()), daemon_cpu = CpuTicks(bus_.pid());
    row.outcome = flood();
    const long tick_ms = 1000 / ::sysconf(_SC_CLK_TCK);
    row.server_ms = (CpuTicks(server_->pid()) - server_cpu) * tick_ms;
    row.daemon_ms = (CpuTicks(bus_.pid()) - daemon_cpu) * tick_ms;
    row.new_bus = NewClientServed(bus_.address(), cs_, false);
    row.new_direct = NewClientServed(bus_.address(), cs_, true);
    row.bus_latency = watch->Latency(0);
    row.direct_latency = watch->Latency(1);
    row.peak = watch->peak();
    watch.reset();
    leave();
    std::this_thread::sleep_for(1s);
    row.after = ResidentKiB(server_->pid());
    rows_.push_back(row);
    std::fprintf(stderr, "%s: done\n", name.c_str());
  }

  void All() {
    // A keeper object holds the server up between floods.
    RawClient keeper(bus_.address());
    keeper.CreateWithList(cs_);

    std::optional<RawClient> busy;
    std::vector<bus::PendingCall> calls;
    Run(
        "200 pipelined Refresh calls of 900 KiB to a busy apartment",
        [&] {
          busy.emplace(bus_.address());
          const std::string path = busy->CreateWithList(cs_, kEndlessTable, "a", "b");
          busy->SendComboListUnread(path, kEndlessTable);
          for (int i = 0; i < 200; ++i) {
            calls.push_back(busy->connection().CallAsync(RefreshCall(*busy, path, 900 * 1024), 2min));
            busy->loop().RunOnce(0ms);
            sd_bus_flush(busy->connection().get());
          }
          busy->loop().RunUntil([&] { return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.done(); }) >= 182; }, 20s);
          const long refused = std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.done(); });
          return std::to_string(refused) + " refused at once, " + std::to_string(200 - refused) + " held";
        },
        [&] {
          calls.clear();
          busy.reset();
        });

    std::optional<RawClient> deaf;
    Run(
        "a direct client that never reads its Introspect answers",
        [&] {
          deaf.emplace(bus_.address(), true);
          sd_bus* conn = deaf->connection().get();
          int sent = 0;
          bool closed = false;
          for (; sent < 40000 && !closed; ++sent) {
            bus::Message m = deaf->Factory("Introspect", "org.freedesktop.DBus.Introspectable");
            std::uint64_t cookie = 0;
            if (sd_bus_send(conn, m.get(), &cookie) < 0) break;
            if (sent % 500 == 499) {
              if (sd_bus_flush(conn) < 0) break;
              pollfd p{sd_bus_get_fd(conn), POLLRDHUP, 0};
              closed = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
            }
          }
          pollfd p{sd_bus_get_fd(conn), POLLRDHUP, 0};
          closed = closed || (::poll(&p, 1, 5000) == 1 && (p.revents & (POLLHUP | POLLRDHUP)));
          return std::to_string(sent) + " calls; " + (closed ? "disconnected" : "still connected");
        },
        [&] { deaf.reset(); });

    std::vector<std::unique_ptr<RawClient>> greedy;
    Run(
        "six bus clients that never read 200 ComboList answers each",
        [&] {
          for (int c = 0; c < 6; ++c) {
            greedy.push_back(std::make_unique<RawClient>(bus_.address()));
            const std::string path = greedy.back()->CreateWithList(cs_);
            for (int i = 0; i < 200; ++i) greedy.back()->SendComboListUnread(path);
          }
          std::this_thread::sleep_for(500ms);
          return std::string("1,200 calls unread");
        },
        [&] { greedy.clear(); });

    // One after another (each handshake and call done before the next
    // connects), then all at once (every socket connected and its call sent
    // before any answer is read).
    for (const bool at_once : {false, true}) {
      EventLoop idle_loop;
      std::vector<std::unique_ptr<bus::BusConnection>> idle;
      Run(
          at_once ? "255 direct connections at once, one ServerInfo call each"
                  : "255 idle direct connections, one ServerInfo call each",
          [&, at_once] {
            const std::string address = DirectAddress(keeper);
            int served = 0, refused = 0;
            std::vector<bus::PendingCall> infos;
            for (int i = 0; i < 255; ++i) {
              try {
                idle.push_back(bus::BusConnection::OpenPeer(idle_loop, bus::ConnectDirect(address)));
                bus::Message info = bus::NewMethodCall(idle.back()->get(), nullptr, protocol::kFactoryPath,
                                                       protocol::kFactoryInterface, "ServerInfo");
                if (at_once) infos.push_back(idle.back()->CallAsync(info, 10s));
                else if (!ErrorIn(idle.back()->CallAndWait(info, 5s))) ++served;
              } catch (const AutomationError&) {
                ++refused;
              }
            }
            idle_loop.RunUntil([&] { return std::all_of(infos.begin(), infos.end(), [](auto& c) { return c.done(); }); },
                               15s);
            for (const bus::PendingCall& c : infos) (c.done() && !ErrorIn(c.reply()) ? served : refused)++;
            return std::to_string(served) + " served" + (refused ? ", " + std::to_string(refused) + " closed" : "");
          },
          [&] {
            idle.clear();
            idle_loop.RunOnce(0ms);
          });
    }

    for (const auto& [name, announced] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"20 direct clients, each half of a 100 MiB message", 100ull << 20},
             {"20 direct clients, each half of a 1 MiB message", (1ull << 20) - 1024}}) {
      std::vector<bus::UniqueFd> halves;
      Run(
          name,
          [&, announced = announced] {
            const std::string address = DirectAddress(keeper);
            std::vector<std::size_t> sent(20, 0);
            const std::size_t half = announced / 2;
            std::string chunk(64 * 1024, '\0');
            for (int i = 0; i < 20; ++i) halves.push_back(HandshakenDirectSocket(address));
            const auto until = Clock::now() + 20s;
            for (bool more = true; more && Clock::now() < until;) {
              more = false;
              for (int i = 0; i < 20; ++i) {
                if (!halves[i] || sent[i] >= half) continue;
                std::string piece = sent[i] == 0 ? HeaderAnnouncing(announced) + chunk.substr(16) : chunk;
                piece.resize(std::min(piece.size(), half - sent[i]));
                const ssize_t k = ::send(halves[i].get(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (k > 0) sent[i] += static_cast<std::size_t>(k);
                if (k < 0 && errno != EAGAIN) halves[i].reset();
                more = true;
              }
              if (more) std::this_thread::sleep_for(100us);
            }
            std::this_thread::sleep_for(500ms);  // held half-sent while the watch goes on
            std::size_t total = 0;
            for (std::size_t s : sent) total += s;
            return std::to_string(total >> 20) + " MiB sent in all";
          },
          [&] { halves.clear(); });
    }

    std::optional<RawClient> large;
    Run(
        "one bus client's 40 Refresh calls of 8 MiB, one after another",
        [&] {
          large.emplace(bus_.address());
          const std::string path = large->CreateWithList(cs_);
          int refused = 0;
          for (int i = 0; i < 40; ++i)
            if (ErrorIn(large->connection().CallAndWait(RefreshCall(*large, path, 8u << 20), 20s))) ++refused;
          return std::to_string(refused) + " refused";
        },
        [&] { large.reset(); });

    // SIGTERM with a direct client whose sinks never answer: 40 objects,
    // each load waiting on it.
    if (std::string("SIGTERM").find(only_) == std::string::npos) return;
    SilentClient silent(bus_.address(), true);
    for (int i = 0; i < 40; ++i) silent.CreateWithList(cs_);
    std::this_thread::sleep_for(1500ms);  // the load timers fire; each pass waits on the sink
    const auto t0 = Clock::now();
    ::kill(server_->pid(), SIGTERM);
    const auto status = server_->Wait(60s);
    sigterm_ = Ms(Clock::now() - t0);
    sigterm_status_ = status ? *status : -1;
  }

  void Print() const {
    std::printf("| flood | server RSS before / at most / after (MiB) | another bus client's ComboList: median / p99 / "
                "max (calls) | another direct client's | new bus client served | new direct client served | CPU: server / "
                "bus daemon | the flood got |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows_)
      std::printf("| %s | %.1f / %.1f / %.1f | %s | %s | %s | %s | %ld / %ld ms | %s |\n", r.flood.c_str(),
                  r.before / 1024.0, r.peak / 1024.0, r.after / 1024.0, r.bus_latency.c_str(),
                  r.direct_latency.c_str(), r.new_bus.c_str(), r.new_direct.c_str(), r.server_ms, r.daemon_ms,
                  r.outcome.c_str());
    if (sigterm_ > 0)
      std::printf("\nSIGTERM with 40 objects whose sinks never answer: exited in %.0f ms, status %d\n", sigterm_,
                sigterm_status_);
  }

 private:
  void StartServer() {
    server_.emplace(bus_.address(), bus_.dir() + "/server.err",
                    ServerProcessOptions{.address_space_bytes = 0, .descriptor_limit = 0, .environment = {}});
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
  }
  static std::string DirectAddress(RawClient& client) {
    bus::Message reply = client.Call(client.Factory("DirectAddress"));
    const char* raw = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "s", &raw), "reading the direct address");
    return raw;
  }

  std::string only_;  // runs only the floods whose name holds it
  PrivateBus bus_{PrivateBusOptions{.activate_server = false, .descriptor_limit = 0}};
  std::string cs_;
  std::optional<ServerProcess> server_;
  std::vector<Row> rows_;
  double sigterm_ = 0;
  int sigterm_status_ = 0;
};

}  // namespace
}  // namespace tarnwick::testing

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: tarnwick-bench-floods [PART-OF-A-FLOOD'S-NAME | SIGTERM]\n");
    return 2;
  }
  // The floods' own connections live in this process beside the clients
  // that measure: growing its descriptor table while they call would stall
  // them here, a pause no separate client would see.
  tarnwick::GrowDescriptorTable(4096);
  try {
    tarnwick::testing::Floods floods(argc == 2 ? argv[1] : "");
    floods.All();
    floods.Print();
  } catch (const tarnwick::AutomationError& e) {
    std::fprintf(stderr, "tarnwick-bench-floods: %s\n", e.description().c_str());
    return 1;
  }
  return 0;
}
