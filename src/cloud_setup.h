// The installer's pre-configuration of the attendance cloud:
// "cloud-setup.json" in the data folder, imported once at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "secure_storage/data_key.h"

namespace palvex {

inline constexpr std::string_view kCloudSetupFileName = "cloud-setup.json";

// The three values of the file, as written there.
struct CloudSetupFile {
  std::string cloud_api_url;
  std::string installation_uuid;
  std::string api_token;
};

// Reads the file's text: exactly one JSON value, an object with the three
// text members (others ignored, none given twice) or an array of the three
// texts in that order. None for anything else.
std::optional<CloudSetupFile> parse_cloud_setup(std::string_view text);

// True for an empty URL, an https URL, or an http URL whose host is a
// loopback address (127.0.0.0/8, ::1, localhost): the token must never
// travel in clear text across a network.
bool acceptable_cloud_url(std::string_view url);

// Imports the file when the desk has no cloud token yet (settings
// cloud_api_url and installation_uuid, sealed secret "cloud_token") and
// removes it once imported; with a stored token the file is removed unread.
// A file that cannot be used stays and is reported with a WARN line; the
// file is opened only as a regular file, never through a link. Never fails.
void import_cloud_setup(db::Connection& conn, const DataKey& key, const std::filesystem::path& data_dir);

}  // namespace palvex
