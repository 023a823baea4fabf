// What tests of the server and of the library's own caching, and the
// benchmarks that measure the layers, look at below the public client API:
// the connection an object or a session talks on (to send raw calls on it,
// or count what arrives there) and the block and file mapping behind a
// record set (to tell rows reused from rows mapped again). Applications
// have none of this.
#pragma once

#include <memory>

#include "client/combo_db_impl.h"

namespace tarnwick::testing {

// The connection the session's objects use (the direct one once made).
inline bus::BusConnection& BusOf(const client::Session& s) { return client::Session::Impl::Of(s).Bus(); }
// The bus itself; AutomationError without one.
inline bus::BusConnection& DaemonBusOf(const client::Session& s) { return client::Session::Impl::Of(s).DaemonBus(); }
inline bus::BusConnection& ConnectionOf(const client::ComboDB& db) { return *client::ComboDB::Impl::Of(db).conn; }
inline const std::shared_ptr<const RecordBlock>& RowsOf(const client::Recordset& rs) {
  return client::Recordset::Impl::Of(rs).Block();
}
// A cursor of its own on the record set's rows, at the start.
inline RecordCursor CursorOf(const client::Recordset& rs) { return RecordCursor(RowsOf(rs)); }
inline const std::shared_ptr<const bus::ReadOnlyMapping>& MappingOf(const client::Recordset& rs) {
  return client::Recordset::Impl::Of(rs).mapping;
}

}  // namespace tarnwick::testing
