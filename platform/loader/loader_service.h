// The loader's side: serves the server's requests on one socket with the
// drivers of `providers`, one at a time, until the server closes its end.
// Each block is laid out in a sealed memory file of its own and its
// descriptor sent back with the reply; a small one is sent in the reply.
//
// Sessions: a loader holds at most one driver session. A PostgreSQL session
// is kept for every later opening of the same connection string (a login
// costs the database a process and the server a handshake); the other
// providers open a new session for each opening of a server connection, as
// a connection did in the server (a replaced SQLite file is then seen at
// once), and keep it for that opening's statements. Change tokens are read
// on a session held across openings of the same string: the kept session,
// or for SQLite a second one of its own (which opens the file anew when
// another file has taken its path).
//
// Single-threaded: the loader process has one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/data/driver.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick::loader {

// Whether a session of `provider` serves later openings of its string.
bool LoaderKeepsSessions(std::string_view provider);
// Whether `provider`'s sessions read change tokens (Token and
// QueryWithToken requests); the others are never asked.
bool ProviderHasChangeTokens(std::string_view provider);

// Returns once the server has closed the socket (0) or it failed (1).
// After each reply it polls for the next request for up to `spin` before
// sleeping: a pass sends its next list at once.
int ServeRequests(int fd, std::shared_ptr<const ProviderRegistry> providers, BlockLimits limits,
                  std::chrono::microseconds spin = {});

}  // namespace tarnwick::loader
