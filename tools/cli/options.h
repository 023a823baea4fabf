// The tarnwick command line, parsed: the command, the lists to register
// ("NAME:DISPLAY,ITEMDATA[:WHERE]"), where the connection string comes
// from, and the output options. Parsing follows getopt_long's rules, as
// the tools users know do: combined short options (-eq), values attached
// (-fjson, --format=json) or separate, unique abbreviations of long
// options, options anywhere among the operands, and `--` ending options.
// It reads no file and no environment; the caller resolves the connection
// string (see ResolveConnectString in commands.h).
//
// Value types only. ParseArguments uses getopt_long, whose state is global:
// call it from one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::cli {

// kUsage: no arguments at all, which earns the short usage and status 2.
enum class Command { kGet, kRefresh, kWatch, kStatus, kDescribe, kSample, kHelp, kVersion, kUsage };
enum class Format { kTable, kCsv, kTsv, kJson };

// One list: AddComboList's tableorquery, columnvisible, columnItemData and
// (optional, may be empty) wherepart.
struct ListSpec {
  std::string name;
  std::string display;
  std::string item_data;
  std::string where;
  friend bool operator==(const ListSpec&, const ListSpec&) = default;
};

struct Options {
  Command command = Command::kHelp;
  std::optional<std::string> connect;       // -c STRING
  std::optional<std::string> connect_file;  // --connect-file FILE ("-" = stdin)
  std::vector<ListSpec> lists;
  Format format = Format::kTable;
  std::string null_text = "NULL";           // how tables, CSV... show NULL (set per format)
  bool null_text_set = false;
  bool events = false;
  bool quiet = false;
  std::chrono::seconds timeout{60};
  std::string address;                      // bus address; empty = the session bus
  std::optional<std::string> refresh_name;  // refresh --name: one list, else all
  std::string typelib_dir;                  // describe --dir
  std::string sample_file;                  // sample FILE
};

// A command line that cannot be run; what() says why, for the user.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// argv[0] is the program name. Throws UsageError.
Options ParseArguments(const std::vector<std::string>& args);

// "Articles:Name,ID:Active=1" -> {Articles, Name, ID, Active=1}. The name
// ends at the first ':', the two columns at the next one; the rest, which
// may hold ':' itself, is the filter. The name goes into the SQL as it is
// (SELECT DISPLAY,ITEMDATA FROM NAME ...), so it must be a plain table name
// (letters, digits, '_' and '$', not starting with a digit; dotted for a
// schema), one the database quotes itself ("Order Lines", [x], `x`), or a
// query in parentheses; a bare SELECT or WITH query is put in parentheses.
// Every part must be UTF-8. Throws UsageError.
ListSpec ParseListSpec(const std::string& text);

}  // namespace tarnwick::cli
