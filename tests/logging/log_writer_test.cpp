#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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

// A disk with a few bytes left: a write takes what fits (a short write) and
// one that finds no room fails with ENOSPC, as write(2) does on a full disk.
class NearlyFullDisk {
 public:
  explicit NearlyFullDisk(size_t free) : free_(free) {}

  LogWriter::FileWrite file_write() {
    return [this](int fd, const char* data, size_t size) -> ssize_t {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_ == 0) {
        ++failures_;
        changed_.notify_all();
        errno = ENOSPC;
        return -1;
      }
      const ssize_t n = ::write(fd, data, std::min(size, free_));
      if (n > 0) free_ -= static_cast<size_t>(n);
      return n;
    };
  }
  // Waits until `count` writes have failed: the writer has met the full disk.
  bool wait_for_failures(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return failures_ >= count; });
  }
  void make_room() {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = 1 << 20;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t free_;
  int failures_ = 0;
};

TEST(LogWriter, OnAFullDiskLinesAreWholeOrDroppedAndTheLossIsToldOnceThereIsRoom) {
  testing::TempDir dir;
  // Room for three of the seven-byte lines and four bytes of the fourth.
  NearlyFullDisk disk(25);
  auto writer = std::make_shared<LogWriter>(dir.path(), kQueueCapacity, [] { return at(kLastSecondOfDay); },
                                            disk.file_write());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer->push("line " + std::to_string(i) + "\n"));
  writer->start();
  ASSERT_TRUE(disk.wait_for_failures(1));
  // Still full: the loss line cannot be written either, and this line is lost too.
  ASSERT_TRUE(writer->push("line 10\n"));
  ASSERT_TRUE(disk.wait_for_failures(2));
  disk.make_room();
  ASSERT_TRUE(writer->push("line 11\n"));
  writer->shutdown();

  const std::string text = read_file(dir.path() / "palvex-system.log.2026-03-14");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start <= text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines[1], "line 1");
  EXPECT_EQ(lines[2], "line 2");
  EXPECT_TRUE(lines[3].ends_with(
      " WARN palvex_system_lib::logging: log lines dropped dropped=8 detail=No space left on device"))
      << lines[3];
  EXPECT_EQ(lines[4], "line 11");
  EXPECT_EQ(lines[5], "");  // the file ends with a whole line
}

// In a child of its own: a tmpfs with one page left (the other holds a
// filler file) in a mount namespace of the child's, a writer whose batch
// does not fit, then the filler removed and a second writer's line. Sends
// the day's file back over `out`. 77: the system allows no such namespace.
int write_on_a_full_tmpfs(const std::filesystem::path& dir, int out) {
  const std::string uid_map = "0 " + std::to_string(getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(getgid()) + " 1";
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << uid_map;
  std::ofstream("/proc/self/gid_map") << gid_map;
  if (mount("none", dir.c_str(), "tmpfs", 0, "size=8k") != 0) return 77;
  const std::filesystem::path filler = dir / "filler";
  std::ofstream(filler) << std::string(4096, 'f');
  {
    auto writer = std::make_shared<LogWriter>(dir, kQueueCapacity, [] { return at(kLastSecondOfDay); });
    for (int i = 0; i < 200; ++i) writer->push("line " + std::to_string(1000 + i) + std::string(38, '.') + "\n");
    writer->start();
    writer->shutdown();
  }
  std::filesystem::remove(filler);
  {
    auto writer = std::make_shared<LogWriter>(dir, kQueueCapacity, [] { return at(kLastSecondOfDay); });
    writer->start();
    writer->push("after room was made\n");
    writer->shutdown();
  }
  const std::string text = read_file(dir / "palvex-system.log.2026-03-14");
  return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

TEST(LogWriter, OnAFullFileSystemNoLineIsLeftCut) {
  testing::TempDir dir;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    _exit(write_on_a_full_tmpfs(dir.path(), out[1]));
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Some of the first writer's lines fit, every one of them whole; the
  // second writer's line follows on a line of its own.
  const std::string last = "after room was made\n";
  ASSERT_TRUE(text.ends_with(last)) << text;
  const std::string first = text.substr(0, text.size() - last.size());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.size() % 48, 0u) << first;  // whole lines of 48 bytes
  for (size_t at = 0; at + 48 <= first.size(); at += 48) {
    EXPECT_EQ(first.substr(at, 5), "line ") << at;
    EXPECT_EQ(first[at + 47], '\n') << at;
  }
  EXPECT_LT(first.size(), 200u * 48);
}

}  // namespace
}  // namespace palvex::logging
