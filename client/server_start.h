// Reaching this user's server without a bus: the well-known per-user
// socket (platform/bus/user_socket.h), and starting tarnwick-server for it
// when none answers, as ssh-agent's and gpg-agent's clients do.
//
// ConnectUserServer connects to the socket; when nobody listens it starts
// `tarnwick-server --user-socket --detach` and waits (bounded) for the
// start command to exit: the server then listens, in a session of its own,
// ending when idle as it does under the bus. Two clients that do this at
// the same moment start two commands, of which one claims the socket and
// the other leaves it to it; both clients then reach the same server.
//
// The executable: $TARNWICK_SERVER when set (tests, a build tree), else the
// one the registration names (the activation file a session bus would
// read: tarnwick-server --regserver or the package writes it), else the
// installed path.
//
// Any thread; no state of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/bus/activation_file.h"
#include "platform/bus/handles.h"

namespace tarnwick::client {

std::string ServerExecutable(const bus::GetEnvFn& getenv);

// The connected socket, its peer checked to run under this user. Throws
// AutomationError: 0x80070005 when the socket's folder fails its checks,
// 0x800706BA when no server could be reached or started (the description
// says why: the start command's own message, a missing executable).
bus::UniqueFd ConnectUserServer(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace tarnwick::client
