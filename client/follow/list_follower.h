// ListFollower: keeps one list of one ComboDB fetched, for the toolkit
// models (tarnwick-client-glib, tarnwick-client-qt6), which share it.
//
// It notes each DataSourceReady for its list and fetches the list when the
// pass ends (Ready), never from DataSourceReady itself: while a pass that
// follows a registration runs, the server holds ComboList back until every
// list has loaded, so a fetch from DataSourceReady waits for the rest of
// the pass (and times out). After Ready every list of the pass is loaded.
// So the follower refills after every Refresh or reload on its own.
//
// Ownership: shares the ComboDB (which keeps its session alive); its
// handlers capture only the follower and are removed by the destructor.
// Threading: the session's thread only. Not copyable or movable (the
// handlers point at it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tarnwick/automation_error.h"
#include "tarnwick/combo_db.h"
#include "tarnwick/recordset.h"

namespace tarnwick::client::follow {

class ListFollower {
 public:
  // `rows` gets the list's record set after each pass that loaded it, or
  // null when no list of that name is registered; `failed` gets the error
  // of a fetch that failed (the previous rows stay). `failed` may be empty.
  ListFollower(std::shared_ptr<ComboDB> db, std::string list,
               std::function<void(std::shared_ptr<Recordset>)> rows,
               std::function<void(const AutomationError&)> failed);
  ~ListFollower();
  ListFollower(const ListFollower&) = delete;
  ListFollower& operator=(const ListFollower&) = delete;

  // Fetches now: for a list that was loaded before the follower was made.
  // Call it after Ready, not from DataSourceReady.
  void Fetch();

  const std::string& list() const { return list_; }
  ComboDB& db() const { return *db_; }

 private:
  std::shared_ptr<ComboDB> db_;
  std::string list_;
  std::function<void(std::shared_ptr<Recordset>)> rows_;
  std::function<void(const AutomationError&)> failed_;
  bool loaded_in_pass_ = false;
  HandlerId on_loaded_ = 0;
  HandlerId on_ready_ = 0;
};

}  // namespace tarnwick::client::follow
