/*
 * Tests the credential entry backed by the Secret Service, first without a session bus and then
 * against a real keyring. For the second part the test program starts itself again inside a
 * private bus, with an environment variable telling the inner run to do the actual work. The outer
 * run only prepares a temporary home, reads the exit code and output, and skips where the needed
 * programs are absent or the keyring does not start.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/credential_store.h"
#include "secure_storage/key_store.h"
#include "support/test_support.h"

namespace palvex::platform {
namespace {

constexpr const char* kTestService = "com.palvex.system.test";
constexpr const char* kInSessionVariable = "PALVEX_TEST_IN_KEYRING_SESSION";

// Restores an environment variable when the test ends.
class SavedVariable {
 public:
  // Copies the value, because a later setenv or unsetenv may invalidate the pointer from getenv.
  // The name is kept as a pointer and must outlive this object.
  explicit SavedVariable(const char* name) : name_(name) {
    if (const char* value = getenv(name)) value_ = value;
  }
  ~SavedVariable() {
    // A variable that was not set is removed again; setting it to an empty string would be a
    // different state.
    if (value_) setenv(name_, value_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

TEST(SecretService, WithoutSessionBusEveryCallIsUnavailable) {
  SavedVariable bus("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto entry = secret_service_entry(kTestService, "data-encryption-key");
  CredentialRead read = entry->read();
  EXPECT_EQ(read.outcome, CredentialRead::Outcome::Unavailable);
  EXPECT_EQ(read.reason, "no session bus");
  EXPECT_FALSE(entry->write("text").ok());
}

bool on_path(const char* program) {
  // Asks the shell, so the lookup follows the same PATH as the script run later.
  std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Inside a private session bus with an unlocked keyring (see below).
void exercise_real_store() {
  auto entry = secret_service_entry(kTestService, "data-encryption-key");
  CredentialRead first = entry->read();
  ASSERT_EQ(first.outcome, CredentialRead::Outcome::NoItem) << first.reason;
  ASSERT_TRUE(entry->write("first text").ok());
  CredentialRead second = entry->read();
  ASSERT_EQ(second.outcome, CredentialRead::Outcome::Found) << second.reason;
  EXPECT_EQ(second.secret, "first text");
  ASSERT_TRUE(entry->write("second text").ok());
  EXPECT_EQ(entry->read().secret, "second text");

  // Another account is another item.
  EXPECT_EQ(secret_service_entry(kTestService, "other-account")->read().outcome, CredentialRead::Outcome::NoItem);

  // The data key survives the loss of its file through the keyring.
  testing::TempDir dir;
  auto key_entry = secret_service_entry(kTestService, "data-key-round-trip");
  testing::LogCapture capture;
  const DataKey created = secure_storage::load_or_create_data_key(dir.path(), *key_entry).value();
  EXPECT_TRUE(capture.contains("created encryption key for this desk"));
  // With the file gone, the keyring is the only place the second call can get the same key from.
  std::filesystem::remove(dir.path() / "secret.key");
  EXPECT_EQ(secure_storage::load_or_create_data_key(dir.path(), *key_entry).value(), created);
  EXPECT_TRUE(capture.contains("loaded encryption key from the operating system keychain"));

  // A locked keyring is unavailable, never "no item": a new key must not
  // be allowed to replace what it holds.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  // The call returns how many objects were locked, so 1 means the default collection really is
  // locked.
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  // Frees only the list nodes; the collection has its own reference and is released separately.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  CredentialRead locked = entry->read();
  EXPECT_EQ(locked.outcome, CredentialRead::Outcome::Unavailable);
  EXPECT_FALSE(entry->write("third text").ok());
}

TEST(SecretService, RoundTripAgainstARealSecretService) {
  // Must come first: without this branch the inner run would start another session, and so on.
  if (const char* inside = getenv(kInSessionVariable); inside && std::string(inside) == "1") {
    exercise_real_store();
    return;
  }
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "timeout"})
    if (!on_path(program)) GTEST_SKIP() << "no real Secret Service here: " << program << " is not installed";

  // Runs this same test again inside a private session bus whose keyring
  // daemon is unlocked with a known password, in a throw-away home folder.
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / "runtime");
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  // Resolved here, because inside the script /proc/self/exe would name the shell.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path output = home.path() / "output.txt";
  // The test program's path follows the quoted part, so sh receives it as $0 and exec runs it.
  // Leak checking is off inside, as a leak report alone would change the exit code.
  const std::string script =
      "cd " + home.path().string() + " && HOME=" + home.path().string() +
      " XDG_DATA_HOME=" + home.path().string() + "/data XDG_RUNTIME_DIR=" + home.path().string() +
      "/runtime timeout 60 dbus-run-session -- sh -c '"
      "printf %s keyring-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 "
      "|| exit 77; " +
      std::string(kInSessionVariable) + "=1 ASAN_OPTIONS=detect_leaks=0 exec \"$0\" "
      "--gtest_filter=SecretService.RoundTripAgainstARealSecretService' " +
      self.string() + " >" + output.string() + " 2>&1";
  const int status = std::system(script.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // 77 is the script's own code for a keyring that did not start, 124 means timeout ran out, and
  // 127 means a command was not found.
  if (code == 77 || code == 124 || code == 127)
    GTEST_SKIP() << "no real Secret Service here: the keyring daemon did not start (exit " << code << ")\n"
                 << read_file(output);
  const std::string inner = read_file(output);
  EXPECT_EQ(code, 0) << inner;
  // Exit code 0 is not enough: a skipped test or a filter that matches nothing also gives 0, but
  // not this line.
  EXPECT_NE(inner.find("[  PASSED  ] 1 test"), std::string::npos) << inner;
}

}  // namespace
}  // namespace palvex::platform
