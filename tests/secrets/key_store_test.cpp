/*
 * Checks how the data key is found or made from two places: the file secret.key and a credential
 * store, played here by a fake. A typical loading test puts the file and the store into a chosen
 * state, starts a log capture, calls load_or_create_data_key, then compares the returned key, the
 * file, the store and the logged lines. One table crosses file contents with store states; a later
 * one covers files that are missing, unreadable, links or without a key. The KeyFile tests mostly
 * call write_key_file and decode_data_key directly, without a store.
 */
#include "secure_storage/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_credential_entry.h"
#include "support/test_support.h"
#include "util/base64.h"

namespace palvex::secure_storage {
namespace {

using testing::FakeCredentialEntry;

DataKey key_of(uint8_t fill) {
  DataKey key{};
  key.fill(fill);
  return key;
}
// The text form that both the file and the store hold. Tests compare it byte for byte, so even an
// added line feed counts as a difference.
std::string text_of(const DataKey& key) { return util::base64_encode(key); }

const DataKey kA = key_of(0xA1);
const DataKey kB = key_of(0xB2);
const std::string kLoadedFromFile = "secure_storage: loaded encryption key from the application data folder";
const std::string kLoadedFromKeychain = "secure_storage: loaded encryption key from the operating system keychain";
// Neither of these two creation texts is contained in the other, so a test can require one and
// forbid the other in the same log.
const std::string kCreated = "secure_storage: created encryption key for this desk";
const std::string kCreatedFileOnly = "secure_storage: created an encryption key file because the keychain was unavailable";
const std::string kDifferentKey = "keychain holds a different encryption key; it was left unchanged";
// This text and the next are only the tail of a line; the unwritable-file test puts "could not
// write the encryption key file; " in front of them.
const std::string kOnlyInMemory = "the key lives only in memory for this run";
const std::string kKeychainOnly = "the key is kept in the operating system keychain only";

// A file that cannot be opened gives an empty string rather than a failure, so a missing file
// shows up in the comparison that follows.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Uses lstat, not stat, so a symbolic link is reported as a link and fails S_ISREG instead of
// passing for its target. If the call fails, the test is marked failed and the zeroed mode is
// returned.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode;
}

enum class FileState { Missing, ValidA, ValidAWithLineFeed, Garbage, ThirtyOneBytes, ThirtyThreeBytes };

void put_file(const std::filesystem::path& path, FileState state) {
  std::string text;
  switch (state) {
    case FileState::Missing: return;
    case FileState::ValidA: text = text_of(kA); break;
    case FileState::ValidAWithLineFeed: text = text_of(kA) + "\n"; break;
    case FileState::Garbage: text = "not a key at all"; break;
    // Base64 turns 31, 32 and 33 bytes alike into 44 characters, differing only in padding (two,
    // one and no "="). The length of the text therefore cannot expose a wrong key size; only the
    // decoded length can.
    case FileState::ThirtyOneBytes: text = util::base64_encode(std::vector<uint8_t>(31, 1)); break;
    case FileState::ThirtyThreeBytes: text = util::base64_encode(std::vector<uint8_t>(33, 1)); break;
  }
  std::ofstream(path, std::ios::binary) << text;
}

enum class Store { HoldsA, HoldsB, HoldsGarbage, NoItem, NoItemRefusingWrites, Unavailable };

// HoldsGarbage has an item whose text is no key, which is a different case from NoItem.
// NoItemRefusingWrites starts as the same empty store and differs only in refuse_writes.
FakeCredentialEntry make_store(Store store) {
  switch (store) {
    case Store::HoldsA: return FakeCredentialEntry::holding(text_of(kA));
    case Store::HoldsB: return FakeCredentialEntry::holding(text_of(kB));
    case Store::HoldsGarbage: return FakeCredentialEntry::holding("garbage");
    case Store::NoItem: return FakeCredentialEntry::empty();
    case Store::NoItemRefusingWrites: {
      FakeCredentialEntry entry = FakeCredentialEntry::empty();
      entry.refuse_writes = true;
      return entry;
    }
    case Store::Unavailable: return FakeCredentialEntry::unavailable();
  }
  return FakeCredentialEntry::unavailable();
}

// A new key has no value known beforehand, so NewKey is checked by exclusion: it must be neither
// kA, nor kB, nor all zeros.
enum class Expect { KeyA, NewKey };

struct MatrixCase {
  const char* name;
  FileState file;
  Store store;
  Expect key;
  std::vector<std::string> lines;          // lines that must be logged
  std::vector<std::string> absent_lines;   // lines that must not be
  // False means more than "does not hold the key": the store's text must then equal what it was
  // before the call.
  bool store_ends_with_key;                // the store then holds the returned key
};

class DataKeyMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(DataKeyMatrix, FileAndStoreDecideTheKey) {
  const MatrixCase& c = GetParam();
  testing::TempDir dir;
  const auto path = dir.path() / "secret.key";
  put_file(path, c.file);
  FakeCredentialEntry store = make_store(c.store);
  const std::string store_before = store.text;
  // Started after the file and store are prepared, so the captured lines come from the load alone.
  testing::LogCapture capture;

  const DataKey key = load_or_create_data_key(dir.path(), store).value();

  if (c.key == Expect::KeyA) {
    EXPECT_EQ(key, kA);
  } else {
    EXPECT_NE(key, kA);
    EXPECT_NE(key, kB);
    EXPECT_NE(key, DataKey{});
  }
  for (const auto& line : c.lines) EXPECT_TRUE(capture.contains(line)) << line;
  for (const auto& line : c.absent_lines) EXPECT_FALSE(capture.contains(line)) << line;
  // The file always ends up holding the key; a file written here is 0600.
  EXPECT_EQ(decode_data_key(read_file(path)), std::optional<DataKey>(key));
  // The mode is checked only where the load had to write the file. A file that was already valid
  // was created by put_file, and its mode then depends on the umask of the test run.
  const bool file_was_valid = c.file == FileState::ValidA || c.file == FileState::ValidAWithLineFeed;
  if (!file_was_valid) {
    EXPECT_EQ(mode_of(path) & 0777, 0600u);
  }
  if (c.store_ends_with_key) {
    EXPECT_EQ(store.text, text_of(key));
  } else {
    EXPECT_EQ(store.text, store_before);
  }
}

// Copies two strings defined above. Objects in one source file are initialised from top to bottom,
// so this must stay below them.
const std::vector<std::string> kNoCreation = {kCreated, kCreatedFileOnly};

// Two rows show the rule for a valid file. In FileA_StoreB both sides hold valid keys: kA is
// returned, the store keeps kB and the difference is logged. In FileA_StoreGarbage the store's
// text is no key, so it is overwritten with kA and no difference is logged. With no valid file, a
// valid key in the store comes next, and only then is a key created. The lambda turns each row's
// name into the test name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    FileByStore, DataKeyMatrix,
    ::testing::Values(
        MatrixCase{"FileA_StoreA", FileState::ValidA, Store::HoldsA, Expect::KeyA, {kLoadedFromFile}, kNoCreation, true},
        MatrixCase{"FileWithLineFeed_StoreA", FileState::ValidAWithLineFeed, Store::HoldsA, Expect::KeyA,
                   {kLoadedFromFile}, kNoCreation, true},
        // Never replace a different valid key: secrets sealed under it would be lost.
        MatrixCase{"FileA_StoreB", FileState::ValidA, Store::HoldsB, Expect::KeyA, {kLoadedFromFile, kDifferentKey},
                   kNoCreation, false},
        MatrixCase{"FileA_StoreGarbage", FileState::ValidA, Store::HoldsGarbage, Expect::KeyA, {kLoadedFromFile},
                   {kDifferentKey}, true},
        MatrixCase{"FileA_NoItem", FileState::ValidA, Store::NoItem, Expect::KeyA, {kLoadedFromFile}, kNoCreation, true},
        MatrixCase{"FileA_Unavailable", FileState::ValidA, Store::Unavailable, Expect::KeyA, {kLoadedFromFile},
                   kNoCreation, false},
        MatrixCase{"Missing_StoreA", FileState::Missing, Store::HoldsA, Expect::KeyA, {kLoadedFromKeychain},
                   kNoCreation, true},
        MatrixCase{"Garbage_StoreA", FileState::Garbage, Store::HoldsA, Expect::KeyA, {kLoadedFromKeychain},
                   kNoCreation, true},
        MatrixCase{"ThirtyOneBytes_StoreA", FileState::ThirtyOneBytes, Store::HoldsA, Expect::KeyA,
                   {kLoadedFromKeychain}, kNoCreation, true},
        MatrixCase{"ThirtyThreeBytes_StoreA", FileState::ThirtyThreeBytes, Store::HoldsA, Expect::KeyA,
                   {kLoadedFromKeychain}, kNoCreation, true},
        MatrixCase{"Missing_NoItem", FileState::Missing, Store::NoItem, Expect::NewKey, {kCreated},
                   {kCreatedFileOnly, kLoadedFromFile, kLoadedFromKeychain}, true},
        MatrixCase{"Missing_StoreGarbage", FileState::Missing, Store::HoldsGarbage, Expect::NewKey, {kCreated},
                   {kCreatedFileOnly}, true},
        MatrixCase{"Garbage_NoItem", FileState::Garbage, Store::NoItem, Expect::NewKey, {kCreated}, {kCreatedFileOnly},
                   true},
        MatrixCase{"Missing_Unavailable", FileState::Missing, Store::Unavailable, Expect::NewKey, {kCreatedFileOnly},
                   {kCreated, kOnlyInMemory}, false},
        MatrixCase{"ThirtyOneBytes_Unavailable", FileState::ThirtyOneBytes, Store::Unavailable, Expect::NewKey,
                   {kCreatedFileOnly}, {kCreated}, false},
        MatrixCase{"Missing_WriteRefused", FileState::Missing, Store::NoItemRefusingWrites, Expect::NewKey,
                   {kCreatedFileOnly}, {kCreated}, false}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) { return std::string(info.param.name); });

TEST(DataKey, StoreUnavailableAtBootThenBackDoesNotLoseTheStoredKey) {
  // A locked keyring at boot and a missing file make a new key; when the
  // keyring answers again on the next start, its key must survive.
  testing::TempDir dir;
  FakeCredentialEntry store = FakeCredentialEntry::holding(text_of(kA));
  // Only the state changes; the text of kA stays in the fake, as it would in a keyring that is
  // locked but not emptied.
  store.state = FakeCredentialEntry::State::Unavailable;
  const DataKey first = load_or_create_data_key(dir.path(), store).value();
  EXPECT_NE(first, kA);

  store.state = FakeCredentialEntry::State::HasItem;
  testing::LogCapture capture;
  // The first start wrote its new key to the file, so the second start finds a valid file and a
  // different valid key in the store. The file wins, which keeps secrets sealed since the first
  // start readable, and kA stays in the store.
  EXPECT_EQ(load_or_create_data_key(dir.path(), store).value(), first);
  EXPECT_EQ(store.text, text_of(kA));
  EXPECT_TRUE(capture.contains(kDifferentKey));
}

TEST(DataKey, AStoreThatFailsToReadButAcceptsAWriteKeepsItsKey) {
  // A read that times out says nothing about what the store holds, so the
  // new key must not be written over whatever is there.
  struct FlakyReads : FakeCredentialEntry {
    // Only read() is replaced, so write() keeps the fake's own behaviour. The load has to hold
    // back by itself; a refusing store would hide a wrong write.
    platform::CredentialRead read() override {
      ++reads;
      return {platform::CredentialRead::Outcome::Unavailable, {}, "timed out"};
    }
  };
  testing::TempDir dir;
  FlakyReads store;
  store.state = FakeCredentialEntry::State::HasItem;
  store.text = text_of(kA);
  testing::LogCapture capture;
  const DataKey made = load_or_create_data_key(dir.path(), store).value();
  EXPECT_NE(made, kA);
  EXPECT_TRUE(store.writes.empty());
  EXPECT_EQ(store.text, text_of(kA));
  EXPECT_EQ(read_file(dir.path() / "secret.key"), text_of(made));
  EXPECT_TRUE(capture.contains(kCreatedFileOnly));
}

TEST(DataKey, UnwritableFileIsReportedWithWhereTheKeyLives) {
  struct Case {
    const char* name;
    Store store;
    std::string error_line;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"store holds the key", Store::HoldsA, kKeychainOnly, {kOnlyInMemory}},
      {"store takes a new key", Store::NoItem, kKeychainOnly, {kOnlyInMemory, kCreatedFileOnly}},
      {"store unavailable", Store::Unavailable, kOnlyInMemory, {kCreatedFileOnly, kCreated}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // A regular file where the data folder should be: no folder, no key file
    // (root ignores permission bits, so this is the dependable failure).
    const auto data_dir = dir.path() / "data";
    std::ofstream(data_dir) << "in the way";
    FakeCredentialEntry store = make_store(c.store);
    testing::LogCapture capture;
    // A file that cannot be written does not fail the load. The caller still gets a key, and the
    // log has to say whether that key will outlast this run.
    const DataKey key = load_or_create_data_key(data_dir, store).value();
    EXPECT_NE(key, DataKey{}) << c.name;
    EXPECT_TRUE(capture.contains("could not write the encryption key file; " + c.error_line)) << c.name;
    for (const auto& line : c.absent) EXPECT_FALSE(capture.contains(line)) << c.name << ": " << line;
  }
}

TEST(KeyFile, WrittenWithMode0600AsExactlyTheBase64Text) {
  testing::TempDir dir;
  const auto path = dir.path() / "nested" / "folder" / "secret.key";
  const mode_t old_mask = ::umask(0);  // even a permissive umask must not widen it
  // The result is checked only after the old umask is back. The umask belongs to the whole
  // process, and a failing ASSERT leaves the test at once, so the open mask would leak into later
  // tests.
  Status written = write_key_file(path, kA);
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error().detail;
  EXPECT_EQ(read_file(path), text_of(kA));
  // 32 bytes make 11 groups of up to three, and 11 times 4 is 44 characters, with one "=" at the
  // end and no line feed.
  EXPECT_EQ(text_of(kA).size(), 44u);
  EXPECT_TRUE(S_ISREG(mode_of(path)));
  EXPECT_EQ(mode_of(path) & 0777, 0600u);

  // Rewriting an existing file keeps the mode and leaves no temporary behind.
  ASSERT_TRUE(write_key_file(path, kB).ok());
  EXPECT_EQ(read_file(path), text_of(kB));
  EXPECT_EQ(mode_of(path) & 0777, 0600u);
  // Counts every entry in the folder: exactly one means that only secret.key itself is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(KeyFile, NeverWritesThroughASymbolicLink) {
  testing::TempDir dir;
  const auto target = dir.path() / "elsewhere";
  std::ofstream(target) << "untouched";
  const auto path = dir.path() / "secret.key";
  std::filesystem::create_symlink(target, path);

  // The write succeeds by replacing the link. Afterwards the path is a regular file with the key,
  // and the link's former target still has its old text.
  ASSERT_TRUE(write_key_file(path, kA).ok());
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_TRUE(S_ISREG(mode_of(path)));
  EXPECT_EQ(mode_of(path) & 0777, 0600u);
  EXPECT_EQ(read_file(path), text_of(kA));
}

TEST(KeyFile, DecodeAcceptsTrimmedTextOfExactly32Bytes) {
  EXPECT_EQ(decode_data_key(" " + text_of(kA) + "\r\n"), std::optional<DataKey>(kA));
  EXPECT_EQ(decode_data_key(util::base64_encode(std::vector<uint8_t>(31, 1))), std::nullopt);
  EXPECT_EQ(decode_data_key(util::base64_encode(std::vector<uint8_t>(33, 1))), std::nullopt);
  // Character 44 is the "=" padding. The first 43 still carry all 32 bytes, yet text without its
  // padding is refused.
  EXPECT_EQ(decode_data_key(text_of(kA).substr(0, 43)), std::nullopt);
  EXPECT_EQ(decode_data_key(""), std::nullopt);
}


// What start-up does with a secret.key it cannot use, with a credential
// store that holds the key and with none at all. Only a missing file may
// lead to a new key; a file that cannot be read stops start-up and stays as
// it is; a file without a valid key is kept beside the new one.
enum class KeyFileCase { Missing, Unreadable, NotAKey, Link };

// When store_holds_key is false the store is unavailable, not empty, so these rows do not cover a
// store that answers "no item".
struct KeyFileRow {
  const char* name;
  KeyFileCase file;
  bool store_holds_key;
};

// Finds files by the start of their name, since rfind with position 0 can match only there. The
// rest of the name is left open, and the order of the result is whatever the directory gives.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("secret.key.invalid-", 0) == 0) out.push_back(entry.path());
  }
  return out;
}

class KeyFileTable : public ::testing::TestWithParam<KeyFileRow> {};

TEST_P(KeyFileTable, OnlyAMissingFileLeadsToANewKey) {
  const KeyFileRow& row = GetParam();
  testing::TempDir dir;
  const auto path = dir.path() / "secret.key";
  const auto elsewhere = dir.path() / "elsewhere.key";
  switch (row.file) {
    case KeyFileCase::Missing: break;
    case KeyFileCase::Unreadable:
      // A folder where the file should be: it exists and every read fails
      // (EISDIR), the same path as EACCES or EIO, and dependable under root.
      std::filesystem::create_directory(path);
      std::ofstream(path / "inside") << "keep";
      break;
    case KeyFileCase::NotAKey: std::ofstream(path) << "not a key at all"; break;
    case KeyFileCase::Link:
      // The target holds a valid key, so a refusal can only come from the link and not from what
      // it points to.
      std::ofstream(elsewhere) << text_of(kB);
      std::filesystem::create_symlink(elsewhere, path);
      break;
  }
  FakeCredentialEntry store = row.store_holds_key ? FakeCredentialEntry::holding(text_of(kA))
                                                  : FakeCredentialEntry::unavailable();
  testing::LogCapture capture;

  // Kept as a Result instead of calling value(), because the unreadable and link rows expect an
  // error.
  const Result<DataKey> key = load_or_create_data_key(dir.path(), store);

  switch (row.file) {
    case KeyFileCase::Missing:
      ASSERT_TRUE(key.ok());
      // Without a store the key is new and has no expected value; the check that remains is that
      // the file decodes to the returned key.
      if (row.store_holds_key) {
        EXPECT_EQ(*key, kA);
      }
      EXPECT_EQ(decode_data_key(read_file(path)), std::optional<DataKey>(*key));
      break;
    case KeyFileCase::Unreadable:
    case KeyFileCase::Link: {
      // Start-up stops with a message naming the file and the reason, and
      // nothing is written: neither the file (or the link and its target) nor
      // the store.
      ASSERT_FALSE(key.ok());
      EXPECT_NE(key.error().detail.find(path.string()), std::string::npos) << key.error().detail;
      const std::string reason = row.file == KeyFileCase::Link ? "symbolic link" : "Is a directory";
      EXPECT_NE(key.error().detail.find(reason), std::string::npos) << key.error().detail;
      if (row.file == KeyFileCase::Link) {
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(read_file(elsewhere), text_of(kB));
      } else {
        EXPECT_TRUE(std::filesystem::is_directory(path));
        EXPECT_EQ(read_file(path / "inside"), "keep");
      }
      EXPECT_TRUE(store.writes.empty());
      EXPECT_TRUE(kept_aside(dir.path()).empty());
      break;
    }
    case KeyFileCase::NotAKey: {
      // The unusable file is kept under another name beside the new one,
      // with an ERROR naming both; then the key is found as usual.
      ASSERT_TRUE(key.ok());
      if (row.store_holds_key) {
        EXPECT_EQ(*key, kA);
      }
      EXPECT_EQ(decode_data_key(read_file(path)), std::optional<DataKey>(*key));
      const auto aside = kept_aside(dir.path());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(aside[0]), "not a key at all");
      // All three parts must be in the same line. Spread over several lines, they would not tell a
      // reader which file was moved where.
      bool named_both = false;
      for (const auto& line : capture.lines()) {
        named_both = named_both || (line.find("holds no valid key") != std::string::npos &&
                                    line.find(path.string()) != std::string::npos &&
                                    line.find(aside[0].string()) != std::string::npos);
      }
      EXPECT_TRUE(named_both);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    WithAndWithoutStore, KeyFileTable,
    ::testing::Values(KeyFileRow{"Missing_Store", KeyFileCase::Missing, true},
                      KeyFileRow{"Missing_NoStore", KeyFileCase::Missing, false},
                      KeyFileRow{"Unreadable_Store", KeyFileCase::Unreadable, true},
                      KeyFileRow{"Unreadable_NoStore", KeyFileCase::Unreadable, false},
                      KeyFileRow{"NotAKey_Store", KeyFileCase::NotAKey, true},
                      KeyFileRow{"NotAKey_NoStore", KeyFileCase::NotAKey, false},
                      KeyFileRow{"Link_Store", KeyFileCase::Link, true},
                      KeyFileRow{"Link_NoStore", KeyFileCase::Link, false}),
    [](const ::testing::TestParamInfo<KeyFileRow>& info) { return std::string(info.param.name); });

TEST(KeyFile, TwoUnusableFilesInARowAreBothKept) {
  testing::TempDir dir;
  FakeCredentialEntry store = FakeCredentialEntry::unavailable();
  // Each round overwrites secret.key with bad text, the second time over the valid key made by the
  // first. Both rounds run in quick succession, so the names of the kept files must differ even
  // then, or the second would replace the first.
  for (const char* text : {"first bad text", "second bad text"}) {
    std::ofstream(dir.path() / "secret.key", std::ios::trunc) << text;
    ASSERT_TRUE(load_or_create_data_key(dir.path(), store).ok());
  }
  // A set, because directory order is not fixed. It also shows that the two kept files have
  // different contents.
  std::set<std::string> kept;
  for (const auto& path : kept_aside(dir.path())) kept.insert(read_file(path));
  EXPECT_EQ(kept, (std::set<std::string>{"first bad text", "second bad text"}));
}

}  // namespace
}  // namespace palvex::secure_storage
