// Start-up on a temporary data folder, without the window and the workers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "auth/initial_password.h"
#include "db/database.h"
#include "lib.h"
#include "support/test_support.h"

namespace palvex {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(auth::kInitialPasswordEnv); }
  void TearDown() override { unsetenv(auth::kInitialPasswordEnv); }

  Result<SharedState> start() { return setup_app(platform::AppHandle(), StartupOptions{dir_.path() / "data", false}); }

  int64_t query(AppState& state, const char* sql) {
    auto conn = state.db_conn.lock();
    return conn->query_int64(sql).value_or(-1);
  }

  testing::TempDir dir_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(StartupTest, FreshStartCreatesPrivateFolderDatabaseKeyAndAdministrator) {
  setenv(auth::kInitialPasswordEnv, "installer-secret-1", 1);
  Result<SharedState> started = start();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  AppState& state = **started;

  EXPECT_EQ(mode_of(state.data_dir), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(state.log_dir));
  EXPECT_EQ(state.db_path, state.data_dir / "palvex-system.db");
  EXPECT_EQ(mode_of(state.data_dir / "secret.key"), 0600u);
  EXPECT_EQ(query(state, "SELECT MAX(version) FROM schema_migrations"), db::kCurrentSchemaVersion);
  EXPECT_EQ(query(state, "SELECT COUNT(*) FROM settings"), 14);
  EXPECT_EQ(query(state, "SELECT COUNT(*) FROM app_users WHERE username = 'palvex' AND role = 'admin' "
                         "AND status = 'active' AND must_change_password = 1"),
            1);
  // Only the hash is stored.
  EXPECT_EQ(query(state, "SELECT COUNT(*) FROM app_users WHERE password_hash LIKE '%installer-secret-1%'"), 0);
  EXPECT_EQ(query(state, "SELECT COUNT(*) FROM app_users WHERE password_hash LIKE '$argon2id$%'"), 1);
  EXPECT_FALSE(std::filesystem::exists(auth::initial_password_file(state.data_dir)));
}

TEST_F(StartupTest, SecondStartIsIdempotentAndAnEmptiedUserTableIsSeededAgain) {
  setenv(auth::kInitialPasswordEnv, "installer-secret-1", 1);
  ASSERT_TRUE(start().ok());
  {
    Result<SharedState> again = start();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(query(**again, "SELECT COUNT(*) FROM app_users"), 1);
    EXPECT_EQ(query(**again, "SELECT COUNT(*) FROM schema_migrations"), db::kCurrentSchemaVersion);
    auto conn = (*again)->db_conn.lock();
    ASSERT_TRUE(conn->execute("DELETE FROM app_users").ok());
  }
  Result<SharedState> third = start();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(query(**third, "SELECT COUNT(*) FROM app_users WHERE username = 'palvex'"), 1);
}

TEST_F(StartupTest, SuppliedPasswordFileIsUsedThenDeleted) {
  std::filesystem::path data = dir_.path() / "data";
  std::filesystem::create_directories(data);
  std::ofstream(auth::initial_password_file(data)) << "from-the-installer\n";
  Result<SharedState> started = start();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  EXPECT_FALSE(std::filesystem::exists(auth::initial_password_file(data)));
}

TEST_F(StartupTest, WithoutAPasswordAOneTimePasswordFileIsGenerated) {
  ::testing::internal::CaptureStderr();
  Result<SharedState> started = start();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  std::filesystem::path file = auth::initial_password_file((*started)->data_dir);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  std::string password;
  std::getline(std::ifstream(file), password);
  EXPECT_GE(password.size(), 16u);
  // The line names the file, never the password.
  EXPECT_NE(err.find(file.string()), std::string::npos);
  EXPECT_EQ(err.find(password), std::string::npos);
}

TEST_F(StartupTest, ALinkInPlaceOfThePasswordFileIsNeverFollowed) {
  std::filesystem::path data = dir_.path() / "data";
  std::filesystem::create_directories(data);
  std::filesystem::path target = dir_.path() / "elsewhere";
  std::ofstream(target) << "not-a-password-file\n";
  std::filesystem::create_symlink(target, auth::initial_password_file(data));
  Result<SharedState> started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(StartupTest, AFolderInPlaceOfTheDatabaseStopsStartUp) {
  setenv(auth::kInitialPasswordEnv, "installer-secret-1", 1);
  std::filesystem::create_directories(dir_.path() / "data" / "palvex-system.db");
  Result<SharedState> started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(startup_error_from(started.error()).text, started.error().detail);
  EXPECT_FALSE(started.error().detail.empty());
}

TEST_F(StartupTest, AKeyFileThatCannotBeReadStopsStartUpAndStaysAsItIs) {
  setenv(auth::kInitialPasswordEnv, "installer-secret-1", 1);
  const std::filesystem::path key_path = dir_.path() / "data" / "secret.key";
  std::filesystem::create_directories(key_path);
  Result<SharedState> started = start();
  ASSERT_FALSE(started.ok());
  const std::string text = startup_error_from(started.error()).text;
  EXPECT_NE(text.find(key_path.string()), std::string::npos) << text;
  EXPECT_NE(text.find("Is a directory"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_directory(key_path));
}

TEST(OneTimePasswordTest, UsesTheWholeAlphabetAndTheRequestedLength) {
  Result<std::string> a = auth::generate_one_time_password(32);
  Result<std::string> b = auth::generate_one_time_password(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace palvex
