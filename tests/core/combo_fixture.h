// A fixture for ADComboDB tests: an initialised object on the fake timer,
// data access and sleeper, with one recording sink attached.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "combo/ADComboDB.h"
#include "tests/core/adcombodb_peer.h"
#include "tests/fakes/fake_data_access.h"
#include "tests/fakes/fake_timer.h"

namespace tarnwick::testing {

// Records events as "DataSourceReady <name>" and "Ready", and runs optional
// hooks inside them (for calls back into the object).
class RecordingSink : public ADComboDBEvents {
 public:
  void DataSourceReady(const std::string& name) override {
    events.push_back("DataSourceReady " + name);
    if (on_data_source_ready) on_data_source_ready(name);
  }
  void Ready() override {
    events.push_back("Ready");
    if (on_ready) on_ready();
  }
  std::vector<std::string> events;
  std::function<void(const std::string&)> on_data_source_ready;
  std::function<void()> on_ready;
};

class ComboTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db->Init(0);
    db->Advise(sink);
  }

  FakeTickTimer& timer() { return *timers.last(); }
  // Registers `name` on connection `conn` with columns Name, ID.
  void Add(const std::string& conn, const std::string& name) { db->AddComboList(conn, name, "Name", "ID"); }
  // The statement a fake record set was opened with.
  static std::string SourceOf(const std::shared_ptr<Recordset>& rs) {
    return std::string(rs->Rows()->Value(0, 0).AsBytes());
  }
  // Runs one pass the way the timer does.
  void TickNow() { ASSERT_TRUE(timer().Tick()) << "the timer was not armed"; }

  FakeTimerFactory timers;
  FakeDataAccess data;
  FakeSleeper sleeper;
  std::shared_ptr<ADComboDB> db = ADComboDB::Create({timers, data, sleeper});
  ADComboDBTestPeer peer{*db};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

inline AutomationError DataError() {
  return AutomationError(hresult::kNoSuchTable, "Fake provider", "no such table: Missing");
}

}  // namespace tarnwick::testing
