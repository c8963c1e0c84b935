/*
 * Moves the cloud address, installation id and token from a JSON file in the data folder into the
 * settings and the secrets table. The import first looks for a stored token, then passes the file
 * through a bounded read, a UTF-8 check, strict parsing and a URL check before it writes anything.
 * A stored token is also the sign that the import is done. It is therefore written last, so that
 * an import that breaks off halfway is tried again at the next start.
 */
#include "cloud_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "db/store.h"
#include "logging/logging.h"
#include "secure_storage/secrets_table.h"
#include "util/bounded_json.h"
#include "util/cloud_url.h"
#include "util/loopback_host.h"
#include "util/text.h"
#include "util/utf8.h"

namespace palvex {

namespace {

using logging::kTargetLib;

// Far above any real setup file; a bigger one is not a setup file.
constexpr off_t kMaxFileSize = 64 * 1024;

// The two failures lead to different warnings; NotAFile also covers a file that is too large.
enum class FileRead { Ok, Unreadable, NotAFile };

// Opens only a regular file at `path` itself: a link, a folder or a device
// is refused. Non-blocking, so a named pipe cannot hold start-up.
FileRead read_regular_file(const std::filesystem::path& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // ELOOP is what O_NOFOLLOW gives for a link, so a link is reported as an invalid file and not as
  // an unreadable one.
  if (fd < 0) return errno == ELOOP ? FileRead::NotAFile : FileRead::Unreadable;
  struct stat info {};
  FileRead result = FileRead::Ok;
  if (::fstat(fd, &info) != 0) result = FileRead::Unreadable;
  else if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) result = FileRead::NotAFile;
  char buffer[4096];
  // Reads until end of file or the first failure, and retries a read that a signal interrupted.
  while (result == FileRead::Ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = FileRead::Unreadable;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Counted again here because the file can grow after fstat measured it.
    if (text.size() > static_cast<size_t>(kMaxFileSize)) result = FileRead::NotAFile;
  }
  ::close(fd);
  return result;
}

void delete_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<CloudSetupFile> parse_cloud_setup(std::string_view text) {
  using nlohmann::json;
  // The parser keeps the last of two equal keys; count the top-level ones.
  std::set<std::string> top_level_keys;
  bool repeated = false;
  // Depth 1 is the outermost object, so a name repeated inside a nested object is not counted. A
  // repeat of an otherwise ignored top-level name still refuses the file. Returning true keeps
  // every parsed value.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        !top_level_keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  std::optional<json> parsed = util::parse_bounded_json(text, util::kMaxJsonDepth, watch);
  if (!parsed) return std::nullopt;
  const json& value = *parsed;
  if (repeated) return std::nullopt;

  // The pointers refer into the parsed value, which lives until the function returns. Both
  // accepted forms fill them in the order URL, installation id, token.
  std::vector<const json*> members;
  if (value.is_object()) {
    for (const char* name : {"cloud_api_url", "installation_uuid", "api_token"}) {
      auto found = value.find(name);
      if (found == value.end()) return std::nullopt;
      members.push_back(&*found);
    }
  } else if (value.is_array() && value.size() == 3) {
    for (const json& element : value) members.push_back(&element);
  } else {
    return std::nullopt;
  }
  for (const json* member : members)
    if (!member->is_string()) return std::nullopt;
  return CloudSetupFile{members[0]->get<std::string>(), members[1]->get<std::string>(),
                        members[2]->get<std::string>()};
}

bool acceptable_cloud_url(std::string_view url) {
  // Needed before the scheme test, which would refuse an empty URL.
  if (url.empty()) return true;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = util::ascii_lowercase(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Whatever precedes the last @ is user information, not the host. An authority of
  // localhost@other is judged as other, so it cannot pass as loopback over http.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so it is cut at the bracket and not at the first colon:
  // [::1]:8080 becomes [::1], while localhost:8080 below becomes localhost.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && util::is_loopback_host(host);
}

void import_cloud_setup(db::Connection& conn, const DataKey& key, const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kCloudSetupFileName;
  struct stat info {};
  // lstat looks at the link itself, so a dangling link does not count as absent. Only a definite
  // absence returns silently; after other errors the import goes on.
  if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;

  // A desk that already has a token keeps it; a read failure counts as none.
  auto stored = secure_storage::read_secret(conn, key, "cloud_token");
  // A stored token of nothing but white space counts as none, so the file is still imported.
  if (stored.ok() && stored->has_value() && !util::trim_unicode(**stored).empty()) {
    delete_file(path);
    return;
  }

  std::string text;
  switch (read_regular_file(path, text)) {
    case FileRead::Unreadable:
      logging::warn(kTargetLib, "local attendance setup file could not be read");
      return;
    case FileRead::NotAFile:
      logging::warn(kTargetLib, "local attendance setup file was not valid");
      return;
    case FileRead::Ok:
      break;
  }
  if (!util::is_valid_utf8(text)) {
    logging::warn(kTargetLib, "local attendance setup file could not be read");
    return;
  }

  std::optional<CloudSetupFile> setup = parse_cloud_setup(text);
  // Normalized before the check, so the URL that is judged is exactly the one that gets stored.
  const std::string url = setup ? util::normalize_cloud_url(setup->cloud_api_url) : std::string();
  if (!setup || !acceptable_cloud_url(url)) {
    logging::warn(kTargetLib, "local attendance setup file was not valid");
    return;
  }
  const std::string_view installation_uuid = util::trim_unicode(setup->installation_uuid);
  const std::string_view api_token = util::trim_unicode(setup->api_token);
  // The URL may be empty, but these two may not, even after trimming.
  if (installation_uuid.empty() || api_token.empty()) {
    logging::warn(kTargetLib, "local attendance setup file was incomplete");
    return;
  }

  // What was written before a failure stays; the file stays for the next start.
  auto report = [](const char* step, const AppError& error) {
    logging::warn(kTargetLib, "local attendance setup file could not be imported",
                  {{"step", step}, {"error", error.message}, {"detail", error.detail}});
  };
  if (Status s = db::write_setting(conn, "cloud_api_url", url); !s.ok()) return report("cloud_api_url", s.error());
  if (Status s = db::write_setting(conn, "installation_uuid", installation_uuid); !s.ok())
    return report("installation_uuid", s.error());
  if (Status s = secure_storage::save_secret(conn, key, "cloud_token", api_token); !s.ok())
    return report("cloud_token", s.error());

  // Reached only when all three values are stored; each earlier failure returns and leaves the
  // file in place.
  delete_file(path);
  logging::info(kTargetLib, "imported local attendance cloud settings");
}

}  // namespace palvex
