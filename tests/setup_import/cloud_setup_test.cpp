/*
 * Tests the one-time import of cloud settings from cloud-setup.json into the database. Each test
 * puts a file in a temporary folder, runs the import and compares the log lines, the two settings,
 * the sealed token and whether the file is still there. A token that can be opened ends the
 * matter: the file is deleted without being read. Otherwise a usable file is imported and removed,
 * while a refused or failed one stays for the next start.
 */
#include "cloud_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/database.h"
#include "db/store.h"
#include "secure_storage/secrets_table.h"
#include "support/test_support.h"

namespace palvex {
namespace {

// Apart from the write failures, tests compare these with the complete list of logged lines, so an
// extra line or a changed word fails them.
constexpr const char* kImported = "palvex_system_lib: imported local attendance cloud settings";
constexpr const char* kUnreadable = "palvex_system_lib: local attendance setup file could not be read";
constexpr const char* kInvalid = "palvex_system_lib: local attendance setup file was not valid";
constexpr const char* kIncomplete = "palvex_system_lib: local attendance setup file was incomplete";

class CloudSetupImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Connection::open_in_memory();
    ASSERT_TRUE(opened.ok());
    conn = std::move(opened).value();
    ASSERT_TRUE(db::run_migrations(conn).ok());
    key.fill(9);
  }

  std::filesystem::path file() const { return dir.path() / "cloud-setup.json"; }
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  // The fallback separates a failed read from a setting that is empty, which several tests expect.
  std::string setting(const char* name) { return db::read_setting(conn, name).value_or("<error>"); }
  // Three outcomes stay apart: no token gives nullopt, an opened token gives its text, and a
  // failed read gives "<error>".
  std::optional<std::string> token() { return secure_storage::read_secret(conn, key, "cloud_token").value_or("<error>"); }

  // Runs the import and gives every line it logged.
  std::vector<std::string> import() {
    // A new capture for each call, so the result never includes lines from an earlier import in
    // the same test.
    testing::LogCapture capture;
    import_cloud_setup(conn, key, dir.path());
    return capture.lines();
  }

  testing::TempDir dir;
  db::Connection conn;
  DataKey key{};
};

std::string object_file(const std::string& url, const std::string& uuid = "inst-1", const std::string& token = "tok-1") {
  // The values are pasted in without escaping. A caller can therefore pass a JSON escape, as the
  // blank token case does with a backslash and a t, and must not pass a bare quote.
  return R"({"cloud_api_url": ")" + url + R"(", "installation_uuid": ")" + uuid + R"(", "api_token": ")" + token +
         R"("})";
}

TEST_F(CloudSetupImport, ValidFileIsImportedAndRemovedAndTheNextStartDoesNothing) {
  put(R"(  {"cloud_api_url": " https://cloud.example.com/api/v1/health/ ", "installation_uuid": "  inst-42 ",
          "api_token": "\tsecret-token-1 ", "comment": {"ignored": [1, 2]}}  )" "\n");
  const auto lines = import();
  EXPECT_EQ(lines, std::vector<std::string>{kImported});
  EXPECT_EQ(setting("cloud_api_url"), "https://cloud.example.com");
  EXPECT_EQ(setting("installation_uuid"), "inst-42");
  EXPECT_EQ(token(), std::optional<std::string>("secret-token-1"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The token must not reach the log, even on success.
  for (const auto& line : lines) EXPECT_EQ(line.find("secret-token-1"), std::string::npos);

  EXPECT_TRUE(import().empty());

  // The same file dropped again is removed without being read.
  put(object_file("https://other.example.com", "inst-other", "tok-other"));
  EXPECT_TRUE(import().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The old values show that the second file was dropped and not merged in.
  EXPECT_EQ(setting("installation_uuid"), "inst-42");
  EXPECT_EQ(token(), std::optional<std::string>("secret-token-1"));
}

TEST_F(CloudSetupImport, ArrayOfThreeTextsReadsLikeTheObject) {
  // Position decides the meaning here: address, installation, token.
  put(R"(["https://cloud.example.com/health", "inst-7", "tok-7"])");
  EXPECT_EQ(import(), std::vector<std::string>{kImported});
  EXPECT_EQ(setting("cloud_api_url"), "https://cloud.example.com");
  EXPECT_EQ(setting("installation_uuid"), "inst-7");
  EXPECT_EQ(token(), std::optional<std::string>("tok-7"));
}

TEST_F(CloudSetupImport, StoredTokenDeletesTheFileUnread) {
  ASSERT_TRUE(secure_storage::save_secret(conn, key, "cloud_token", "existing").ok());
  // Text that would be reported as invalid if it were parsed. An empty log therefore shows that
  // the file was removed unread.
  put("this is not even JSON");
  EXPECT_TRUE(import().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(token(), std::optional<std::string>("existing"));
  EXPECT_EQ(setting("installation_uuid"), "");
}

TEST_F(CloudSetupImport, TokenThatCannotBeOpenedCountsAsNone) {
  DataKey other{};
  other.fill(1);
  // A row exists, but this test's key cannot open it. Treating it as present would block the
  // import and leave the desk without a usable token.
  ASSERT_TRUE(secure_storage::save_secret(conn, other, "cloud_token", "under another key").ok());
  put(object_file("https://cloud.example.com"));
  EXPECT_EQ(import(), std::vector<std::string>{kImported});
  EXPECT_EQ(token(), std::optional<std::string>("tok-1"));
}

TEST_F(CloudSetupImport, UnusableFilesStayAndAreReportedAtEveryStart) {
  struct Case {
    const char* name;
    std::string text;
    const char* line;
  };
  const Case cases[] = {
      {"text after the object", object_file("https://c.example") + " x", kInvalid},
      {"two values", object_file("https://c.example") + object_file("https://c.example"), kInvalid},
      {"member given twice", R"({"cloud_api_url": "https://c.example", "installation_uuid": "a",
          "api_token": "t", "api_token": "u"})", kInvalid},
      {"member not text", R"({"cloud_api_url": "https://c.example", "installation_uuid": 5, "api_token": "t"})",
       kInvalid},
      {"member null", R"({"cloud_api_url": null, "installation_uuid": "a", "api_token": "t"})", kInvalid},
      {"member missing", R"({"cloud_api_url": "https://c.example", "installation_uuid": "a"})", kInvalid},
      {"array of two", R"(["https://c.example", "a"])", kInvalid},
      {"array of four", R"(["https://c.example", "a", "t", "x"])", kInvalid},
      {"not an object", R"("https://c.example")", kInvalid},
      {"not JSON", "cloud_api_url=https://c.example", kInvalid},
      {"empty file", "", kInvalid},
      {"http to another host", object_file("http://cloud.example.com"), kInvalid},
      {"http to a private address", object_file("http://192.168.1.20:8080"), kInvalid},
      {"http to a host that only starts like loopback", object_file("http://127.0.0.1.example.com"), kInvalid},
      {"http with loopback as user name", object_file("http://localhost@cloud.example.com"), kInvalid},
      {"another scheme", object_file("ftp://cloud.example.com"), kInvalid},
      {"no scheme", object_file("cloud.example.com"), kInvalid},
      {"blank installation", object_file("https://c.example", "   "), kIncomplete},
      {"blank token", object_file("https://c.example", "inst", " \\t "), kIncomplete},
      {"not UTF-8", "{\"cloud_api_url\": \"\xff\", \"installation_uuid\": \"a\", \"api_token\": \"t\"}", kUnreadable},
  };
  for (const Case& c : cases) {
    put(c.text);
    // Two starts in a row show that the first neither removes the file nor remembers the failure;
    // the same line is logged again.
    for (int start = 0; start < 2; ++start) {
      EXPECT_EQ(import(), std::vector<std::string>{c.line}) << c.name;
      EXPECT_TRUE(std::filesystem::exists(file())) << c.name;
    }
    // Nothing may be stored from a refused file, not even the members that were fine on their own.
    EXPECT_EQ(setting("installation_uuid"), "") << c.name;
    EXPECT_EQ(token(), std::nullopt) << c.name;
  }
}

TEST_F(CloudSetupImport, PlainHttpOnlyToLoopbackAndBlankUrlAccepted) {
  struct Case {
    const char* url;
    const char* stored;
  };
  // Three rules meet here. A final slash and the health path are cut off, but another path such as
  // /base stays. Letter case is kept as given, although the loopback check ignores it. A blank
  // address is accepted and stored as empty text.
  const Case cases[] = {
      {"http://127.0.0.1:18080/", "http://127.0.0.1:18080"},
      {"http://127.45.6.7/base", "http://127.45.6.7/base"},
      {"HTTP://LOCALHOST:9000", "HTTP://LOCALHOST:9000"},
      {"http://[::1]:9000/api/v1/health", "http://[::1]:9000"},
      {"https://user@cloud.example.com:8443", "https://user@cloud.example.com:8443"},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    // The token from the previous case would make the next import delete its file unread.
    ASSERT_TRUE(conn.execute("DELETE FROM secrets").ok());
    put(object_file(c.url));
    EXPECT_EQ(import(), std::vector<std::string>{kImported}) << c.url;
    EXPECT_EQ(setting("cloud_api_url"), c.stored) << c.url;
    EXPECT_FALSE(std::filesystem::exists(file())) << c.url;
  }
}

TEST_F(CloudSetupImport, LinksAndOtherNonRegularFilesAreRefused) {
  const auto real = dir.path() / "real-setup.json";
  // The linked file is valid and would be imported if the link were followed.
  std::ofstream(real) << object_file("https://cloud.example.com");
  std::filesystem::create_symlink(real, file());
  EXPECT_EQ(import(), std::vector<std::string>{kInvalid});
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(setting("installation_uuid"), "");

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(import(), std::vector<std::string>{kInvalid});

  std::filesystem::remove(file());
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The import
  // must refuse it without hanging.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(import(), std::vector<std::string>{kInvalid});
}

TEST_F(CloudSetupImport, NoFileMeansNothingHappens) {
  // Compared with the value before the import, so the test does not depend on what the migrations
  // put there.
  const std::string before = setting("cloud_api_url");
  EXPECT_TRUE(import().empty());
  EXPECT_EQ(setting("cloud_api_url"), before);
  EXPECT_EQ(token(), std::nullopt);
}

TEST_F(CloudSetupImport, FailedWriteIsReportedWithItsStepAndKeepsTheFile) {
  put(object_file("https://cloud.example.com/", "inst-9", "tok-9"));
  // Settings written, then the secret cannot be saved.
  ASSERT_TRUE(conn.exec_script("DROP TABLE secrets").ok());
  auto lines = import();
  // With the secrets table gone the token cannot be read either. That counts as no token, so the
  // import goes on and fails only when it saves.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("palvex_system_lib: local attendance setup file could not be imported step=cloud_token ", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[0].find("tok-9"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(file()));
  // The steps run in order and the earlier ones are not undone: both settings stay although the
  // token failed. The kept file lets a later start write all three again.
  EXPECT_EQ(setting("cloud_api_url"), "https://cloud.example.com");
  EXPECT_EQ(setting("installation_uuid"), "inst-9");

  // The first step failing stops before anything is written.
  ASSERT_TRUE(conn.exec_script("DROP TABLE settings").ok());
  lines = import();
  ASSERT_EQ(lines.size(), 1u);
  // The secrets table is still missing as well, yet the address is the step named, which shows
  // that it is written first.
  EXPECT_NE(lines[0].find("could not be imported step=cloud_api_url "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace palvex
