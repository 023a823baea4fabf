// ComboObject: one ADComboDB served on the bus at /Tarnwick/ADComboDB/<n>.
// It turns the calls of its owner (the connection that created it) into
// calls of the core: the typed interface Tarnwick._ADComboDB, late binding
// through Tarnwick.Dispatch, the connection point Tarnwick.ConnectionPoint,
// Tarnwick.State, the shared page that tells the owner whether the
// answers it already has are still current, and Tarnwick.LoadStatus, the
// owner's opt-in to a LoadFailed signal for every failed pass.
// Which handler runs a call, and the checks of path, caller and signature
// before it, are the dispatch table's (server/dispatch_table.h); Release
// runs in its Apartment.
//
// The object belongs to one owner: a bus client (its unique name) or one
// direct connection. Its sinks live on the far side of the apartment's
// connection; `destination` is empty there (the peer), and would name the
// owner on a connection to a bus daemon.
//
// Ownership: the Apartment holds each object in a shared_ptr, and every call
// running on it holds another one, so an object released from inside its
// own call (a Release from a sink handler) ends when that call returns. The
// core object is held in a shared_ptr as well and keeps itself alive during
// its own operations. Runs on its apartment's thread only.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "combo/ADComboDB.h"
#include "platform/bus/connection.h"
#include "platform/ipc/state_page.h"
#include "platform/protocol/protocol.h"
#include "server/dispatch_table.h"
#include "server/record_files.h"
#include "server/watched_databases.h"

namespace tarnwick::server {

class ComboObject {
 public:
  ComboObject(std::string path, std::string owner, std::string destination,
              std::shared_ptr<const std::atomic<bool>> owner_gone,
              std::shared_ptr<ADComboDB> combo, std::shared_ptr<bus::BusConnection> bus, RecordFiles& files);

  const std::string& path() const { return path_; }
  const std::string& owner() const { return owner_; }
  // Any thread: stops the object's running load pass (ADComboDB::InterruptLoad).
  void InterruptLoad() { combo_->InterruptLoad(); }
  // The lists registered on the object.
  std::size_t ListCount() const { return combo_->ListCount(); }

  // Lists registered with the watch keys (platform/data/watch_options.h)
  // follow their database through `watches`; `post` runs a task on the
  // object's thread. Without this, such a registration is refused.
  void WatchChangesWith(std::shared_ptr<WatchedDatabases> watches, WatchedDatabases::Post post);

  // Runs one call of the owner, checked already (CheckCall) and routed here
  // by `route`, and builds its method return. Throws AutomationError, which
  // the caller sends as the error reply.
  bus::Message Handle(const Route& route, sd_bus_message* call);

 private:
  friend struct RouteTable;  // names the handlers
  using Call = ObjectCall;

  void Init(const Call& c);
  void AddComboList(const Call& c);
  void Refresh(const Call& c);
  void ComboList(const Call& c);
  void GetIDsOfNames(const Call& c);
  void Invoke(const Call& c);
  void Advise(const Call& c);
  void Unadvise(const Call& c);
  void StateFile(const Call& c);
  void Introspect(const Call& c);
  void WatchLoadFailures(const Call& c);
  // Publishes a possible change of what ComboList returns (when the owner
  // has asked for the state page).
  void PublishState();
  // Where the rows of `rs` lie; nullopt for the null reference (no such
  // list, or a record set never opened because its load failed).
  std::optional<FileSlice> SliceOf(const std::shared_ptr<Recordset>& rs);

  std::string path_;
  std::string owner_;
  std::string destination_;
  std::shared_ptr<const std::atomic<bool>> owner_gone_;
  std::shared_ptr<ADComboDB> combo_;
  std::shared_ptr<bus::BusConnection> bus_;
  RecordFiles& files_;
  // Shared with the core's change listener, which may run after this object
  // is gone (a pass holds the core alive).
  std::shared_ptr<std::unique_ptr<bus::StatePageWriter>> state_;
  // Whether the owner asked for LoadFailed; shared with the core's
  // load-failure listener for the same reason as state_.
  std::shared_ptr<bool> watch_failures_ = std::make_shared<bool>(false);
  std::shared_ptr<WatchedDatabases> watches_;
  WatchedDatabases::Post post_;
  // One per list that follows its database; dropped by Init and with the object.
  std::vector<std::unique_ptr<WatchedDatabases::Subscription>> watched_;
};

}  // namespace tarnwick::server
