/*
 * Makes the relative database path in a SQLite connection string absolute against cwd. Other
 * databases, :memory:, and missing, empty or already absolute paths return the string unchanged.
 */
#include "tools/cli/sqlite_path.h"

#include "platform/data/connection_string.h"

namespace tarnwick::cli {
namespace {

// The same choice of provider the server makes.
bool IsSqlite(const ConnectionString& c) {
  // A Provider entry decides alone, even beside a DSN or Driver.
  if (auto p = c.Get("Provider")) return EqualsIgnoreCase(*p, "SQLite");
  return !c.Has("DSN") && !c.Has("Driver") && !c.Has("FileDSN");
}

}  // namespace

std::string WithAbsoluteSqlitePath(const std::string& connect, const std::filesystem::path& cwd) {
  std::string_view text = connect;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (StartsWithIgnoreCase(text, "postgresql://") || StartsWithIgnoreCase(text, "postgres://")) return connect;
  const ConnectionString parsed = ConnectionString::Parse(connect);
  if (!IsSqlite(parsed)) return connect;
  const auto path = parsed.GetAny({"Data Source", "Database", "DataSource"});
  if (!path || path->empty() || *path == ":memory:" || (*path)[0] == '/')
    return connect;
  // Purely textual: with cwd /home/u, data/../x.db becomes /home/u/x.db, whether or not the file
  // exists.
  const std::string absolute = (cwd / *path).lexically_normal().string();
  std::string quoted = "\"";
  for (char c : absolute) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  std::string rest = parsed.Format({"Data Source", "Database", "DataSource"});
  if (!rest.empty() && rest.back() != ';') rest += ';';
  // The path is written last, as Data Source, whichever of the three keys it came from.
  return rest + "Data Source=" + quoted;
}

}  // namespace tarnwick::cli
