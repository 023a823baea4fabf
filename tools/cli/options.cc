#include "tools/cli/options.h"

#include <getopt.h>

#include <charconv>
#include <memory>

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
  if (word == "help") return Command::kHelp;
  throw UsageError("unknown command '" + word + "' (use get, refresh, watch, status, describe or help)");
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

}  // namespace

ListSpec ParseListSpec(const std::string& text) {
  const auto bad = [&](const std::string& why) {
    return UsageError("list '" + text + "': " + why + " (write NAME:DISPLAY,ITEMDATA or NAME:DISPLAY,ITEMDATA:WHERE)");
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
  return spec;
}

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
  for (;;) {
    const int c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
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
  operands.erase(operands.begin());

  if (o.connect && o.connect_file) throw UsageError("give -c or --connect-file, not both");
  if (!o.null_text_set) o.null_text = o.format == Format::kTable ? "NULL" : o.format == Format::kTsv ? "\\N" : "";
  if (o.refresh_name && o.command != Command::kRefresh) throw UsageError("--name belongs to the refresh command");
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
    case Command::kHelp:
    case Command::kVersion:
    case Command::kUsage:
      break;
  }
  return o;
}

}  // namespace tarnwick::cli
