#include "platform/bus/user_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/automation_error.h"
#include "platform/base/system_error.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = "Tarnwick.Bus";

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw AutomationError(hresult::kAccessDenied, kSource,
                        "Refusing " + path + ": " + why + " (it must be a folder of this user with mode 0700).");
}

// The checks every folder on the way must pass: lstat, so that a symbolic
// link planted in its place is refused rather than followed.
void CheckPrivateFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) Refuse(path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) Refuse(path, "not a folder");
  if (st.st_uid != ::geteuid()) Refuse(path, "owned by user id " + std::to_string(st.st_uid));
  if ((st.st_mode & 077) != 0) Refuse(path, "other users may enter it");
}

void CheckSocketIfAny(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return;
    Refuse(path, std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) Refuse(path, "not a socket");
  if (st.st_uid != ::geteuid()) Refuse(path, "owned by user id " + std::to_string(st.st_uid));
  if ((st.st_mode & 077) != 0) Refuse(path, "other users may connect to it");
}

}  // namespace

UserSocketPlace UserSocketPlaceOf() {
  UserSocketPlace p;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0]) {
    p.folder = std::string(runtime) + "/tarnwick";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    p.folder = base + "/tarnwick." + std::to_string(::geteuid());
  }
  p.socket = p.folder + "/socket";
  p.lock = p.folder + "/lock";
  p.log = p.folder + "/server.log";
  return p;
}

UserSocketPlace PrepareUserSocketFolder() {
  UserSocketPlace p = UserSocketPlaceOf();
  // $XDG_RUNTIME_DIR is the user's own by definition; one that is not is
  // refused rather than used (someone else could swap our folder in it).
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0]) {
    if (runtime[0] != '/') Refuse(runtime, "XDG_RUNTIME_DIR is not an absolute path");
    CheckPrivateFolder(runtime);
  }
  if (::mkdir(p.folder.c_str(), 0700) < 0 && errno != EEXIST)
    throw tarnwick::SystemError(kSource, "creating " + p.folder, errno);
  CheckPrivateFolder(p.folder);
  CheckSocketIfAny(p.socket);
  return p;
}

std::optional<UserSocketClaim> UserSocketClaim::Take(const UserSocketPlace& place) {
  UserSocketClaim c;
  c.place_ = place;
  UniqueFd lock(::open(place.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) throw tarnwick::SystemError(kSource, "opening " + place.lock, errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw tarnwick::SystemError(kSource, "locking " + place.lock, errno);
  }
  // Only a held lock makes the claim, whose end removes the socket's name.
  c.lock_ = std::move(lock);
  // Checked again under the lock: the folder may have changed meanwhile.
  CheckPrivateFolder(place.folder);
  CheckSocketIfAny(place.socket);
  // Holding the lock, a socket left here is a dead server's: only the
  // lock's holder binds, and a server gives up the name before the lock.
  if (::unlink(place.socket.c_str()) < 0 && errno != ENOENT)
    throw tarnwick::SystemError(kSource, "removing the old " + place.socket, errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (place.socket.size() >= sizeof sa.sun_path)
    throw AutomationError(hresult::kInvalidArg, kSource, "The socket path is too long: " + place.socket);
  std::memcpy(sa.sun_path, place.socket.c_str(), place.socket.size() + 1);
  c.socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!c.socket_) throw tarnwick::SystemError(kSource, "socket", errno);
  // Made private from its first moment (the folder is 0700 already): a
  // client checking the socket meanwhile must never see it open to others.
  // umask is the process's: Take runs before any thread starts.
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(c.socket_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  const int bind_error = errno;
  ::umask(mask);
  if (bound < 0) throw tarnwick::SystemError(kSource, "binding " + place.socket, bind_error);
  return c;
}

void UserSocketClaim::Listen() {
  if (::listen(socket_.get(), 64) < 0) throw tarnwick::SystemError(kSource, "listening on " + place_.socket, errno);
}

UniqueFd UserSocketClaim::TakeSocket() { return std::move(socket_); }

void UserSocketClaim::Release() {
  if (!lock_) return;
  ::unlink(place_.socket.c_str());
  lock_.reset();
}

UserSocketClaim::~UserSocketClaim() { Release(); }

}  // namespace tarnwick::bus
