// The lists the example windows show from the sample database (tarnwick-demo
// --create-sample PATH): one with text item data, one with real item data
// (and a NULL), one with integer item data and a WHERE part.
//
// A test may show other lists: TARNWICK_EXAMPLE_LISTS holds one list a line,
// "caption<TAB>table<TAB>display<TAB>item data<TAB>where".
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

struct SampleLookup {
  std::string label;      // the combo box's caption
  std::string list;       // the table, which names the list
  std::string display;    // the column shown
  std::string item_data;  // the column kept as item data
  std::string where;      // "" for every row
};

inline std::vector<SampleLookup> SampleLookups() {
  std::vector<SampleLookup> lists;
  if (const char* given = std::getenv("TARNWICK_EXAMPLE_LISTS")) {
    std::istringstream lines(given);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      f.resize(5);
      if (!f[1].empty()) lists.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return lists;
  }
  return {
      {"Country", "Countries", "Name", "Code", ""},
      {"Unit", "Units", "Label", "Factor", ""},
      {"Article", "Articles", "Name", "ID", "Active=1"},
  };
}
