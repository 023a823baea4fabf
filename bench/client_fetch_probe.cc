// tarnwick-bench-client-probe: the C++ client library's side of the Python
// benchmark (bench/python_fetch_bench.py), so that the Python layer's cost
// is measured against the library it binds, on the same server and lists,
// within the same run. For each list: ComboList plus RecordCount (the rows
// are not read), the previous record set held as a form holds it, timed
// `reps` times; prints one line per list:
//   <list> <ns> <ns> ...
//
// Usage: tarnwick-bench-client-probe ADDRESS CONNECT REPS CACHE(0|1) LIST...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tarnwick/client.h>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s ADDRESS CONNECT REPS CACHE LIST...\n", argv[0]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  try {
    tarnwick::client::SessionOptions options;
    options.cache_lists = std::atoi(argv[4]) != 0;
    auto session = tarnwick::client::Session::ConnectTo(argv[1], options);
    auto db = session.CreateObject();
    db->Init(0);
    const int reps = std::atoi(argv[3]);
    std::vector<std::string> lists(argv + 5, argv + argc);
    for (const auto& l : lists) db->AddComboList(argv[2], l, "name", "id");
    long long total = 0;
    for (const auto& l : lists) {
      // Held between fetches as a form holds its combo's record set.
      auto held = db->ComboList(l);  // loads it
      std::printf("%s", l.c_str());
      for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        held = db->ComboList(l);
        total += held->RecordCount();
        const auto t1 = Clock::now();
        std::printf(" %lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
      }
      std::printf("\n");
    }
    db->Release();
    return total > 0 ? 0 : 1;
  } catch (const tarnwick::client::AutomationError& e) {
    std::fprintf(stderr, "error %s (%s): %s\n", e.HexNumber().c_str(), e.source().c_str(), e.description().c_str());
    return 1;
  }
}
