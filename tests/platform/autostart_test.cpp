/*
 * Checks that the login item is written, read back and removed as a desktop entry, and how it
 * fails when its folder cannot be determined or created. The fixture points XDG_CONFIG_HOME at a
 * temporary folder before each test and puts the old value back afterwards, so entries land there
 * and not in the user's own configuration. The tests change the environment of the whole process,
 * so they rely on nothing else reading it at the same time.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace palvex::platform {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a fresh folder for one test.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv.
    if (old) saved_ = old;
    // Tells a variable that was unset from one set to an empty text, so TearDown can restore
    // either state.
    had_ = old != nullptr;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  fs::path entry() const { return dir_.path() / "autostart" / (std::string(PALVEX_APP_IDENTIFIER) + ".desktop"); }
  // A file that cannot be opened reads as an empty text, which then fails the content checks.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir dir_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(AutostartTest, EnableWritesTheEntryDisableRemovesItQueryReadsIt) {
  EXPECT_EQ(*autostart_entry_path(), entry());
  EXPECT_FALSE(*is_launch_at_login_enabled());

  ASSERT_TRUE(enable_launch_at_login().ok());
  EXPECT_TRUE(*is_launch_at_login_enabled());
  const std::string text = read(entry());
  // Searching backwards from position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  // The running program is the test binary itself, so that is the path the entry must name, in
  // quotes.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("Exec=\"" + exe + "\"\n"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(entry().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Enabling again replaces the entry and leaves no temporary file behind.
  ASSERT_TRUE(enable_launch_at_login().ok());
  size_t files = 0;
  for (const auto& item : fs::directory_iterator(entry().parent_path())) {
    (void)item;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(disable_launch_at_login().ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(*is_launch_at_login_enabled());
  // Disabling what is not there is no failure.
  EXPECT_TRUE(disable_launch_at_login().ok());
}

TEST_F(AutostartTest, AHiddenEntryReadsAsDisabled) {
  fs::create_directories(entry().parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // query reads it.
  std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nHidden=true\n";
  EXPECT_FALSE(*is_launch_at_login_enabled());
}

TEST_F(AutostartTest, ConfigFolderFallsBackToHomeAndRefusesRelativePaths) {
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  const char* home = ::getenv("HOME");
  // The fallback can be checked only where HOME itself is an absolute path.
  if (home && fs::path(home).is_absolute()) {
    EXPECT_EQ(*autostart_entry_path(),
              fs::path(home) / ".config" / "autostart" / (std::string(PALVEX_APP_IDENTIFIER) + ".desktop"));
  }
  ::unsetenv("XDG_CONFIG_HOME");
  // Copied before HOME is unset, since `home` points into the environment.
  std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  // With neither variable there is no folder to use. EXPECT rather than ASSERT lets the test go on
  // and restore HOME.
  EXPECT_FALSE(autostart_entry_path().ok());
  EXPECT_FALSE(enable_launch_at_login().ok());
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
}

// A plain file in the folder's place blocks its creation even for root, whom permission bits would
// not stop.
TEST_F(AutostartTest, AnUnwritableFolderFailsTheEnable) {
  // A file where the autostart folder should be.
  std::ofstream(dir_.path() / "autostart") << "x";
  Status enabled = enable_launch_at_login();
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().message, "The login item could not be changed.");
  EXPECT_FALSE(enabled.error().detail.empty());
}

}  // namespace
}  // namespace palvex::platform
