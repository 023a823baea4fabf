// ADRSDesc: the descriptor of one registered list. Plain public fields, no
// behaviour: the registry holds descriptors by shared reference and the load
// pass changes them in place.
#pragma once

#include <memory>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/data/data_access.h"

namespace tarnwick {

class ADRSDesc {
 public:
  std::string m_SQL;                  // the composed SELECT text; set once at registration
  std::shared_ptr<Recordset> m_RS;    // the last loaded rows; empty before the first load
  std::string m_Connection;           // the connection string given at registration
  AutomationBool m_Refresh = kFalse;  // True while the list waits to be (re)loaded
  // The read the data-access layer began for the pending load, if it reads
  // ahead; the pass hands it to its connection. Replaced when the list is
  // marked again, dropped with the descriptor.
  std::shared_ptr<EarlyRead> m_Early;
  // True while it waits only because its database changed (not for a
  // Refresh): a result read after the change, and proven current, serves it.
  AutomationBool m_Changed = kFalse;
};

}  // namespace tarnwick
