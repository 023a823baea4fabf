// The watching loader's side (tarnwick-loader --watch): reads the server's
// one WatchRequest, opens the database's change source and reports its
// events as frames (the token sessions are `providers`') until the server closes its end. One database per
// process; the process has one thread.
#pragma once

#include "platform/data/change_source.h"
#include "platform/data/driver.h"

namespace tarnwick::loader {

// Returns 0 once the server has closed the socket, 1 when it failed or the
// database cannot be watched (a last kLost event says why).
int ServeWatch(int fd, const ChangeSources& sources, const ProviderRegistry& providers);

}  // namespace tarnwick::loader
