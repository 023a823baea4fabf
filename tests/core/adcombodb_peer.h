// Read access to an ADComboDB's private state, for tests only.
#pragma once

#include "combo/ADComboDB.h"

namespace tarnwick {

// Forwards to the private members of the ADComboDB it holds by reference, so that object must
// outlive it; SetUpdating and Tick act on the live object, letting a test hold off a pass or run
// one without the timer.
class ADComboDBTestPeer {
 public:
  explicit ADComboDBTestPeer(ADComboDB& db) : db_(db) {}
  AutomationBool InTick() const { return db_.m_InTick; }
  AutomationBool Updating() const { return db_.m_Updating; }
  AutomationBool AllLoaded() const { return db_.m_AllLoaded; }
  const std::string& CurrentConnection() const { return db_.m_CurrentConnection; }
  ListRegistry* Lists() const { return db_.m_Lists.get(); }
  std::shared_ptr<ADRSDesc> Desc(const std::string& name) const { return db_.m_Lists->Item(name); }
  void SetUpdating(AutomationBool v) { db_.m_Updating = v; }
  void Tick() { db_.m_Timer_TimerTicked(); }

 private:
  ADComboDB& db_;
};

}  // namespace tarnwick
