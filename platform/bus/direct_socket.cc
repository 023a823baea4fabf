#include "platform/bus/direct_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/bus/errors.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = "Tarnwick.Bus";
constexpr const char* kSocketName = "/bus";

AutomationError SystemError(const std::string& what) {
  return AutomationError(hresult::kFail, kSource, what + ": " + std::strerror(errno));
}

// True when `dir` is a folder of this user that nobody else can write to.
bool PrivateFolderOfUser(const char* dir) {
  struct stat st {};
  if (!dir || dir[0] != '/' || ::lstat(dir, &st) < 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path))
    throw AutomationError(hresult::kInvalidArg, kSource, "The socket path is too long.");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

}  // namespace

uid_t PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred)
    return static_cast<uid_t>(-1);
  return cred.uid;
}

std::string DirectSocketBase() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only a folder that belongs to this user and that others cannot write
  // to: otherwise someone else could replace our folder under it.
  if (PrivateFolderOfUser(runtime)) return runtime;
  return "/tmp";
}

std::unique_ptr<DirectListener> DirectListener::Start(EventLoop& loop, PeerHandler on_peer) {
  std::unique_ptr<DirectListener> l(new DirectListener(loop, std::move(on_peer)));
  std::string templ = DirectSocketBase() + "/tarnwick-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw SystemError("creating the direct socket folder");
  l->folder_ = buf.data();  // from here on the destructor removes it
  // mkdtemp makes it 0700 already; say so explicitly, whatever the umask.
  if (::chmod(l->folder_.c_str(), 0700) < 0) throw SystemError("chmod of the direct socket folder");
  l->socket_path_ = l->folder_ + kSocketName;
  const sockaddr_un sa = AddressOf(l->socket_path_);
  l->socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l->socket_) throw SystemError("socket");
  if (::bind(l->socket_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
    throw SystemError("bind of the direct socket");
  if (::chmod(l->socket_path_.c_str(), 0600) < 0) throw SystemError("chmod of the direct socket");
  if (::listen(l->socket_.get(), 64) < 0) throw SystemError("listen on the direct socket");
  DirectListener* self = l.get();
  loop.WatchFd(l->socket_.get(), EventLoop::kReadable, [self](int) { self->AcceptAll(); });
  return l;
}

DirectListener::~DirectListener() {
  if (socket_) loop_.UnwatchFd(socket_.get());
  socket_.reset();
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

void DirectListener::AcceptAll() {
  // Bounded per turn, so a flood of connects cannot starve the loop.
  for (int i = 0; i < 32; ++i) {
    UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;  // EAGAIN, or a peer that gave up: nothing to do
    if (PeerUid(fd.get()) != ::geteuid()) {
      ++refused_;
      continue;  // closed here: another user never gets a byte
    }
    on_peer_(std::move(fd));
  }
}

UniqueFd ConnectDirect(const std::string& address) {
  constexpr std::string_view prefix = "unix:path=";
  const std::string_view a = address;
  if (a.substr(0, prefix.size()) != prefix || a.size() == prefix.size() || a[prefix.size()] != '/' ||
      a.find_first_of(",;", prefix.size()) != std::string_view::npos)
    throw AutomationError(hresult::kInvalidArg, kSource, "Not a direct address of this server.");
  const sockaddr_un sa = AddressOf(std::string(a.substr(prefix.size())));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw SystemError("socket");
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw AutomationError(hresult::kServerUnavailable, kSource,
                                   std::string("Connecting to the server: ") + std::strerror(errno));
  if (PeerUid(fd.get()) != ::geteuid())
    throw AutomationError(hresult::kAccessDenied, kSource, "The server runs under another user.");
  return fd;
}

}  // namespace tarnwick::bus
