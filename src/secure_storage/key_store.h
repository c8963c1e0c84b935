// Finding or making the desk's data key at start-up. The key lives in
// "secret.key" in the data folder (padded Base64, 44 characters, mode 0600)
// and in the operating system keychain (service = application identifier,
// account "data-encryption-key"), holding the same text.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "secure_storage/credential_entry.h"
#include "secure_storage/data_key.h"
#include "util/result.h"

namespace palvex::secure_storage {

inline constexpr std::string_view kKeyFileName = "secret.key";
inline constexpr std::string_view kKeyAccount = "data-encryption-key";

// The key file first, then the keychain; a new key is made only when
// neither holds one (the keychain has no item, or cannot be reached and the
// file is missing or holds no valid key). A different valid key in the
// keychain is never replaced. A key file that exists but cannot be read (a
// read error, a link, not a regular file) is an error naming the file and
// the reason, and nothing is written: that file may hold the only copy of
// the key. A file that reads but holds no valid key is kept beside the new
// one as "secret.key.invalid-<UTC time>", with an ERROR naming both.
Result<DataKey> load_or_create_data_key(const std::filesystem::path& data_dir, CredentialEntry& keychain);

// The trimmed text as padded Base64 of exactly 32 bytes, else none.
std::optional<DataKey> decode_data_key(std::string_view text);

// Writes the key's Base64 text to `path`, creating missing parent folders.
// The file is written as a new file of mode 0600 beside `path` and renamed
// over it, so it is never readable by others and never written through a
// symbolic link.
Status write_key_file(const std::filesystem::path& path, const DataKey& key);

// True when the keychain item now holds the key's Base64 text.
bool store_key_in_keychain(CredentialEntry& keychain, const DataKey& key);

}  // namespace palvex::secure_storage
