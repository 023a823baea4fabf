// The lists the example windows show from the sample database (tarnwick-demo
// --create-sample PATH): one with text item data, one with real item data
// (and a NULL), one with integer item data and a WHERE part.
#pragma once

struct SampleLookup {
  const char* label;      // the combo box's caption
  const char* list;       // the table, which names the list
  const char* display;    // the column shown
  const char* item_data;  // the column kept as item data
  const char* where;      // "" for every row
};

inline constexpr SampleLookup kSampleLookups[] = {
    {"Country", "Countries", "Name", "Code", ""},
    {"Unit", "Units", "Label", "Factor", ""},
    {"Article", "Articles", "Name", "ID", "Active=1"},
};
