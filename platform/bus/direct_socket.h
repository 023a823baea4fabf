// Direct (peer-to-peer) connections: the private Unix socket a server
// listens on and the client side that connects to it.
//
// Server side, DirectListener: makes a private folder (mode 0700, created
// with mkdtemp) under $XDG_RUNTIME_DIR, or under /tmp when that is unset
// or not a private folder of this user, and listens on a socket in it.
// Each accepted peer must run under the server's own user id (SO_PEERCRED),
// otherwise it is closed at once; the folder is only the first barrier.
// Accepted descriptors are handed to `on_peer` (owned by the callee). When
// accept fails for want of descriptors (EMFILE, ENFILE) or memory, the
// listener stops accepting for 50 ms, doubling up to 2 s while it goes on
// failing, instead of spinning on a socket that stays ready.
// Destroying the listener closes the socket and removes the socket file and
// the folder. The folder also holds a lock file on which the listener keeps
// an exclusive flock for its whole life: the kernel drops it when the
// process dies, however it dies, so a folder whose lock can be taken belongs
// to nobody (RemoveStaleDirectFolders).
//
// Client side, ConnectDirect: accepts only an address of the form
// "unix:path=/absolute/path" (nothing else is parsed or followed), connects
// and checks that the process on the other side runs under the caller's
// user id before any byte is exchanged.
//
// Ownership: the listener owns its socket, its fd watch on the loop and
// the folder; the loop must outlive it. Threading: the loop's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bus/handles.h"
#include "platform/bus/user_socket.h"
#include "platform/loop/event_loop.h"

namespace tarnwick::bus {

class DirectListener {
 public:
  using PeerHandler = std::function<void(UniqueFd fd)>;

  // Creates the folder and the listening socket and starts accepting on the
  // loop. Throws AutomationError when the folder or socket cannot be made.
  static std::unique_ptr<DirectListener> Start(EventLoop& loop, PeerHandler on_peer);
  // Listens on the user's well-known socket, which `claim` holds; the same
  // peer check and back-off. No folder of its own.
  static std::unique_ptr<DirectListener> Adopt(EventLoop& loop, PeerHandler on_peer, UserSocketClaim claim);

  DirectListener(const DirectListener&) = delete;
  DirectListener& operator=(const DirectListener&) = delete;
  ~DirectListener();

  // "unix:path=<socket>".
  std::string Address() const { return claim_ ? claim_->Address() : "unix:path=" + socket_path_; }
  // The user's socket: gives up its name and lock (no new client reaches
  // it), then hands every connection already queued to `on_peer`.
  // Returns how many it handed on. The socket stays open until destruction.
  std::size_t StopTaking();
  const std::string& Folder() const { return folder_; }
  // Connections closed because their peer ran under another user id.
  std::uint64_t Refused() const { return refused_; }

 private:
  DirectListener(EventLoop& loop, PeerHandler on_peer) : loop_(loop), on_peer_(std::move(on_peer)) {}
  void Watch();
  void AcceptAll();
  // accept failed for want of descriptors or memory: the waiting
  // connection stays ready, so watching on would spin. Stop watching for a
  // while, longer each time until one is accepted.
  void BackOff();

  EventLoop& loop_;
  PeerHandler on_peer_;
  std::string folder_;
  std::string socket_path_;
  UniqueFd socket_;
  UniqueFd lock_;  // flock held while the listener lives
  std::optional<UserSocketClaim> claim_;  // the user's socket: its name and lock
  std::size_t handed_on_ = 0;
  std::uint64_t refused_ = 0;
  std::chrono::milliseconds back_off_{0};
  EventLoop::TimerId back_off_timer_ = 0;
};

// The folder under which DirectListener makes its private folder.
std::string DirectSocketBase();

// Removes the folders that listeners of this user left under `base` (a
// server killed with SIGKILL never runs its destructor) and that no live
// process holds: a folder whose lock file can be locked, an older folder
// without a lock whose socket refuses connections, or one that has stayed
// empty for a minute (a listener being made holds its folder empty only for
// a moment). Only this user's 0700 "tarnwick-XXXXXX" folders are looked at,
// and only the socket and lock file in them are removed: anything else in a
// folder keeps it. Returns how many folders were removed; never throws.
std::size_t RemoveStaleDirectFolders(const std::string& base = DirectSocketBase());

// Connects to a direct address and verifies the peer's user id. Returns the
// connected socket. Throws AutomationError (access denied for a peer of
// another user, invalid argument for an address of another form).
UniqueFd ConnectDirect(const std::string& address);

// The user id of the process at the other end of a connected Unix socket,
// or -1 when it cannot be read.
uid_t PeerUid(int fd);

}  // namespace tarnwick::bus
