/*
 * Exercises LogWriter on temporary folders: push offers a line to a bounded queue and tells
 * whether it was taken, start lets the queue drain into one file per UTC day, and shutdown returns
 * once the queued lines are written. The tests that build a writer hand it a clock of their own
 * and so choose the day that names the file. They read files back only after shutdown, since until
 * then lines may still be waiting. Some push before start, to fix what the queue holds when
 * draining begins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log_writer.h"
#include "support/test_support.h"

namespace palvex::logging {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(int64_t unix_seconds) { return system_clock::time_point(seconds(unix_seconds)); }

// 2026-03-14T23:59:59Z and the next second, 2026-03-15T00:00:00Z.
constexpr int64_t kLastSecondOfDay = 1773532799;

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line ends as written. A file that cannot be opened gives an empty text, so a
  // match with a non-empty text also proves that the file exists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // The directory iterator promises no order, so the names are sorted before a test compares them.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LogWriter, FileNameIsTheUtcDate) {
  // Two neighbouring seconds on either side of midnight UTC give two names; the epoch shows that
  // month and day keep two digits.
  EXPECT_EQ(log_file_name(at(kLastSecondOfDay)), "palvex-system.log.2026-03-14");
  EXPECT_EQ(log_file_name(at(kLastSecondOfDay + 1)), "palvex-system.log.2026-03-15");
  EXPECT_EQ(log_file_name(at(0)), "palvex-system.log.1970-01-01");
}

TEST(LogWriter, FullQueueDropsNewLinesAndKeepsTheQueuedOnesInOrder) {
  testing::TempDir dir;
  auto writer = std::make_shared<LogWriter>(dir.path(), 5, [] { return at(kLastSecondOfDay); });
  // Not started yet, so nothing drains the queue while it fills.
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    bool queued = writer->push(line);
    EXPECT_EQ(queued, i < 5) << i;
    if (i < 5) expected += line;
  }
  writer->start();
  writer->shutdown();
  EXPECT_EQ(read_file(dir.path() / "palvex-system.log.2026-03-14"), expected);
  // Once shut down, the writer refuses a line rather than queue it where nothing would write it.
  EXPECT_FALSE(writer->push("after shutdown\n"));
}

TEST(LogWriter, ShutdownFlushesEveryQueuedLine) {
  testing::TempDir dir;
  auto writer = std::make_shared<LogWriter>(dir.path(), kQueueCapacity, [] { return at(kLastSecondOfDay); });
  writer->start();
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "event " + std::to_string(i) + "\n";
    // A refused line ends the test here, so the backlog has to stay within kQueueCapacity while
    // the writer drains.
    ASSERT_TRUE(writer->push(line));
    expected += line;
  }
  writer->shutdown();
  writer->shutdown();  // a second call is harmless
  EXPECT_EQ(read_file(dir.path() / "palvex-system.log.2026-03-14"), expected);
}

TEST(LogWriter, NewFileBeginsAtMidnightUtc) {
  testing::TempDir dir;
  // The clock reads this by reference and may be called from another thread than the test's, hence
  // the atomic.
  std::atomic<int64_t> now{kLastSecondOfDay};
  auto writer = std::make_shared<LogWriter>(dir.path(), kQueueCapacity, [&now] { return at(now.load()); });
  ASSERT_TRUE(writer->push("before midnight\n"));
  writer->start();
  writer->shutdown();

  now = kLastSecondOfDay + 1;
  // A second writer is needed because the first takes no more lines after its shutdown.
  auto next = std::make_shared<LogWriter>(dir.path(), kQueueCapacity, [&now] { return at(now.load()); });
  ASSERT_TRUE(next->push("after midnight\n"));
  next->start();
  next->shutdown();

  EXPECT_EQ(file_names(dir.path()),
            (std::vector<std::string>{"palvex-system.log.2026-03-14", "palvex-system.log.2026-03-15"}));
  EXPECT_EQ(read_file(dir.path() / "palvex-system.log.2026-03-14"), "before midnight\n");
  EXPECT_EQ(read_file(dir.path() / "palvex-system.log.2026-03-15"), "after midnight\n");
}

TEST(LogWriter, LinesOfOneBatchSplitAtMidnight) {
  testing::TempDir dir;
  // Every line asks the clock once; the third line falls on the next UTC day.
  std::atomic<int> calls{0};
  auto writer = std::make_shared<LogWriter>(dir.path(), kQueueCapacity, [&calls] {
    // The calls see 0, 1 and 2, so a and b get the last second of the 14th and c the first of the
    // 15th. An extra clock read anywhere would shift the split.
    return at(calls++ < 2 ? kLastSecondOfDay : kLastSecondOfDay + 1);
  });
  // All three lines are queued before start, so they are waiting together when draining begins.
  for (const char* line : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(writer->push(line));
  writer->start();
  writer->shutdown();
  EXPECT_EQ(read_file(dir.path() / "palvex-system.log.2026-03-14"), "a\nb\n");
  EXPECT_EQ(read_file(dir.path() / "palvex-system.log.2026-03-15"), "c\n");
}

TEST(LogWriter, SecondStartOnTheSameDayAppends) {
  testing::TempDir dir;
  for (const char* line : {"first run\n", "second run\n"}) {
    // A new writer on the same folder and day stands for a restart of the program. If opening the
    // day file emptied it, only the second line would be left.
    auto writer = std::make_shared<LogWriter>(dir.path(), kQueueCapacity, [] { return at(kLastSecondOfDay); });
    writer->start();
    ASSERT_TRUE(writer->push(line));
    writer->shutdown();
  }
  EXPECT_EQ(read_file(dir.path() / "palvex-system.log.2026-03-14"), "first run\nsecond run\n");
}

TEST(LogWriter, MissingFolderLosesLinesWithoutHarm) {
  testing::TempDir dir;
  auto writer = std::make_shared<LogWriter>(dir.path() / "absent", kQueueCapacity, [] { return at(kLastSecondOfDay); });
  writer->start();
  // The result speaks only of the queue, so it is true although the line cannot be written later.
  EXPECT_TRUE(writer->push("nowhere to go\n"));
  writer->shutdown();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(LogWriter, ALinkInPlaceOfTheDayFileIsNeverFollowed) {
  testing::TempDir dir;
  const auto target = dir.path() / "elsewhere";
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // link is made.
  std::ofstream(target) << "untouched";
  std::filesystem::create_symlink(target, dir.path() / log_file_name(at(kLastSecondOfDay)));
  auto writer = std::make_shared<LogWriter>(dir.path(), 16, [] { return at(kLastSecondOfDay); });
  writer->start();
  ASSERT_TRUE(writer->push("a line\n"));
  writer->shutdown();
  // Had the writer opened the link, the line would have been added to the target.
  EXPECT_EQ(read_file(target), "untouched");
}

}  // namespace
}  // namespace palvex::logging
