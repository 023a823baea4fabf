// Changes of an SQLite database, for the loader's watch loop: the folder
// holding the file is watched with inotify for writes, creations and
// renames of the file and of its -wal (its -shm, which every reader maps,
// is left out), and the change token is read on each such event and at the
// spec's interval: PRAGMA data_version on a connection held open, with the
// file's identity (device and inode). A different token is a change; so is
// a file replaced by rename, after which the new file is opened.
#pragma once

#include "platform/data/change_source.h"

namespace tarnwick {

void RegisterSQLiteChangeSource(ChangeSources& sources);

}  // namespace tarnwick
