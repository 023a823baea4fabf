#include "platform/bus/direct_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/base/descriptor_budget.h"
#include "platform/base/system_error.h"
#include "platform/bus/errors.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = source::kBus;
constexpr const char* kSocketName = "/bus";
constexpr const char* kLockName = "/lock";
constexpr std::string_view kFolderPrefix = "tarnwick-";
constexpr std::size_t kFolderSuffixLength = 6;  // mkdtemp's XXXXXX
constexpr std::time_t kEmptyFolderGrace = 60;   // seconds
// Connections taken from the socket in one turn of the loop: 255 arriving
// at once, taken 32 a turn, held another client's call up to 6-8 ms (13-17
// on two CPUs); 4 a turn, 1.2-1.6 ms (4-8).
constexpr int kAcceptsPerTurn = 4;

// A failed system call: no descriptor left or no memory say so.
AutomationError SystemError(const std::string& what) { return tarnwick::SystemError(kSource, what, errno); }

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
  // Locked before the socket exists: a sweeping server that finds the
  // folder sees it held from here on.
  const std::string lock_path = l->folder_ + kLockName;
  l->lock_ = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!l->lock_) throw SystemError("creating the direct socket lock");
  if (::flock(l->lock_.get(), LOCK_EX | LOCK_NB) < 0) throw SystemError("locking the direct socket folder");
  l->socket_path_ = l->folder_ + kSocketName;
  const sockaddr_un sa = AddressOf(l->socket_path_);
  l->socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l->socket_) throw SystemError("socket");
  if (::bind(l->socket_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
    throw SystemError("bind of the direct socket");
  if (::chmod(l->socket_path_.c_str(), 0600) < 0) throw SystemError("chmod of the direct socket");
  if (::listen(l->socket_.get(), 64) < 0) throw SystemError("listen on the direct socket");
  l->Watch();
  return l;
}

std::unique_ptr<DirectListener> DirectListener::Adopt(EventLoop& loop, PeerHandler on_peer, UserSocketClaim claim) {
  std::unique_ptr<DirectListener> l(new DirectListener(loop, std::move(on_peer)));
  l->socket_ = claim.TakeSocket();
  l->claim_.emplace(std::move(claim));
  l->Watch();
  return l;
}

std::size_t DirectListener::StopTaking() {
  if (claim_) claim_->Release();
  const std::size_t before = handed_on_;
  // Until accept says none is left (2,048 at most).
  for (int round = 0; round < 2048 / kAcceptsPerTurn && socket_ && !back_off_timer_; ++round) {
    const std::size_t seen = handed_on_ + refused_;
    AcceptAll();
    if (handed_on_ + refused_ == seen) break;
  }
  return handed_on_ - before;
}

void DirectListener::Watch() {
  loop_.WatchFd(socket_.get(), EventLoop::kReadable, [this](int) { AcceptAll(); });
}

void DirectListener::BackOff() {
  constexpr std::chrono::milliseconds kFirst{50}, kLongest{2000};
  back_off_ = back_off_.count() == 0 ? kFirst : std::min(back_off_ * 2, kLongest);
  loop_.UnwatchFd(socket_.get());
  back_off_timer_ = loop_.AddTimer(back_off_, [this] {
    back_off_timer_ = 0;
    Watch();
  });
}

DirectListener::~DirectListener() {
  if (back_off_timer_) loop_.CancelTimer(back_off_timer_);
  if (socket_ && !back_off_timer_) loop_.UnwatchFd(socket_.get());
  socket_.reset();
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!folder_.empty()) {
    ::unlink((folder_ + kLockName).c_str());
    ::rmdir(folder_.c_str());
  }
  lock_.reset();
}

void DirectListener::AcceptAll() {
  // Bounded per turn, so a flood of connects cannot starve the loop: each
  // peer handed on costs the server a client's setup (its thread among it),
  // and the loop's other work waits for the whole batch.
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    UniqueFd fd(WithinDescriptorBudget(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) BackOff();
      return;  // otherwise EAGAIN, or a peer that gave up: nothing to do
    }
    back_off_ = std::chrono::milliseconds(0);
    if (PeerUid(fd.get()) != ::geteuid()) {
      ++refused_;
      continue;  // closed here: another user never gets a byte
    }
    ++handed_on_;
    on_peer_(std::move(fd));
  }
}

namespace {

bool IsListenerFolderName(std::string_view name) {
  return name.size() == kFolderPrefix.size() + kFolderSuffixLength && name.substr(0, kFolderPrefix.size()) == kFolderPrefix;
}

// Whether anything listens on the socket `path` (a refused connection says
// nobody does; any other outcome is taken as a live listener).
bool SomeoneListens(const std::string& path) {
  sockaddr_un sa{};
  try {
    sa = AddressOf(path);
  } catch (const AutomationError&) {
    return true;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return true;
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r < 0 && errno == EINTR);
  return !(r < 0 && (errno == ECONNREFUSED || errno == ENOENT));
}

// Whether the listener folder open as `dir` (named `path`) is held by no
// live process. A lock we take here is kept in `lock` until the folder is
// gone, so that nothing can take the folder over meanwhile.
bool Abandoned(int dir, const std::string& path, const struct stat& st, UniqueFd& lock) {
  lock = UniqueFd(::openat(dir, kLockName + 1, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (lock) return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
  if (errno != ENOENT) return false;
  // No lock file: a listener of an older build, or one being made.
  struct stat sock {};
  if (::fstatat(dir, kSocketName + 1, &sock, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISSOCK(sock.st_mode) && !SomeoneListens(path + kSocketName);
  return std::time(nullptr) - st.st_mtime > kEmptyFolderGrace;
}

}  // namespace

std::size_t RemoveStaleDirectFolders(const std::string& base) {
  std::size_t removed = 0;
  const UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return 0;
  const int listing_fd = ::dup(base_fd.get());
  if (listing_fd < 0) return 0;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(listing))
    if (IsListenerFolderName(e->d_name)) candidates.emplace_back(e->d_name);
  ::closedir(listing);

  for (const std::string& name : candidates) {
    const UniqueFd dir(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    struct stat st {};
    if (::fstat(dir.get(), &st) < 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) continue;
    UniqueFd lock;
    if (!Abandoned(dir.get(), base + "/" + name, st, lock)) continue;
    ::unlinkat(dir.get(), kSocketName + 1, 0);
    ::unlinkat(dir.get(), kLockName + 1, 0);
    // Fails, and keeps the folder, when anything else is in it.
    if (::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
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
