#include "tools/cli/commands.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "tarnwick/combo_db.h"
#include "tarnwick/session.h"
#include "platform/base/automation_error.h"
#include "platform/ipc/memfd.h"
#include "platform/records/record_block.h"
#include "tools/cli/record_output.h"
#include "tools/cli/sqlite_path.h"
#include "tools/cli/type_library.h"
#include "tools/cli/usage.h"
#include "tools/cli/watch_input.h"
#include "tools/sample_database.h"
#include "tools/table_format.h"

namespace tarnwick::cli {

client::Session OpenSession(const Options& o) {
  auto connect = [&] {
    try {
      return o.address.empty() ? client::Session::Connect() : client::Session::ConnectTo(o.address);
    } catch (const AutomationError& e) {
      throw Unreachable("cannot connect to the " + std::string(o.address.empty() ? "session bus" : "bus at --address") +
                        ": error " + e.HexNumber() + " (" + e.source() + "): " + e.description());
    }
  };
  client::Session s = connect();
  // --timeout is the whole command's time, activation and every retry
  // included: a stopped server costs the user what they allowed, no more.
  s.SetCallTimeout(o.timeout);
  s.SetDeadline(std::chrono::steady_clock::now() + o.timeout);
  return s;
}

namespace {

// What is left of --timeout (nothing once it has passed).
std::chrono::milliseconds TimeLeft(const client::Session& s) {
  const auto deadline = s.Deadline();
  if (!deadline) return std::chrono::milliseconds::max();
  return std::max(std::chrono::milliseconds::zero(),
                  std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()));
}

std::string Quoted(const std::string& s) { return JsonString(s); }

// How the event log is written: a line of text with its time, or (watch
// --format json) one JSON object per line.
enum class LogStyle { kText, kJson };

// Follows the events of one object: which requested lists have loaded, a
// progress line on a terminal while they load, and the event log.
class LoadWatcher {
 public:
  LoadWatcher(client::ComboDB& db, const Options& o, Terminal& term, std::ostream* log,
              LogStyle style = LogStyle::kText)
      : options_(o), term_(term), log_(log), style_(style) {
    db.OnDataSourceReady([this](const std::string& name) {
      Log("DataSourceReady(" + Quoted(name) + ")", "\"event\":\"DataSourceReady\",\"name\":" + Quoted(name));
      if (pending_.erase(name)) ShowProgress();
    });
    db.OnReady([this] {
      Log("Ready()", "\"event\":\"Ready\"");
      ready_ = true;
    });
  }
  LoadWatcher(const LoadWatcher&) = delete;
  LoadWatcher& operator=(const LoadWatcher&) = delete;
  ~LoadWatcher() { ClearProgress(); }

  // Counts `names` as loading from now on.
  void Expect(const std::vector<std::string>& names) {
    pending_ = {names.begin(), names.end()};
    total_ = names.size();
    ready_ = false;
    ShowProgress();
  }
  // Asks the server for the object's failed passes (LoadFailed), logged as
  // events are; a pass that fails ends WaitForPass with its error.
  void FollowFailures(client::ComboDB& db) {
    db.OnLoadFailed([this](const std::string& list, const AutomationError& e) {
      Log("LoadFailed(" + Quoted(list) + ", " + e.HexNumber() + ", " + Quoted(e.source()) + ", " +
              Quoted(e.description()) + ")",
          "\"event\":\"LoadFailed\",\"name\":" + Quoted(list) + ",\"number\":" + std::to_string(e.number()) +
              ",\"hex\":" + Quoted(e.HexNumber()) + ",\"source\":" + Quoted(e.source()) +
              ",\"description\":" + Quoted(e.description()));
      failure_ = e;
    });
  }
  // Serves events until the load pass that is due ends with Ready. Every
  // list loaded is not enough: Ready may still be on its way, and a process
  // that stops serving then never prints it. A pass that fails ends the wait
  // with its error when FollowFailures asked for it; the wait is bounded by
  // --timeout all the same.
  void WaitForPass(client::Session& session) {
    failure_.reset();
    const bool done = session.RunUntil([this] { return ready_ || failure_; }, TimeLeft(session));
    ClearProgress();
    if (failure_) throw *failure_;
    if (!done)
      throw TimedOut("the reload did not finish within " + std::to_string(options_.timeout.count()) +
                     " s; a list that fails to load keeps its old rows");
  }
  // A line for the user on standard error: the progress line makes way
  // for it and comes back below it.
  void Note(const std::string& line) {
    ClearProgress();
    term_.err << line << std::flush;
    ShowProgress();
  }
  // Loading is over (the lists are fetched): the progress line goes.
  void Finish() {
    pending_.clear();
    ClearProgress();
  }

  // One entry of the event log: `text` for the text style, `json_members`
  // (the members after "time", without braces) for JSON.
  void Log(const std::string& text, const std::string& json_members) {
    if (!log_) return;
    ClearProgress();
    if (style_ == LogStyle::kJson)
      *log_ << "{\"time\":" << Quoted(UtcTimestamp()) << "," << json_members << "}\n" << std::flush;
    else
      *log_ << UtcTimestamp() << "  " << text << "\n" << std::flush;
    ShowProgress();
  }

 private:
  void ShowProgress() {
    if (options_.quiet || !term_.err_is_tty || pending_.empty()) return;
    term_.err << "\rloading lists: " << (total_ - pending_.size()) << " of " << total_ << " loaded" << std::flush;
    shown_ = true;
  }
  void ClearProgress() {
    if (!shown_) return;
    term_.err << "\r\033[K" << std::flush;
    shown_ = false;
  }

  const Options& options_;
  Terminal& term_;
  std::ostream* log_;
  const LogStyle style_;
  std::set<std::string> pending_;
  std::size_t total_ = 0;
  bool shown_ = false;
  bool ready_ = false;
  std::optional<AutomationError> failure_;
};

// The rows of `rs` as the formatters read them: its block, in a mapping of
// its file of the CLI's own.
std::shared_ptr<const RecordBlock> BlockOf(const client::Recordset& rs) {
  auto file = std::make_shared<const bus::ReadOnlyMapping>(bus::ReadOnlyMapping::Map(rs.FileDescriptor()));
  const auto rows = file->Slice(rs.FileOffset(), rs.FileSize());
  return RecordBlock::Open(rows, std::move(file));
}

std::vector<std::string> Names(const std::vector<ListSpec>& lists) {
  std::vector<std::string> names;
  for (const auto& l : lists) names.push_back(l.name);
  return names;
}

void Register(client::ComboDB& db, const Options& o, const std::string& connect) {
  db.Init(0);
  for (const ListSpec& l : o.lists) db.AddComboList(connect, l.name, l.display, l.item_data, l.where);
}

// Asks for every list in order. ComboList runs any outstanding load itself
// (the events arrive meanwhile) and fails with the server's timeout error
// when a list cannot be loaded in time.
std::vector<NamedRows> Fetch(client::ComboDB& db, const Options& o) {
  std::vector<NamedRows> all;
  for (const ListSpec& l : o.lists) {
    auto rs = db.ComboList(l.name);
    all.emplace_back(l.name, rs ? BlockOf(*rs) : nullptr);
  }
  return all;
}

// `stream`: JSON as one object per list and line (watch), not one document.
void Print(const std::vector<NamedRows>& all, const Options& o, std::ostream& out, bool stream = false) {
  switch (o.format) {
    case Format::kJson:
      if (!stream) {
        out << FormatJson(all);
        break;
      }
      for (const NamedRows& list : all) out << ListJson(list, true) << "\n";
      break;
    case Format::kCsv:
    case Format::kTsv:
      for (const auto& [name, rows] : all) {
        if (!rows) throw std::runtime_error("the server has no list named " + Quoted(name));
        out << (o.format == Format::kCsv ? FormatCsv(*rows, o.null_text) : FormatTsv(*rows, o.null_text));
      }
      break;
    case Format::kTable:
      for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& [name, rows] = all[i];
        if (i) out << "\n";
        out << name << "\n";
        if (rows) out << FormatTable(rows, o.null_text);
        else out << "(no such list)\n";
      }
      break;
  }
  out << std::flush;
}

std::vector<NamedRows> Load(client::ComboDB& db, LoadWatcher& watcher, const Options& o,
                            const std::vector<std::string>& names) {
  watcher.Expect(names);
  auto all = Fetch(db, o);
  watcher.Finish();
  return all;
}

}  // namespace

std::string ResolveConnectString(const Options& o, const GetEnv& getenv) {
  if (o.connect) {
    if (o.connect->empty()) throw UsageError("the connection string is empty");
    return WithAbsoluteSqlitePath(*o.connect, std::filesystem::current_path());
  }
  std::string line;
  if (o.connect_file) {
    if (*o.connect_file == "-") {
      std::getline(std::cin, line);
    } else {
      std::ifstream in(*o.connect_file);
      if (!in) throw UsageError("cannot read the connection file " + *o.connect_file);
      std::getline(in, line);
    }
  } else if (const char* env = getenv("TARNWICK_CONNECT"); env && *env) {
    line = env;
  } else {
    throw UsageError("no connection string: give -c, --connect-file or TARNWICK_CONNECT");
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) throw UsageError("the connection string is empty");
  return WithAbsoluteSqlitePath(line, std::filesystem::current_path());
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  return UtcTimestamp(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

std::string UtcTimestamp(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

int RunGet(const Options& o, const std::string& connect, Terminal& term) {
  client::Session session = OpenSession(o);
  auto db = session.CreateObject();
  LoadWatcher watcher(*db, o, term, o.events ? &term.err : nullptr);
  Register(*db, o, connect);
  Print(Load(*db, watcher, o, Names(o.lists)), o, term.out);
  db->Release();
  return kExitOk;
}

int RunRefresh(const Options& o, const std::string& connect, Terminal& term) {
  if (o.refresh_name) {
    bool known = false;
    for (const auto& l : o.lists) known = known || l.name == *o.refresh_name;
    if (!known) throw UsageError("--name " + *o.refresh_name + " is none of the lists given");
  }
  client::Session session = OpenSession(o);
  auto db = session.CreateObject();
  LoadWatcher watcher(*db, o, term, o.events ? &term.err : nullptr);
  watcher.FollowFailures(*db);
  Register(*db, o, connect);
  Load(*db, watcher, o, Names(o.lists));
  // Refresh marks the lists; the server's timer reloads them shortly after.
  watcher.Expect(o.refresh_name ? std::vector<std::string>{*o.refresh_name} : Names(o.lists));
  db->Refresh(o.refresh_name.value_or(""));
  watcher.WaitForPass(session);
  Print(Fetch(*db, o), o, term.out);
  db->Release();
  return kExitOk;
}

int RunWatch(const Options& o, const std::string& connect, Terminal& term) {
  SignalInput signals({SIGHUP, SIGUSR1, SIGINT, SIGTERM});
  client::Session session = OpenSession(o);
  auto db = session.CreateObject();
  LoadWatcher watcher(*db, o, term, &term.out, o.format == Format::kJson ? LogStyle::kJson : LogStyle::kText);
  watcher.FollowFailures(*db);
  watcher.Expect(Names(o.lists));
  Register(*db, o, connect);
  // Watching has no end: from here each call has --timeout of its own.
  session.SetDeadline(std::nullopt);
  KeyInput keys(term.in_fd);
  if (isatty(term.in_fd))
    watcher.Note("watching " + std::to_string(o.lists.size()) + (o.lists.size() == 1 ? " list" : " lists") +
                 "; keys: r refresh, p print, q quit\n");
  bool stdin_open = true;
  bool quit = false;
  // Whether a key other than Enter came since the last Enter: a line of
  // input ("r" then Enter, as typed where input is read by lines) is one
  // command, and only an empty line is Enter's own refresh.
  bool line_has_key = false;
  const auto refresh = [&](const char* why) {
    watcher.Log(std::string("Refresh() <- ") + why, "\"event\":\"Refresh\",\"trigger\":" + Quoted(why));
    db->Refresh("");
  };
  while (!quit) {
    pollfd fds[3] = {{session.Fd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}, {stdin_open ? keys.Fd() : -1, POLLIN, 0}};
    const int r = ::poll(fds, 3, session.TimeoutMs());
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    session.Process();
    while (auto sig = signals.Read()) {
      if (*sig == SIGHUP || *sig == SIGUSR1) refresh(*sig == SIGHUP ? "SIGHUP" : "SIGUSR1");
      else quit = true;
    }
    if (stdin_open && (fds[2].revents & (POLLIN | POLLHUP))) {
      char key = 0;
      const ssize_t n = ::read(keys.Fd(), &key, 1);
      if (n <= 0) {
        stdin_open = false;  // end of input: keep watching until a signal ends it
      } else if (key == '\n') {
        if (!line_has_key) refresh("key");
        line_has_key = false;
      } else {
        line_has_key = true;
        if (key == 'r') refresh("key");
        else if (key == 'p') Print(Fetch(*db, o), o, term.out, true);
        else if (key == 'q') quit = true;
      }
    }
  }
  db->Release();
  return kExitOk;
}

int RunDescribe(const Options& o, const GetEnv& getenv, Terminal& term) {
  std::filesystem::path dir;
  if (!o.typelib_dir.empty()) {
    dir = o.typelib_dir;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      term.err << "tarnwick: --dir " << dir.string() << ": no such folder, so no type library there.\n";
      return kExitUnreachable;
    }
  } else if (auto found = FindTypeLibrary(getenv)) {
    dir = *found;
  } else {
    term.err << "tarnwick: no type library is registered (looked for dbus-1/interfaces/Tarnwick._ADComboDB.xml\n"
                "under $XDG_DATA_HOME and $XDG_DATA_DIRS).\ntarnwick: "
             << RegisterHint();
    return kExitUnreachable;
  }
  const auto interfaces = ReadTypeLibrary(dir);
  if (interfaces.empty()) {
    term.err << "tarnwick: " << dir.string() << " holds no Tarnwick interfaces.\n";
    return kExitUnreachable;
  }
  term.out << "type library in " << dir.string() << "\n\n" << DescribeTypeLibrary(interfaces) << std::flush;
  return kExitOk;
}

int RunSample(const Options& o, Terminal& term) {
  // Never over someone's database: the name is the user's to choose.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(o.sample_file, ec))) {
    term.err << "tarnwick: " << o.sample_file << " exists already; name a new file\n";
    return kExitError;
  }
  CreateSampleDatabase(o.sample_file);
  term.err << "tarnwick: created " << o.sample_file << " (tables Articles, Countries, Units)\n";
  return kExitOk;
}

}  // namespace tarnwick::cli
