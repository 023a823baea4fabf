/*
 * Turns successive readings of a change token into events, the first only setting the baseline,
 * and finds a source's factory by provider name.
 */
#include "platform/data/change_source.h"

#include <exception>

#include "platform/base/automation_error.h"

namespace tarnwick {

TokenPoll::TokenPoll(TokenSessionOpener open) : open_(std::move(open)) {}

void TokenPoll::Look(std::vector<ChangeEvent>& events) {
  std::optional<std::string> token;
  try {
    if (!session_) session_ = open_();
    token = session_->ChangeToken();
  } catch (const std::exception& e) {
    // Makes the next look open a new session; failures in a row give waits of 100, 200, 400 ms and
    // so on up to 5 s.
    session_.reset();
    lost_wait_ = backoff_.Next();
    if (!lost_) events.push_back({ChangeEvent::Kind::kLost, e.what()});  // said once, until it is back
    lost_ = true;
    return;
  }
  if (lost_) {
    lost_ = false;
    backoff_.Reset();
    // Sent in place of kChanged, whether or not the token moved.
    events.push_back({ChangeEvent::Kind::kRegained, {}});
  } else if (seen_ && token != token_) {
    events.push_back({ChangeEvent::Kind::kChanged, {}});
  }
  seen_ = true;
  token_ = std::move(token);
}

std::unique_ptr<ChangeSource> ChangeSources::Open(std::string_view connection_string, const WatchSpec& spec,
                                                  const ProviderRegistry& providers) const {
  const ProviderChoice choice = ChooseProvider(connection_string);
  const auto it = factories_.find(choice.provider);
  if (it == factories_.end())
    throw AutomationError(hresult::kFail, source::kDataAccess,
                          "Changes of this provider's databases cannot be seen; give Refresh Interval instead.");
  // The opener copies the string but holds providers by reference, so the registry must outlive
  // whatever keeps the opener.
  return it->second(choice.text, choice.parsed, spec,
                    [&providers, cs = std::string(connection_string)] { return providers.Connect(cs); });
}

}  // namespace tarnwick
