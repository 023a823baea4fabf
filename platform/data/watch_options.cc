#include "platform/data/watch_options.h"

#include <charconv>

#include "platform/base/ascii_case.h"
#include "platform/base/automation_error.h"
#include "platform/base/utf8.h"
#include "platform/data/connection_string.h"

namespace tarnwick {
namespace {

constexpr std::string_view kOnChange = "Refresh On Change";
constexpr std::string_view kInterval = "Refresh Interval";
constexpr std::string_view kChannel = "Notify Channel";

[[noreturn]] void Refuse(std::string_view key, const std::string& why) {
  throw AutomationError(hresult::kInvalidArg, source::kDataAccess,
                        "The connection string's " + std::string(key) + " " + why + ".");
}

bool YesNo(const std::string& value) {
  for (std::string_view yes : {"Yes", "True", "1"})
    if (EqualsIgnoreCase(value, yes)) return true;
  for (std::string_view no : {"No", "False", "0"})
    if (EqualsIgnoreCase(value, no)) return false;
  Refuse(kOnChange, "must be Yes or No");
}

std::chrono::seconds Seconds(const std::string& value) {
  long long seconds = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || ptr != value.data() + value.size() || seconds < 1 || seconds > kMaxRefreshInterval.count())
    Refuse(kInterval, "must be whole seconds from 1 to " + std::to_string(kMaxRefreshInterval.count()));
  return std::chrono::seconds(seconds);
}

bool IsWatchKey(std::string_view key) {
  return EqualsIgnoreCase(key, kOnChange) || EqualsIgnoreCase(key, kInterval) || EqualsIgnoreCase(key, kChannel);
}

}  // namespace

WatchSplit SplitWatchOptions(std::string_view connection_string) {
  WatchSplit split;
  // A URI has no keys of ours.
  if (connection_string.find("://") != std::string_view::npos &&
      connection_string.find('=') > connection_string.find("://")) {
    split.connection = std::string(connection_string);
    return split;
  }
  // A string that does not parse is the driver's to refuse, when its list
  // loads, as it always was: it holds no keys of ours.
  std::optional<ConnectionString> maybe;
  try {
    maybe = ConnectionString::Parse(connection_string);
  } catch (const AutomationError&) {
    split.connection = std::string(connection_string);
    return split;
  }
  const ConnectionString& parsed = *maybe;
  if (auto v = parsed.Get(kOnChange)) split.options.on_change = YesNo(*v);
  if (auto v = parsed.Get(kInterval)) split.options.interval = Seconds(*v);
  if (auto v = parsed.Get(kChannel)) {
    if (v->empty() || v->size() > kMaxChannelBytes || !IsValidUtf8(*v))
      Refuse(kChannel, "must be a name of 1 to " + std::to_string(kMaxChannelBytes) + " bytes");
    split.options.channel = *v;
    // A channel is a way of watching: naming one opts the list in, unless
    // the string says otherwise.
    if (!parsed.Has(kOnChange)) split.options.on_change = true;
  }
  split.connection = ConnectionString::Without(connection_string, IsWatchKey);
  return split;
}

}  // namespace tarnwick
