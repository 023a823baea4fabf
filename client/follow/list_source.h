// ListSource: one list followed on a thread of its own, so that nothing the
// toolkit models ask of the server can hold up the GUI thread.
//
// The thread has a session of its own and one object for this list alone,
// so a list that fails to load or loads slowly holds up no other list: each
// model's pass is its own. It registers the list, fetches it when its pass
// ends (after Ready, never inside the event handler) and hands the rows and
// each change of state to the GUI thread through `post`. When the server
// is lost it says so and, with recovery on, makes its object again and
// registers and fetches once the server can be reached (bus activation or
// the next start).
//
// Ownership: owns the thread; the destructor stops it and waits for the
// call in flight, if any (at most the call timeout). Callbacks never run
// after the destructor has returned.
// Threading: make, use and destroy it on the GUI thread; `post` must be
// callable from any thread and run its task on the GUI thread, in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/follow/list_items.h"
#include "tarnwick/list_source.h"

namespace tarnwick::client::follow {

class ListSource {
 public:
  using Task = std::function<void()>;
  using Post = std::function<void(Task)>;
  struct Callbacks {
    // Each change of state; `error` is the failure's description for
    // kFailed (and what made the server unreachable for kLost), else "".
    std::function<void(ListState state, const std::string& error)> state;
    // The rows after each pass that loaded the list: the model is filled.
    std::function<void(std::vector<ListItem> items)> items;
  };

  ListSource(ListSpec spec, ListOptions options, Post post, Callbacks callbacks);
  ~ListSource();
  ListSource(const ListSource&) = delete;
  ListSource& operator=(const ListSource&) = delete;

  // Loads the list again (asynchronously): the state turns kLoading at once
  // and the rows come as after any pass. After a failure to register or
  // with recovery off after a loss, tries from the start.
  void Refresh();

  const ListSpec& spec() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::client::follow
