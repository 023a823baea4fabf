#include "platform/data/change_source.h"

#include "platform/base/automation_error.h"
#include "platform/data/driver.h"

namespace tarnwick {

std::unique_ptr<ChangeSource> ChangeSources::Open(std::string_view connection_string, const WatchSpec& spec) const {
  const ProviderChoice choice = ChooseProvider(connection_string);
  const auto it = factories_.find(choice.provider);
  if (it == factories_.end())
    throw AutomationError(hresult::kFail, source::kDataAccess,
                          "Changes of this provider's databases cannot be seen; give Refresh Interval instead.");
  return it->second(choice.text, choice.parsed, spec);
}

}  // namespace tarnwick
