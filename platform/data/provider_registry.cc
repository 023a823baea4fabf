#include "platform/data/driver.h"

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {
constexpr const char* kSource = source::kDataAccess;
}  // namespace

void ProviderRegistry::Register(std::string name, DriverFactory factory) {
  factories_[std::move(name)] = std::move(factory);
}

std::unique_ptr<DriverSession> ProviderRegistry::Connect(std::string_view connection_string,
                                                         std::shared_ptr<QueryInterrupt> interrupt) const {
  std::string_view text = connection_string;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty())
    throw AutomationError(hresult::kInvalidArg, kSource, "The connection string is empty.");

  std::string provider;
  ConnectionString parsed;
  if (StartsWithIgnoreCase(text, "postgresql://") || StartsWithIgnoreCase(text, "postgres://")) {
    provider = "PostgreSQL";
  } else {
    parsed = ConnectionString::Parse(text);
    if (auto p = parsed.Get("Provider")) {
      provider = *p;
    } else if (parsed.Has("DSN") || parsed.Has("Driver") || parsed.Has("FileDSN")) {
      provider = "ODBC";
    } else if (parsed.Has("Data Source") || parsed.Has("Database")) {
      provider = "SQLite";
    } else {
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "The connection string names no provider and no data source.");
    }
  }
  auto it = factories_.find(provider);
  if (it == factories_.end()) {
    // The provider name is the client's own text; keep it short in the
    // message, and leave it out when it may be the rest of a password.
    if (parsed.FollowsPassword("Provider"))
      throw AutomationError(hresult::kFail, kSource,
                            "Provider cannot be found. It may not be properly installed (the name follows the "
                            "password; quote a password that holds ';' or '=').");
    if (provider.size() > 64) provider = provider.substr(0, 64) + "...";
    throw AutomationError(hresult::kFail, kSource,
                          "Provider cannot be found. It may not be properly installed: \"" + provider + "\".");
  }
  QueryLimits limits;
  limits.timeout = QueryTimeoutOf(parsed);
  if (interrupt) limits.interrupt = std::move(interrupt);
  // A load the server is abandoning does not start another connection.
  QueryClock(limits).ThrowIfStopped(kSource);
  return it->second(text, parsed, limits);
}

}  // namespace tarnwick
