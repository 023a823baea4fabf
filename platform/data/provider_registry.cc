/*
 * Turns a connection string into a driver session. ChooseProvider settles the provider's name from
 * the URI scheme or the keys, and Connect looks up the factory registered under that name, works
 * out the query limits and calls it. Bad option values and a load already stopped are refused
 * before the factory runs, so they cost no connection attempt. The factory map has no lock here,
 * so registration must be finished before other threads connect.
 */
#include "platform/data/driver.h"

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {
constexpr const char* kSource = source::kDataAccess;
}  // namespace

void ProviderRegistry::Register(std::string name, DriverFactory factory) {
  // Registering a name again replaces its earlier factory.
  factories_[std::move(name)] = std::move(factory);
}

ProviderChoice ChooseProvider(std::string_view connection_string) {
  std::string_view text = connection_string;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty())
    throw AutomationError(hresult::kInvalidArg, kSource, "The connection string is empty.");

  ProviderChoice choice;
  choice.text = text;
  // A URI is not split into keys: choice.parsed stays as constructed, so QueryTimeoutOf does not
  // see a timeout written inside the URI.
  if (StartsWithIgnoreCase(text, "postgresql://") || StartsWithIgnoreCase(text, "postgres://")) {
    choice.provider = "PostgreSQL";
  } else {
    choice.parsed = ConnectionString::Parse(text);
    // The order of these tests matters. An explicit Provider wins, and the ODBC keys come before
    // Database because an ODBC string may hold both: "Driver=X;Database=y" goes to ODBC, while
    // "Database=y" alone goes to SQLite.
    if (auto p = choice.parsed.Get("Provider")) {
      choice.provider = *p;
    } else if (choice.parsed.Has("DSN") || choice.parsed.Has("Driver") || choice.parsed.Has("FileDSN")) {
      choice.provider = "ODBC";
    } else if (choice.parsed.Has("Data Source") || choice.parsed.Has("Database")) {
      choice.provider = "SQLite";
    } else {
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "The connection string names no provider and no data source.");
    }
  }
  return choice;
}

bool SharesResults(const ConnectionString& parsed) {
  const std::optional<std::string> value = parsed.Get(kShareResultsKey);
  // Sharing is the default when the key is absent.
  if (!value) return true;
  for (const std::string_view yes : {"Yes", "True", "1"})
    if (EqualsIgnoreCase(*value, yes)) return true;
  for (const std::string_view no : {"No", "False", "0"})
    if (EqualsIgnoreCase(*value, no)) return false;
  // An unquoted password such as "a;Share Results=b" is split at the semicolon, so what looks like
  // this key may be part of the secret. The message then leaves out the key's name as well as its
  // value.
  if (parsed.FollowsPassword(kShareResultsKey))
    throw AutomationError(hresult::kInvalidArg, kSource,
                          "The connection string holds a key after the password with a value that cannot be used "
                          "(quote a password that holds ';' or '=').");
  throw AutomationError(hresult::kInvalidArg, kSource,
                        std::string("The connection string's ") + kShareResultsKey + " must be Yes or No.");
}

std::unique_ptr<DriverSession> ProviderRegistry::Connect(std::string_view connection_string,
                                                         std::shared_ptr<QueryInterrupt> interrupt) const {
  ProviderChoice choice = ChooseProvider(connection_string);
  std::string& provider = choice.provider;
  const ConnectionString& parsed = choice.parsed;
  const std::string_view text = choice.text;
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
  SharesResults(parsed);  // refuses a value that means neither
  // Without a caller's interrupt the one QueryLimits makes for itself stays, so limits.interrupt
  // is not null here; the ODBC session calls SetKick on it without a check.
  if (interrupt) limits.interrupt = std::move(interrupt);
  // A load the server is abandoning does not start another connection.
  QueryClock(limits).ThrowIfStopped(kSource);
  return it->second(text, parsed, limits);
}

}  // namespace tarnwick
