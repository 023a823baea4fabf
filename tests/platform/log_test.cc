// The logger's line helpers (ValidUtf8 itself: utf8_test.cc) and the standard-error logger: text made into
// one valid, printable line, and whole lines from several threads at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"

namespace tarnwick {
namespace {

TEST(LoggerTest, OneLineIsPrintableAndBounded) {
  EXPECT_EQ(OneLine("two\nlines\r\tand\x7F"), "two lines  and ");
  EXPECT_EQ(OneLine("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(OneLine(std::string(50, 'x'), 10), std::string(10, 'x') + "...");
  // Cut before a character that would not fit whole: "ä" is two bytes.
  EXPECT_EQ(OneLine("abc\xC3\xA4", 4), "abc...");
  EXPECT_EQ(OneLine("short", 10), "short");
}

// Runs `body` with standard error going to a file, and returns the file.
std::string CaptureStderr(const std::function<void()>& body) {
  char path[] = "/tmp/tarnwick-log-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  return text;
}

TEST(LoggerTest, StderrLinesStayWholeWhenThreadsWriteAtOnce) {
  constexpr int kThreads = 4, kLines = 300;
  const std::string filler(300, '.');
  const std::string text = CaptureStderr([&] {
    StderrLogger log("tarnwick-test", false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.Write(Logger::Level::kNotice, "thread " + std::to_string(t) + filler);
      });
    for (auto& th : threads) th.join();
    log.Write(Logger::Level::kDetail, "not verbose: dropped");
  });
  std::map<std::string, int> seen;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    ++seen[text.substr(start, end - start)];
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "the text ends with a whole line";
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads)) << "every line is one of the lines written";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ((seen["tarnwick-test: thread " + std::to_string(t) + filler]), kLines);
}

TEST(LoggerTest, DetailLinesOnlyWhenVerbose) {
  const std::string text = CaptureStderr([] {
    StderrLogger quiet("q", false), verbose("v", true);
    for (Logger* l : {static_cast<Logger*>(&quiet), static_cast<Logger*>(&verbose)}) {
      l->Write(Logger::Level::kNotice, "notice");
      l->Write(Logger::Level::kDetail, "detail");
    }
  });
  EXPECT_EQ(text, "q: notice\nv: notice\nv: detail\n");
}

}  // namespace
}  // namespace tarnwick
