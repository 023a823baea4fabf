// Changes of an SQLite database, for the loader's watch loop: the folder
// holding the file is watched with inotify for writes, creations and
// renames of the file and of its -wal (its -shm, which every reader maps,
// is left out), and the driver's change token (its data version with the
// file's identity, on a session held open) is read on each such event and
// at the watch's safety interval. A different token is a change; so is a file
// replaced by rename, whose identity differs.
#pragma once

#include "platform/data/change_source.h"

namespace tarnwick {

void RegisterSQLiteChangeSource(ChangeSources& sources);

}  // namespace tarnwick
