/*
 * Turns the database's two kinds of event into at most one fetch per pass for a single list: one
 * handler sets a flag, the other consumes it and calls Fetch, which hands on the rows or the
 * error.
 */
#include "client/follow/list_follower.h"

#include <utility>

namespace tarnwick::client::follow {

ListFollower::ListFollower(std::shared_ptr<ComboDB> db, std::string list,
                           std::function<void(std::shared_ptr<Recordset>)> rows,
                           std::function<void(const AutomationError&)> failed)
    : db_(std::move(db)), list_(std::move(list)), rows_(std::move(rows)), failed_(std::move(failed)) {
  on_loaded_ = db_->AddDataSourceReadyHandler([this](const std::string& name) {
    // The server names lists exactly as they were registered.
    if (name == list_) loaded_in_pass_ = true;
  });
  on_ready_ = db_->AddReadyHandler([this] {
    if (!loaded_in_pass_) return;
    // Cleared before Fetch, so a load noted while the callbacks run is kept for the next Ready.
    loaded_in_pass_ = false;
    Fetch();
  });
}

ListFollower::~ListFollower() {
  db_->RemoveHandler(on_loaded_);
  db_->RemoveHandler(on_ready_);
}

void ListFollower::Fetch() {
  std::shared_ptr<Recordset> rs;
  try {
    rs = db_->ComboList(list_);
  } catch (const AutomationError& e) {
    if (failed_) failed_(e);
    return;
  }
  rows_(std::move(rs));
}

}  // namespace tarnwick::client::follow
