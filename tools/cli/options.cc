#include "tools/cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <string_view>
#include <memory>

#include "platform/base/utf8.h"

namespace tarnwick::cli {
namespace {

bool Blank(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

Format ParseFormat(const std::string& v) {
  if (v == "table") return Format::kTable;
  if (v == "csv") return Format::kCsv;
  if (v == "tsv") return Format::kTsv;
  if (v == "json") return Format::kJson;
  throw UsageError("unknown format '" + v + "' (use table, csv, tsv or json)");
}

std::chrono::seconds ParseSeconds(const std::string& v) {
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 86400)
    throw UsageError("--timeout wants whole seconds from 1 to 86400, not '" + v + "'");
  return std::chrono::seconds(n);
}

Command ParseCommand(const std::string& word) {
  if (word == "get") return Command::kGet;
  if (word == "refresh") return Command::kRefresh;
  if (word == "watch") return Command::kWatch;
  if (word == "status") return Command::kStatus;
  if (word == "describe") return Command::kDescribe;
  if (word == "sample") return Command::kSample;
  if (word == "help") return Command::kHelp;
  throw UsageError("unknown command '" + word + "' (use get, refresh, watch, status, describe, sample or help)");
}

// Values of the long options that have no short form.
enum LongOnly : int { kOptConnectFile = 256, kOptNull, kOptDir, kOptVersion };

// A leading '+' would stop at the first operand; without it GNU getopt
// permutes, so options may follow the command and the lists, as they always
// could. The leading ':' reports a missing value apart from an unknown option.
constexpr const char* kShortOptions = ":hc:f:eqt:a:n:";
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {"connect", required_argument, nullptr, 'c'},
    {"connect-file", required_argument, nullptr, kOptConnectFile},
    {"format", required_argument, nullptr, 'f'},
    {"null", required_argument, nullptr, kOptNull},
    {"events", no_argument, nullptr, 'e'},
    {"quiet", no_argument, nullptr, 'q'},
    {"timeout", required_argument, nullptr, 't'},
    {"address", required_argument, nullptr, 'a'},
    {"name", required_argument, nullptr, 'n'},
    {"dir", required_argument, nullptr, kOptDir},
    {nullptr, 0, nullptr, 0},
};

// The option getopt_long complained about, as the user wrote it. `last` is
// the argument it had read last (argv[optind - 1]), `which` its optopt: 0
// for a long option it does not know, else the option's value. A long
// option is named in full, an unknown one as written.
std::string Offender(const std::string& last, int which) {
  const std::string name = last.substr(0, last.find('='));
  if (which == 0) return name;
  if (name.rfind("--", 0) == 0) {
    for (const option* l = kLongOptions; l->name; ++l)
      if (l->val == which && std::string_view(l->name).starts_with(name.substr(2))) return std::string("--") + l->name;
  }
  return "-" + std::string(1, static_cast<char>(which));
}

bool PlainIdentifier(std::string_view part) {
  if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0]))) return false;
  for (const char ch : part)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '$') return false;
  return true;
}

// Whether `text` starts with the keyword `word` (any letter case) and a space.
bool StartsWithKeyword(std::string_view text, std::string_view word) {
  if (text.size() <= word.size() || !std::isspace(static_cast<unsigned char>(text[word.size()]))) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// The name as it goes into FROM: see ParseListSpec in options.h.
std::string TableOrQuery(const std::string& name, const std::function<UsageError(const std::string&)>& bad) {
  const std::string_view n = name;
  const std::size_t start = n.find_first_not_of(" \t");
  const std::string_view t = n.substr(start == std::string_view::npos ? n.size() : start);
  if (StartsWithKeyword(t, "SELECT") || StartsWithKeyword(t, "WITH")) return "(" + name + ")";
  if (t.starts_with('(') || t.starts_with('"') || t.starts_with('[') || t.starts_with('`')) return name;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = n.find('.', from);
    if (!PlainIdentifier(n.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from)))
      throw bad("the name is not a plain table name; quote it as the database does (\"" + name +
                "\"), or write a query in parentheses");
    if (dot == std::string_view::npos) return name;
    from = dot + 1;
  }
}

}  // namespace

ListSpec ParseListSpec(const std::string& text) {
  const auto bad = [&](const std::string& why) {
    return UsageError("list '" + ValidUtf8(text) + "': " + why + " (write NAME:DISPLAY,ITEMDATA or NAME:DISPLAY,ITEMDATA:WHERE)");
  };
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw bad("no columns given");
  ListSpec spec;
  spec.name = text.substr(0, colon);
  if (Blank(spec.name)) throw bad("the name is empty");
  const std::string rest = text.substr(colon + 1);
  const std::size_t colon2 = rest.find(':');
  const std::string columns = rest.substr(0, colon2);
  if (colon2 != std::string::npos) {
    spec.where = rest.substr(colon2 + 1);
    if (Blank(spec.where)) throw bad("the filter after the second ':' is empty");
  }
  const std::size_t comma = columns.find(',');
  if (comma == std::string::npos) throw bad("give both the display and the item-data column");
  spec.display = columns.substr(0, comma);
  spec.item_data = columns.substr(comma + 1);
  if (Blank(spec.display) || Blank(spec.item_data)) throw bad("a column name is empty");
  if (spec.item_data.find(',') != std::string::npos) throw bad("more than two columns");
  // Nothing that is not UTF-8 can travel to the server (D-Bus strings are).
  if (!IsValidUtf8(text)) throw bad("not valid UTF-8 (the locale's character set must be UTF-8)");
  spec.name = TableOrQuery(spec.name, bad);
  return spec;
}

namespace {

// The options each command reads; any other is refused rather than
// ignored. --help and --version end parsing before this.
std::vector<int> AllowedOptions(Command c) {
  switch (c) {
    case Command::kGet:
    case Command::kWatch: return {'c', kOptConnectFile, 'f', kOptNull, 'e', 'q', 't', 'a'};
    case Command::kRefresh: return {'c', kOptConnectFile, 'f', kOptNull, 'e', 'q', 't', 'a', 'n'};
    case Command::kStatus: return {'f', 't', 'a'};
    case Command::kDescribe: return {kOptDir};
    default: return {};
  }
}

std::string OptionName(int value) {
  for (const option* l = kLongOptions; l->name; ++l)
    if (l->val == value)
      return value < 256 ? "-" + std::string(1, static_cast<char>(value)) + "/--" + l->name : std::string("--") + l->name;
  return "-" + std::string(1, static_cast<char>(value));
}

void RefuseOptionsOf(Command command, const std::string& command_word, const std::vector<int>& given) {
  const std::vector<int> allowed = AllowedOptions(command);
  for (const int c : given)
    if (std::find(allowed.begin(), allowed.end(), c) == allowed.end())
      throw UsageError(command_word + " does not take " + OptionName(c));
}

}  // namespace

Options ParseArguments(const std::vector<std::string>& args) {
  Options o;
  if (args.size() <= 1) {
    o.command = Command::kUsage;
    return o;
  }
  // getopt_long permutes its argv: it works on a copy whose strings it may
  // reorder but never writes into.
  std::vector<std::string> storage(args);
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  // getopt keeps its position in globals: optind = 0 starts afresh (GNU),
  // so that parsing twice in one process (the tests) sees every option.
  optind = 0;
  opterr = 0;
  std::vector<int> given;  // the options seen, by value
  for (;;) {
    const int c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    given.push_back(c);
    const std::string value = optarg ? optarg : "";
    switch (c) {
      case 'h':
        o.command = Command::kHelp;
        return o;
      case kOptVersion:
        o.command = Command::kVersion;
        return o;
      case 'c': o.connect = value; break;
      case kOptConnectFile: o.connect_file = value; break;
      case 'f': o.format = ParseFormat(value); break;
      case kOptNull:
        o.null_text = value;
        o.null_text_set = true;
        break;
      case 'e': o.events = true; break;
      case 'q': o.quiet = true; break;
      case 't': o.timeout = ParseSeconds(value); break;
      case 'a': o.address = value; break;
      case 'n': o.refresh_name = value; break;
      case kOptDir: o.typelib_dir = value; break;
      case ':':
        throw UsageError("option " + Offender(argv[static_cast<std::size_t>(optind - 1)], optopt) + " needs a value");
      default: {
        // '?': an unknown option, an ambiguous abbreviation, or a value
        // given to an option that takes none (--events=yes). argv, not
        // args: getopt_long has permuted it.
        const std::string last = argv[static_cast<std::size_t>(optind - 1)];
        const std::string name = Offender(last, optopt);
        if (optopt != 0 && name.rfind("--", 0) == 0) throw UsageError("option " + name + " takes no value");
        if (optopt == 0 && last.rfind("--", 0) == 0) {
          for (const option* l = kLongOptions; l->name; ++l)
            if (std::string_view(l->name).starts_with(name.substr(2)))  // a prefix of more than one
              throw UsageError("option " + name + " is ambiguous");
        }
        throw UsageError("unknown option " + name);
      }
    }
  }
  std::vector<std::string> operands;
  for (int i = optind; i < argc; ++i) operands.emplace_back(argv[static_cast<std::size_t>(i)]);
  if (operands.empty()) {
    // Options alone name no command: say what is missing, as for none.
    throw UsageError("no command given");
  }
  o.command = ParseCommand(operands.front());
  const std::string command_word = operands.front();
  operands.erase(operands.begin());

  if (o.connect && o.connect_file) throw UsageError("give -c or --connect-file, not both");
  if (!o.null_text_set) o.null_text = o.format == Format::kTable ? "NULL" : o.format == Format::kTsv ? "\\N" : "";
  if (o.refresh_name && o.command != Command::kRefresh) throw UsageError("--name belongs to the refresh command");
  RefuseOptionsOf(o.command, command_word, given);
  if (o.connect && !IsValidUtf8(*o.connect)) throw UsageError("the connection string is not valid UTF-8");
  switch (o.command) {
    case Command::kGet:
    case Command::kRefresh:
    case Command::kWatch:
      if (operands.empty()) throw UsageError("name at least one list, e.g. Articles:Name,ID");
      for (const std::string& op : operands) o.lists.push_back(ParseListSpec(op));
      for (std::size_t i = 0; i < o.lists.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (o.lists[i].name == o.lists[j].name) throw UsageError("list '" + o.lists[i].name + "' is named twice");
      if ((o.format == Format::kCsv || o.format == Format::kTsv) && o.lists.size() > 1 && o.command != Command::kWatch)
        throw UsageError("csv and tsv hold one table: name one list, or use --format json");
      break;
    case Command::kStatus:
      if (!operands.empty()) throw UsageError("status takes no lists");
      if (o.format == Format::kCsv || o.format == Format::kTsv) throw UsageError("status prints table or json");
      break;
    case Command::kDescribe:
      if (!operands.empty()) throw UsageError("describe takes no lists");
      break;
    case Command::kSample:
      if (operands.size() != 1) throw UsageError("sample takes one FILE to create");
      o.sample_file = operands.front();
      break;
    case Command::kHelp:
    case Command::kVersion:
    case Command::kUsage:
      break;
  }
  return o;
}

}  // namespace tarnwick::cli
