#include "server/watched_databases.h"

#include "platform/base/ascii_case.h"
#include "platform/base/automation_error.h"
#include "platform/base/error_numbers.h"
#include "platform/data/driver.h"
#include "platform/loader/loader_data_access.h"

namespace tarnwick::server {
namespace {

using How = loader::ChangeWatcher::How;

[[noreturn]] void Refuse(const std::string& why) {
  throw AutomationError(hresult::kInvalidArg, kComboSource, "AddComboList: " + why);
}

// The database as status shows it: never a user, a password or an option.
std::string SafeName(const ProviderChoice& choice) {
  const auto get = [&](std::initializer_list<std::string_view> keys) { return choice.parsed.GetAny(keys).value_or(""); };
  if (EqualsIgnoreCase(choice.provider, "SQLite")) return get({"Data Source", "Database", "DataSource"});
  if (EqualsIgnoreCase(choice.provider, "PostgreSQL")) {
    if (choice.parsed.pairs().empty()) {
      // A URI: what lies between its credentials and its options.
      std::string_view rest = choice.text.substr(choice.text.find("://") + 3);
      rest = rest.substr(0, rest.find('?'));
      const std::size_t slash = rest.find('/');
      const std::size_t at = rest.substr(0, slash).rfind('@');
      if (at != std::string_view::npos) rest.remove_prefix(at + 1);
      return std::string(rest);
    }
    std::string name = get({"Host", "Server", "Data Source", "hostaddr"});
    if (const std::string port = get({"Port"}); !port.empty()) name += ":" + port;
    return name + "/" + get({"Database", "Initial Catalog", "dbname"});
  }
  if (std::string dsn = get({"DSN"}); !dsn.empty()) return "DSN " + dsn;
  return get({"Driver"});
}

std::string HowText(How how, const std::string& channel, std::chrono::milliseconds interval) {
  const std::string every = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()) + " s";
  switch (how) {
    case How::kFileEvents: return "file events, token every " + every;
    case How::kListen: return "listen on channel " + channel;
    case How::kPollToken: return "token every " + every;
    case How::kInterval: return "reload every " + every;
  }
  return {};
}

}  // namespace

WatchedDatabases::WatchedDatabases(Settings settings, Logger& log) : settings_(std::move(settings)), log_(log) {}

WatchedDatabases::~WatchedDatabases() {
  std::map<std::string, Entry> ending;
  {
    const std::lock_guard lock(mutex_);
    ending.swap(entries_);
  }
  // Joined without the lock: a watcher's thread may be waiting for it.
}

WatchedDatabases::Subscription::~Subscription() {
  if (owner_) owner_->Unwatch(key_, id_);
}

std::unique_ptr<WatchedDatabases::Subscription> WatchedDatabases::Watch(const std::shared_ptr<WatchedDatabases>& self,
                                                                         const std::string& connection,
                                                                         const WatchOptions& options, Post post,
                                                                         std::function<void()> refresh) {
  const ProviderChoice choice = ChooseProvider(connection);
  loader::ChangeWatcher::Spec spec;
  spec.connection = connection;
  spec.channel = options.channel;
  const bool postgresql = EqualsIgnoreCase(choice.provider, "PostgreSQL");
  if (!spec.channel.empty() && !postgresql) Refuse("Notify Channel is for PostgreSQL databases only.");
  std::chrono::seconds interval = kSafetyInterval;
  if (EqualsIgnoreCase(choice.provider, "SQLite")) {
    spec.how = How::kFileEvents;
  } else if (postgresql) {
    spec.how = spec.channel.empty() ? How::kPollToken : How::kListen;
    if (spec.channel.empty()) interval = kPollInterval;
  } else {
    // ODBC reaches every kind of database: none of them can be watched.
    if (!options.interval)
      Refuse("this provider's changes cannot be seen: give Refresh Interval=N (seconds) to reload its lists every "
             "N seconds.");
    spec.how = How::kInterval;
  }
  spec.interval = options.interval.value_or(interval);
  const std::string key = loader::DatabaseKey(connection) + '\n' + std::to_string(static_cast<int>(spec.how)) + '\n' +
                          spec.channel + '\n' + std::to_string(spec.interval.count());

  WatchedDatabases& table = *self;
  std::unique_lock lock(table.mutex_);
  auto it = table.entries_.find(key);
  if (it == table.entries_.end()) {
    if (table.entries_.size() >= table.settings_.max_watchers)
      throw AutomationError(hresult::kQuotaExceeded, kComboSource,
                            "AddComboList: the server watches as many databases as it may: limit of watched databases (" +
                                std::to_string(table.settings_.max_watchers) + ") reached (TARNWICK_MAX_WATCHERS).");
    Entry entry;
    entry.serial = table.next_id_++;
    entry.status.provider = choice.provider;
    entry.status.database = SafeName(choice);
    entry.status.how = HowText(spec.how, spec.channel, spec.interval);
    const std::uint64_t serial = entry.serial;
    // The watcher's thread calls back into the table, which outlives it
    // (the destructor ends every watcher first).
    entry.watcher = std::make_unique<loader::ChangeWatcher>(
        table.settings_.program, table.settings_.memory_bytes, spec,
        [table = &table, key, serial](const ChangeEvent& e) { table->OnEvent(key, serial, e); });
    it = table.entries_.emplace(key, std::move(entry)).first;
    table.log_.Write(Logger::Level::kNotice, "watching " + OneLine(it->second.status.provider + " " +
                                                                   it->second.status.database, 300) +
                                                 " (" + it->second.status.how + ")");
  }
  const std::uint64_t id = table.next_id_++;
  it->second.targets.emplace(id, Target{std::move(post), std::move(refresh)});
  it->second.status.lists = it->second.targets.size();
  auto subscription = std::unique_ptr<Subscription>(new Subscription(self, key, id));
  // The entry lives while this subscription does; the wait lets go of the lock.
  Entry& entry = it->second;
  table.watching_.wait_for(lock, kFirstLookLimit, [&] { return entry.watching; });
  lock.unlock();
  return subscription;
}

void WatchedDatabases::Unwatch(const std::string& key, std::uint64_t id) {
  std::unique_ptr<loader::ChangeWatcher> ending;
  {
    const std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.targets.erase(id);
    it->second.status.lists = it->second.targets.size();
    if (!it->second.targets.empty()) return;
    ending = std::move(it->second.watcher);
    entries_.erase(it);
  }
  // Ended without the lock: its thread may be waiting for it.
}

void WatchedDatabases::OnEvent(const std::string& key, std::uint64_t serial, const ChangeEvent& event) {
  std::string line;
  {
    const std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.serial != serial) return;  // ending
    Status& status = it->second.status;
    const std::string name = OneLine(status.provider + " " + status.database, 300);
    if (event.kind == ChangeEvent::Kind::kWatching || event.kind == ChangeEvent::Kind::kLost) {
      it->second.watching = true;
      watching_.notify_all();
    }
    if (event.kind == ChangeEvent::Kind::kWatching) {
      // Nothing changed: the baseline is set.
    } else if (event.kind == ChangeEvent::Kind::kLost) {
      status.problem = OneLine(event.text, 300);
      line = "watching " + name + ": lost (" + status.problem + "); trying again";
    } else {
      if (event.kind == ChangeEvent::Kind::kRegained) {
        status.problem.clear();
        line = "watching " + name + ": back; its lists are reloaded, since a change may have been missed";
      }
      ++status.changes;
      status.last_change = std::chrono::system_clock::now();
      for (auto& [id, target] : it->second.targets) {
        // A refresh that fails (its list is gone) is the object's business:
        // nothing of it escapes its loop.
        target.post([refresh = target.refresh, log = &log_] {
          try {
            refresh();
          } catch (...) {
            try {
              log->Write(Logger::Level::kDetail, "a watched list could not be marked for reloading: " +
                                                     OneLine(CurrentAutomationError(kComboSource).description()));
            } catch (...) {
            }
          }
        });
      }
    }
  }
  if (!line.empty()) log_.Write(Logger::Level::kNotice, line);
}

std::vector<WatchedDatabases::Status> WatchedDatabases::Snapshot() const {
  const std::lock_guard lock(mutex_);
  std::vector<Status> out;
  for (const auto& [key, entry] : entries_) out.push_back(entry.status);
  return out;
}

std::size_t WatchedDatabases::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tarnwick::server
