// ServerTest: each test gets its own private bus (and with it a fresh
// server, started by activation on the first CreateObject) and a small
// SQLite database. Helpers connect C++ clients and expect errors.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/bus/connection.h"
#include "platform/loop/event_loop.h"
#include "tarnwick/combo_db.h"
#include "tarnwick/session.h"
#include "tests/support/client_internals.h"
#include "tests/support/error_of.h"
#include "tests/support/private_bus.h"

namespace tarnwick::testing {

class ServerTest : public ::testing::Test {
 protected:
  client::Session Connect(client::SessionOptions options = {}) {
    return client::Session::ConnectTo(bus_.address(), options);
  }

  // A bus connection of its own, served by `loop`: another program on the
  // test's bus, making raw calls as any program could.
  std::shared_ptr<bus::BusConnection> OpenBus(EventLoop& loop) {
    return bus::BusConnection::OpenAddress(loop, bus_.address());
  }

  // An object with Init done and the Countries list registered.
  std::unique_ptr<client::ComboDB> CountriesObject(client::Session& s) {
    auto db = s.CreateObject();
    db->Init(0);
    db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
    return db;
  }

  // Every row's display column, in order.
  static std::vector<std::string> Column(client::Recordset& rs, const char* field) {
    std::vector<std::string> out;
    for (rs.MoveFirst(); !rs.IsEOF(); rs.MoveNext()) out.push_back(rs.Value(field).ToString());
    return out;
  }

  PrivateBus bus_;
};

}  // namespace tarnwick::testing
