/*
 * Tests the text logger by running each case through a Logger whose TextHandler writes to an
 * in-memory stream at Info level, then comparing the captured lines with their timestamp removed.
 * The cases cover how attributes are formatted and quoted, attributes bound with With coming
 * before the record's own, and the names printed for levels that have no name of their own.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tavrin::log {
namespace {

using namespace std::chrono_literals;

// The Logger lives in an inner scope so it is destroyed before fclose; the buffer and length from
// open_memstream are only final once the stream is closed.
std::string capture(const std::function<void(const Logger&)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  {
    Logger lg(std::make_shared<TextHandler>(mem, Level::Info));
    fn(lg);
  }
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// Strips the leading "time=... " so lines compare exactly.
std::string withoutTime(const std::string& line) {
  const auto sp = line.find(' ');
  // rfind at position 0 matches only a prefix, so this fails unless the line starts with the time
  // attribute.
  EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
  return line.substr(sp + 1);
}

TEST(Logger, TextLinesWithAttributesAndQuoting) {
  const Error err("dial tcp: connection refused");
  std::string out = capture([&](const Logger& lg) {
    lg.Info("tavrin platform agent starting", {{"version", "0.0.2"}, {"platformUrl", "https://p.example"}});
    // The duration 90s is expected as 1m30s. The Debug record below falls under the Info
    // threshold, so only three lines come out.
    lg.Warn("backing off", {{"failures", 3}, {"delay", 90s}});
    lg.Error("agent stopped", {{"error", err}, {"empty", ""}, {"eq", "a=b"}});
    lg.Debug("dropped");
  });
  auto lines = out;
  std::vector<std::string> got;
  size_t pos = 0;
  while ((pos = lines.find('\n')) != std::string::npos) {
    got.push_back(withoutTime(lines.substr(0, pos)));
    lines.erase(0, pos + 1);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "level=INFO msg=\"tavrin platform agent starting\" version=0.0.2 platformUrl=https://p.example");
  EXPECT_EQ(got[1], "level=WARN msg=\"backing off\" failures=3 delay=1m30s");
  EXPECT_EQ(got[2], "level=ERROR msg=\"agent stopped\" error=\"dial tcp: connection refused\" empty=\"\" eq=\"a=b\"");
}

TEST(Logger, WithBindsAttributesBeforeRecordOnes) {
  std::string out = capture([](const Logger& lg) { lg.With({{"opId", "op-1"}}).Info("x", {{"k", true}}); });
  EXPECT_NE(out.find("msg=x opId=op-1 k=true\n"), std::string::npos) << out;
}

TEST(Logger, LevelNames) {
  EXPECT_EQ(LevelName(Level::Info), "INFO");
  // Levels without a name print as a named level plus an offset: 2 as INFO+2, -2 as DEBUG+2.
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelName(static_cast<Level>(-2)), "DEBUG+2");
  EXPECT_EQ(LevelName(Level::Error), "ERROR");
}

}  // namespace
}  // namespace tavrin::log
