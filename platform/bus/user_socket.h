// The per-user socket: where a user's tarnwick-server listens when no
// session bus serves (a container, an SSH login, CI), as ssh-agent and
// gpg-agent do. Clients and the server find it at the same well-known place:
//
//   $XDG_RUNTIME_DIR/tarnwick/socket       when XDG_RUNTIME_DIR is set
//   ${TMPDIR:-/tmp}/tarnwick.<uid>/socket  otherwise
//
// The folder holds the socket, a lock file and the server's log. Both sides
// check it before use: the folder (and $XDG_RUNTIME_DIR itself) must be a
// real folder of this user that nobody else can enter (mode 0700, no group
// or world bits), and an existing socket must be this user's and private
// too; anything else is refused with an error that names the path, never
// repaired. The client also checks the peer's user id after connecting
// (ConnectDirect) and the server checks each accepted peer (DirectListener).
//
// One server per user: a server claims the socket by taking an exclusive
// flock on the lock file before it binds, and holds it while the socket is
// its own; a second server started at the same moment finds the lock taken
// and leaves the socket to the first. The lock is released together with
// the socket's name when the server stops taking new clients, so a server
// started after that binds afresh.
//
// Pure functions and RAII handles; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/bus/handles.h"

namespace tarnwick::bus {

struct UserSocketPlace {
  std::string folder;
  std::string socket;  // folder + "/socket"
  std::string lock;    // folder + "/lock"
  std::string log;     // folder + "/server.log"
};

// Where this user's socket is (nothing is checked or made).
UserSocketPlace UserSocketPlaceOf();

// Makes the folder when it is missing (mode 0700) and checks the folder, its
// parent's claim (XDG_RUNTIME_DIR) and the socket if there is one. Throws
// AutomationError 0x80070005 naming the path and what is wrong.
UserSocketPlace PrepareUserSocketFolder();

// The socket, bound and listening at the place, with the lock that makes it
// this process's. Destroying it gives up both (see Release).
class UserSocketClaim {
 public:
  // The socket bound, not yet listening; nullopt when another process
  // holds the lock (a server runs or is starting). Throws AutomationError
  // when the folder fails its checks or the socket cannot be made. Sets the
  // umask for a moment: only before the process starts any thread.
  static std::optional<UserSocketClaim> Take(const UserSocketPlace& place);
  // Starts listening. Peers learn the listening process's id (SO_PEERCRED
  // as of listen), so the process that serves must be the one to call it.
  void Listen();

  UserSocketClaim(UserSocketClaim&&) noexcept = default;
  UserSocketClaim& operator=(UserSocketClaim&&) = delete;
  ~UserSocketClaim();

  // The listening socket, for its new owner (the claim keeps the name and
  // the lock).
  UniqueFd TakeSocket();
  const std::string& Path() const { return place_.socket; }
  std::string Address() const { return "unix:path=" + place_.socket; }
  // Removes the socket's name and drops the lock: from now on no new client
  // reaches this socket, and a new server may claim the place. Connections
  // already queued stay acceptable on the socket until it is closed.
  void Release();

 private:
  UserSocketClaim() = default;
  UserSocketPlace place_;
  UniqueFd socket_;
  UniqueFd lock_;
};

}  // namespace tarnwick::bus
