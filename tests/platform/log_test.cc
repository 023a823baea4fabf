// The logger's line helpers (ValidUtf8 itself: utf8_test.cc) and the standard-error logger: text made into
// one valid, printable line, and whole lines from several threads at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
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
    StderrLogger log("tarnwick-test", false, 4 << 20);  // room for every line: none dropped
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
  for (const bool verbose : {false, true}) {
    const std::string text = CaptureStderr([&] {
      StderrLogger log("p", verbose);
      log.Write(Logger::Level::kNotice, "notice");
      log.Write(Logger::Level::kDetail, "detail");
    });
    EXPECT_EQ(text, verbose ? "p: notice\np: detail\n" : "p: notice\n");
  }
}

// Standard error a pipe that nobody reads: a thread serving clients must not
// stop on a log line. Every line either reaches the pipe or is counted in a
// later line that does.
TEST(LoggerTest, AFullStderrPipeDropsAndCountsLinesInsteadOfBlocking) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);
  constexpr int kLines = 5000;  // 500 KB: more than the pipe and the queue together
  const std::string filler(90, '.');
  std::string text;
  int lasts_written = 0;
  {
    StderrLogger log("t", false, 64 * 1024);
    auto writes = std::async(std::launch::async, [&] {
      for (int i = 0; i < kLines; ++i) log.Write(Logger::Level::kNotice, std::to_string(i) + filler);
    });
    const bool returned = writes.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
      ::dup2(saved, STDERR_FILENO);
      FAIL() << "Write blocked on a pipe that nobody reads";
    }
    // Now drain it, so that a last line gets through with the count.
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    char buffer[65536];
    const auto drain = [&] {
      for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    };
    drain();
    // The queue may still be full when the reader comes back (the writer
    // thread has not run since): "last" is then dropped and counted like any
    // other line, so it is written again until one gets through.
    for (int i = 0; i < 2000 && text.find("last\n") == std::string::npos; ++i) {  // 20 s at most
      log.Write(Logger::Level::kNotice, "last");
      ++lasts_written;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      drain();
    }
  }
  // What the logger wrote as it ended (a "last" still queued above).
  char rest[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], rest, sizeof rest)) > 0;) text.append(rest, static_cast<std::size_t>(n));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[0]);

  int whole = 0;
  long dropped = 0;
  int lasts_seen = 0;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ASSERT_EQ(line.rfind("t: ", 0), 0u) << line;
    line.erase(0, 3);
    if (line.rfind("(", 0) == 0) {
      const std::size_t close = line.find(") ");
      ASSERT_NE(close, std::string::npos) << line;
      dropped += std::stol(line.substr(1));
      line.erase(0, close + 2);
    }
    if (line == "last") {
      ++lasts_seen;
    } else {
      EXPECT_EQ(line.substr(line.find('.')), filler) << "a line arrived whole";
      ++whole;
    }
  }
  EXPECT_EQ(start, text.size()) << "the text ends with a whole line";
  EXPECT_GE(lasts_seen, 1) << "no line got through once the pipe was read again";
  EXPECT_GT(dropped, 0) << "the queue is smaller than what was written";
  EXPECT_EQ(whole + lasts_seen + dropped, kLines + lasts_written) << "every line arrived or was counted";
}

}  // namespace
}  // namespace tarnwick
