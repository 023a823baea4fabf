// tarnwick-client-demo: the list cache as a client application sees it.
// Connects to the session bus (the bus starts tarnwick-server on demand),
// creates an ADComboDB object, registers three lists on the sample SQLite
// database, prints the events as they arrive and then each list as a table.
//
//   tarnwick-client-demo [--create-sample] DATABASE
#include <chrono>
#include <iostream>
#include <string>

#include "client/combo_db.h"
#include "client/session.h"
#include "platform/automation_error.h"
#include "tools/sample_database.h"
#include "tools/table_format.h"

int main(int argc, char** argv) {
  bool create = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--create-sample") create = true;
    else path = a;
  }
  if (path.empty()) {
    std::cerr << "usage: tarnwick-client-demo [--create-sample] DATABASE\n";
    return 2;
  }
  try {
    if (create) tarnwick::CreateSampleDatabase(path);
    auto session = tarnwick::client::Session::Connect();
    auto db = session.CreateObject();
    std::cout << "object " << db->Path() << " in server " << db->Server() << "\n";
    bool ready = false;
    db->OnDataSourceReady([](const std::string& name) { std::cout << "event: DataSourceReady(" << name << ")\n"; });
    db->OnReady([&] {
      std::cout << "event: Ready\n";
      ready = true;
    });
    db->Init(0);
    const std::string connect = "Data Source=" + path;
    db->AddComboList(connect, "Articles", "Name", "ID", "Active=1");
    db->AddComboList(connect, "Countries", "Name", "Code");
    db->AddComboList(connect, "Units", "Label", "Code");
    if (!session.RunUntil([&] { return ready; }, std::chrono::seconds(30))) {
      std::cerr << "no Ready event within 30 s\n";
      return 1;
    }
    for (const char* list : {"Articles", "Countries", "Units"}) {
      auto rs = db->ComboList(list);
      std::cout << "\n" << list << " (" << (rs ? rs->RecordCount() : 0) << " rows)\n";
      if (rs) std::cout << tarnwick::FormatTable(rs->Block());
    }
    db->Release();
    return 0;
  } catch (const tarnwick::AutomationError& e) {
    std::cerr << "error " << e.HexNumber() << " from " << e.source() << ": " << e.description() << "\n";
    return 1;
  }
}
