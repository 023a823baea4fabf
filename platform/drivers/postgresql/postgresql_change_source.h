// Changes of a PostgreSQL database, for the loader's watch loop, on one
// connection of its own:
//  - with a channel: LISTEN on it (the name quoted as an identifier by
//    libpq, never spliced in as written); a notification is a change. The
//    interval only checks that the connection is alive;
//  - without: the driver's change token (its snapshot, which moves with
//    every transaction that writes anywhere in the cluster) read at the
//    interval on a session held open; a different one is a change.
// A lost connection is reported and made again with back-off (100 ms,
// doubling to 5 s); once back, kRegained (a notification may have been
// missed meanwhile).
#pragma once

#include "platform/data/change_source.h"

namespace tarnwick {

void RegisterPostgreSQLChangeSource(ChangeSources& sources);

}  // namespace tarnwick
