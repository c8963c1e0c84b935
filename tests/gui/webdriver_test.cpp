// The real desk program driven through WebKitWebDriver, as the end-to-end
// tests of the page drive it.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "webdriver_session.h"

namespace palvex {
namespace {

// Places the program's home, data and config under the given folder, so two runs with the same
// folder share their stored state. The empty bus address removes that variable, because the
// session treats an empty value as unset. The password must match the one the login script sends.
std::map<std::string, std::string> desk_environment(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "share").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"DBUS_SESSION_BUS_ADDRESS", ""},
          {"NO_AT_BRIDGE", "1"},
          {"PALVEX_INITIAL_ADMIN_PASSWORD", "installer-secret-1"}};
}

std::filesystem::path desk_program() { return std::filesystem::path(PALVEX_TEST_BINARY_DIR) / "palvex-system"; }

TEST(WebDriverTest, DrivesTheRealWindowAndCallsACommandThroughThePage) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (!testing::WebDriverSession::driver_installed()) GTEST_SKIP() << "WebKitWebDriver is not installed";
  testing::TempDir home;
  testing::WebDriverSession session(desk_program(), {"--automation"}, desk_environment(home.path()));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session.title(), "Palvex System");
  // Both outcomes of the promise call done, so a rejected command shows up as a mismatch below and
  // does not leave the script waiting for its time-out.
  nlohmann::json reply = session.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.palvexInvoke("login", { username: "palvex", password: "installer-secret-1" })
      .then((r) => done({ ok: r.ok, username: r.data && r.data.username }), (e) => done({ rejected: String(e) }));
  )JS");
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"ok":true,"username":"palvex"})")) << session.error();
}

TEST(WebDriverTest, LocalStorageSurvivesARestartAndSessionStorageDoesNot) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (!testing::WebDriverSession::driver_installed()) GTEST_SKIP() << "WebKitWebDriver is not installed";
  // Declared outside the block so that the folder outlives the first session and the second one
  // finds the same storage.
  testing::TempDir home;
  {
    // The end of this block destroys the session and stops the program, so the next session is a
    // real restart.
    testing::WebDriverSession session(desk_program(), {"--automation"}, desk_environment(home.path()));
    ASSERT_TRUE(session.ok()) << session.error();
    nlohmann::json stored = session.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      localStorage.setItem("palvex.remembered_username", "front-desk");
      sessionStorage.setItem("palvex.session", "token");
      done(localStorage.getItem("palvex.remembered_username"));
    )JS");
    // The script reads the value back, which shows that the write worked before the restart puts
    // it to the test.
    ASSERT_EQ(stored, "front-desk") << session.error();
  }
  testing::WebDriverSession again(desk_program(), {"--automation"}, desk_environment(home.path()));
  ASSERT_TRUE(again.ok()) << again.error();
  nlohmann::json read = again.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    done({ local: localStorage.getItem("palvex.remembered_username"), session: sessionStorage.getItem("palvex.session") });
  )JS");
  // getItem gives null for a missing key, so the session entry must come back as JSON null while
  // the local one keeps its text.
  EXPECT_EQ(read, nlohmann::json::parse(R"({"local":"front-desk","session":null})")) << again.error();
  // The folder lies under "share", the data home set by desk_environment.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "share" / "com.palvex.system" / "webview"));
}

}  // namespace
}  // namespace palvex
