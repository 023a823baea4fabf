// Damaged SQLite files through a real load: each input is written as a
// database file, opened by the SQLite provider as a list's connection string
// names it, and a list is read from it. Every failure must be an
// AutomationError (anything else escapes and fails the run), and the texts
// an error reply carries (ValidUtf8 of each, as NewErrorReply sends them)
// must be UTF-8 that glibc's own decoder accepts: a damaged schema's bytes
// end up in SQLite's messages.
#include <iconv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/base/automation_error.h"
#include "platform/base/utf8.h"
#include "platform/drivers/builtin/builtin_drivers.h"

namespace {

// An independent judge: iconv from UTF-8 refuses ill-formed input (EILSEQ)
// and a truncated end (EINVAL).
bool GlibcAcceptsUtf8(const std::string& s) {
  static const iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string in = s;
  char* inp = in.data();
  std::size_t inleft = in.size();
  std::string out(in.size() * 4 + 4, '\0');
  char* outp = out.data();
  std::size_t outleft = out.size();
  return iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<std::size_t>(-1) && inleft == 0;
}

void CheckFitForTheBus(const tarnwick::AutomationError& e) {
  for (const std::string* text : {&e.description(), &e.source(), &e.help_file()}) {
    const std::string sent = tarnwick::ValidUtf8(*text);
    if (!GlibcAcceptsUtf8(sent) || sent.find('\0') != std::string::npos) std::abort();
  }
  if (e.description().empty()) std::abort();  // a failure always says what failed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/tarnwick-sqlite-file-fuzz-" + std::to_string(::getpid()) + ".db";
  static const tarnwick::ProviderRegistry providers = tarnwick::BuiltinProviders();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    // A short limit: a damaged file may hold loops (a page pointing back).
    auto session = providers.Connect("Data Source=" + path + ";Command Timeout=2");
    for (const char* list : {"SELECT name, id FROM Items", "SELECT name, sql FROM sqlite_schema"}) {
      try {
        session->Query(list);
      } catch (const tarnwick::AutomationError& e) {
        CheckFitForTheBus(e);
      }
    }
  } catch (const tarnwick::AutomationError& e) {
    CheckFitForTheBus(e);
  }
  return 0;
}
