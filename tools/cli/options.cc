#include "tools/cli/options.h"

#include <charconv>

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
  if (word == "describe") return Command::kDescribe;
  if (word == "help") return Command::kHelp;
  throw UsageError("unknown command '" + word + "' (use get, refresh, watch, describe or help)");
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
  bool have_command = false;
  bool only_operands = false;
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_operands || a.empty() || a[0] != '-' || a == "-") {
      if (!have_command) {
        o.command = ParseCommand(a);
        have_command = true;
      } else {
        operands.push_back(a);
      }
      continue;
    }
    if (a == "--") {
      only_operands = true;
      continue;
    }
    // --name=value, --name value, -x value
    std::string name = a;
    std::optional<std::string> inline_value;
    if (a.rfind("--", 0) == 0) {
      if (const auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        inline_value = a.substr(eq + 1);
      }
    }
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
      return args[++i];
    };
    const auto flag = [&] {
      if (inline_value) throw UsageError("option " + name + " takes no value");
    };
    if (name == "-h" || name == "--help") {
      flag();
      o.command = Command::kHelp;
      return o;
    } else if (name == "--version") {
      flag();
      o.command = Command::kVersion;
      return o;
    } else if (name == "-c" || name == "--connect") {
      o.connect = value();
    } else if (name == "--connect-file") {
      o.connect_file = value();
    } else if (name == "-f" || name == "--format") {
      o.format = ParseFormat(value());
    } else if (name == "--null") {
      o.null_text = value();
      o.null_text_set = true;
    } else if (name == "-e" || name == "--events") {
      flag();
      o.events = true;
    } else if (name == "-q" || name == "--quiet") {
      flag();
      o.quiet = true;
    } else if (name == "-t" || name == "--timeout") {
      o.timeout = ParseSeconds(value());
    } else if (name == "-a" || name == "--address") {
      o.address = value();
    } else if (name == "-n" || name == "--name") {
      o.refresh_name = value();
    } else if (name == "--dir") {
      o.typelib_dir = value();
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  if (!have_command) return o;  // help

  if (o.connect && o.connect_file) throw UsageError("give -c or --connect-file, not both");
  if (!o.null_text_set) o.null_text = o.format == Format::kTable ? "NULL" : o.format == Format::kTsv ? "\\N" : "";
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
      if (o.refresh_name && o.command != Command::kRefresh) throw UsageError("--name belongs to the refresh command");
      break;
    case Command::kDescribe:
      if (!operands.empty()) throw UsageError("describe takes no lists");
      break;
    case Command::kHelp:
    case Command::kVersion:
      break;
  }
  return o;
}

}  // namespace tarnwick::cli
