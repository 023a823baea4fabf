// combo_box: fills a list the way a combo box does, with the C++ client
// library (libtarnwick-client). Each entry gets the display text and keeps
// the item data (what the application stores when the user picks the entry).
//
// Build it against the installed library with either of
//   c++ -std=c++20 combo_box.cc $(pkg-config --cflags --libs tarnwick-client)
//   find_package(Tarnwick) + target_link_libraries(... Tarnwick::client)
// (examples/standalone/CMakeLists.txt).
//
//   combo_box CONNECTSTRING TABLE DISPLAY ITEMDATA [WHERE]
//
// Uses the session bus (DBUS_SESSION_BUS_ADDRESS), which starts
// tarnwick-server when none runs, or without one the user's own server at
// its private socket (started likewise). A relative SQLite file is taken relative
// to the server's working folder, so pass an absolute path.
#include <cstdio>
#include <string>
#include <vector>

#include <tarnwick/client.h>

namespace {

// A stand-in for a toolkit's combo box: entries with text and item data.
class ComboBox {
 public:
  void Clear() { entries_.clear(); }
  void AddItem(std::string text, std::string item_data) { entries_.push_back({std::move(text), std::move(item_data)}); }
  void Show() const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      std::printf("  [%zu] %-24s item data %s\n", i, entries_[i].text.c_str(), entries_[i].item_data.c_str());
  }
  std::size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string text;
    std::string item_data;
  };
  std::vector<Entry> entries_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: combo_box CONNECTSTRING TABLE DISPLAY ITEMDATA [WHERE]\n");
    return 2;
  }
  const std::string table = argv[2];
  try {
    auto session = tarnwick::client::Session::Connect();
    auto db = session.CreateObject();
    db->OnDataSourceReady([](const std::string& name) { std::printf("event: DataSourceReady(%s)\n", name.c_str()); });
    db->Init(0);
    db->AddComboList(argv[1], table, argv[3], argv[4], argc == 6 ? argv[5] : "");

    // ComboList loads the list if it is not loaded yet (events arrive meanwhile).
    auto rs = db->ComboList(table);
    if (!rs) {
      std::fprintf(stderr, "no list named %s\n", table.c_str());
      return 1;
    }
    ComboBox box;
    for (auto row : *rs) {
      const tarnwick::client::FieldValue text = row[0];
      const tarnwick::client::FieldValue data = row[1];
      box.AddItem(text.ToString(), data.IsNull() ? "NULL" : data.ToString());
    }
    std::printf("%s: %zu entries\n", table.c_str(), box.Count());
    box.Show();
    db->Release();
    return 0;
  } catch (const tarnwick::client::AutomationError& e) {
    std::fprintf(stderr, "error %s (%s): %s\n", e.HexNumber().c_str(), e.source().c_str(), e.description().c_str());
    return 1;
  }
}
