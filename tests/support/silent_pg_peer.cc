/*
 * Plays the server side of the PostgreSQL wire protocol on one background thread, just far enough
 * to log a client in and answer a set number of queries. The constructor binds the socket and
 * starts the thread, which accepts connections and takes them one at a time through the scripted
 * exchange, then keeps them open unread. An eventfd polled beside each socket lets the destructor
 * end any wait.
 */
#include "tests/support/silent_pg_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tarnwick::testing {
namespace {

// Most significant byte first, as the protocol wants: 4242 (0x1092) becomes 00 00 10 92.
void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  // The cast stops a byte of 0x80 or more from being sign-extended over the higher bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::string Message(char type, std::string_view body) {
  std::string out(1, type);
  // The length counts its own four bytes but not the type byte, so a one-byte body is sent with
  // length 5.
  PutU32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.append(body);
  return out;
}

}  // namespace

SilentPgPeer::SilentPgPeer(std::string dir, int port, int answered)
    : dir_(std::move(dir)), port_(port), answered_(answered) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_ + "/.s.PGSQL." + std::to_string(port_);
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0)
    throw std::runtime_error("cannot listen on " + path);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since the thread reads both descriptors at once.
  thread_ = std::thread([this] { Serve(); });
}

SilentPgPeer::~SilentPgPeer() {
  // Nothing reads the eventfd, so this one write keeps it readable for every later poll. The
  // descriptors are closed only after the join, when the thread has stopped using them.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  ::close(stop_);
}

std::string SilentPgPeer::ConnectionString() const {
  return "Provider=PostgreSQL;Host=" + dir_ + ";Port=" + std::to_string(port_) + ";Database=silent;User ID=silent";
}

void SilentPgPeer::Serve() {
  std::vector<int> held;  // silenced connections, kept open until the end
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Runs on this thread, so a further client waits in the listen backlog until this one is
    // silenced or gone.
    ServeOne(fd);
    held.push_back(fd);
  }
  for (const int fd : held) ::close(fd);
}

void SilentPgPeer::ServeOne(int fd) {
  // Reads exactly n bytes unless the object goes or the client leaves.
  const auto read_exactly = [&](char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return false;
      const ssize_t got = ::read(fd, data + done, n - done);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  const auto send_all = [&](const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  };
  // The start-up message: a length, then the protocol and parameters.
  char length[4];
  if (!read_exactly(length, 4)) return;
  std::string startup(GetU32(length) - 4, '\0');
  if (!read_exactly(startup.data(), startup.size())) return;
  std::string body;
  PutU32(body, 0);  // AuthenticationOk
  std::string reply = Message('R', body);
  using namespace std::string_view_literals;
  reply += Message('S', "server_version\0" "13.0\0"sv);
  reply += Message('S', "client_encoding\0" "UTF8\0"sv);
  reply += Message('S', "integer_datetimes\0" "on\0"sv);
  body.clear();
  PutU32(body, 4242);
  PutU32(body, 1);
  reply += Message('K', body);
  reply += Message('Z', "I");
  if (!send_all(reply)) return;

  // Only 'Q' messages count towards the limit; others are read whole, to stay in step with the
  // stream, and dropped unanswered.
  for (int answered = 0; answered < answered_;) {
    char header[5];
    if (!read_exactly(header, 5)) return;
    std::string message(GetU32(header + 1) - 4, '\0');
    if (!read_exactly(message.data(), message.size())) return;
    if (header[0] != 'Q') continue;
    ++answered;
    // One CommandComplete per statement of the simple query.
    std::string answer;
    std::size_t statements = 1;
    for (const char c : std::string_view(message).substr(0, message.find('\0')))
      if (c == ';') ++statements;
    // The first word picks the tag for the whole query: "BEGIN;SET a=1" gets two BEGIN
    // completions, then status T (in a transaction) instead of I (idle).
    const std::string tag = message.starts_with("BEGIN") ? "BEGIN" : "SET";
    for (std::size_t i = 0; i < statements; ++i) answer += Message('C', tag + std::string(1, '\0'));
    answer += Message('Z', tag == "BEGIN" ? "T" : "I");
    if (!send_all(answer)) return;
  }
  // Reached only once the full number of answers is sent; a client that leaves earlier is not
  // counted.
  silenced_.fetch_add(1);
}

}  // namespace tarnwick::testing
