/*
 * Writes exported text to a path the user picks in a save dialog. The entry points build a clean
 * proposed name and a dialog request, then share one routine that asks for the path, completes its
 * extension, confirms a replacement the dialog could not have asked about, and writes the bytes.
 * Cancelling is a normal result with nothing saved; failures are errors with one common message
 * and a specific detail.
 */
#include "commands/file_saving.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/api_response.h"
#include "local_network/local_network.h"
#include "util/text.h"
#include "util/utf8.h"

namespace palvex::commands {
namespace {

constexpr std::string_view kNotSaved = "The file could not be saved.";
constexpr size_t kMaxExtensionBytes = 8;

// Compares ranges directly, so the answer does not depend on the locale and bytes above 127 are
// simply refused.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool acceptable_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxExtensionBytes) return false;
  for (char c : extension) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

std::string filter_name_for(const std::string& extension) {
  if (extension == "json") return "JSON";
  if (extension == "txt") return "Text";
  if (extension == "md") return "Markdown";
  return extension;
}

// lstat does not follow links, so a link whose target is gone still counts as an existing name.
bool file_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// O_TRUNC empties an existing file on opening, so any question about replacing it must be settled
// before this is called.
Status write_file(const std::string& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return new_app_error(kNotSaved, ::strerror(errno));
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    // A signal interrupted the call before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed write is kept first.
      const int saved_errno = errno;
      ::close(fd);
      return new_app_error(kNotSaved, ::strerror(saved_errno));
    }
    // write may take fewer bytes than offered; the loop continues from the first unwritten one.
    written += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so success is not claimed before it.
  if (::close(fd) != 0) return new_app_error(kNotSaved, ::strerror(errno));
  return ok_status();
}

Result<FileSaveResult> save_with_dialog(SaveDialog* dialog, SaveDialogRequest request, const std::string& extension,
                                        std::string_view contents) {
  if (!dialog) return new_app_error(kNotSaved, "No save dialog is available.");
  const std::optional<std::string> chosen = dialog->choose_path(request);
  if (!chosen) return FileSaveResult{};
  // Choosing "report" for a CSV gives "report.csv". If that file exists, the user is asked again,
  // and declining counts as a cancel.
  const std::string path = path_with_extension(*chosen, extension);
  // The dialog asked about the name it was given, not about this one.
  if (path != *chosen && file_exists(path) && !dialog->confirm_replace(path)) return FileSaveResult{};
  PV_RETURN_IF_ERROR(write_file(path, contents));
  return FileSaveResult{true, path};
}

}  // namespace

nlohmann::ordered_json file_save_result_json(const FileSaveResult& result) {
  nlohmann::ordered_json out;
  out["saved"] = result.saved;
  out["path"] = nullable_text(result.path);
  return out;
}

std::string normalized_extension(std::string_view extension) {
  std::string_view text = util::trim_unicode(extension);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return util::ascii_lowercase(text);
}

// " a/b " with "csv" becomes "a-b.csv". The ending is compared with its case, so "Data.CSV"
// becomes "Data.CSV.csv". The length test keeps the subtraction from wrapping on short names.
std::string safe_file_name(std::string_view suggested_name, std::string_view extension) {
  const std::string ext = normalized_extension(extension);
  std::string name(util::trim_unicode(suggested_name));
  if (name.empty()) name = "palvex-export." + ext;
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  const std::string ending = "." + ext;
  if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
    return name;
  return name + ending;
}

// The last dot counts only inside the file name: "/a.b/report" gains ".csv", and so does
// "/.hidden". "report." becomes "report.csv", while "report.txt" is kept as chosen.
std::string path_with_extension(const std::string& path, std::string_view extension) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  const bool has_dot = dot != std::string::npos && dot > name_start;
  if (!has_dot) return path + "." + std::string(extension);
  const std::string_view current = std::string_view(path).substr(dot + 1);
  if (!current.empty() && util::is_valid_utf8(current)) return path;
  return path.substr(0, dot) + "." + std::string(extension);
}

Result<FileSaveResult> save_csv_file(SaveDialog* dialog, std::string_view suggested_name, std::string_view contents) {
  SaveDialogRequest request{"Export CSV", "CSV", "csv", safe_file_name(suggested_name, "csv")};
  return save_with_dialog(dialog, std::move(request), "csv", contents);
}

Result<FileSaveResult> save_text_file(SaveDialog* dialog, std::string_view suggested_name, std::string_view contents,
                                      std::string_view extension) {
  std::string ext = normalized_extension(extension);
  // An extension of only dots or spaces is also empty by now and becomes "md".
  if (ext.empty()) ext = "md";
  // The extension ends up in a path: nothing but a plain word may pass.
  if (!acceptable_extension(ext)) return new_app_error(kNotSaved, "The file type is not valid.");
  SaveDialogRequest request{"Save file", filter_name_for(ext), ext, safe_file_name(suggested_name, ext)};
  return save_with_dialog(dialog, std::move(request), ext, contents);
}

std::string open_local_network_settings() {
  local_network::request_local_network_permission();
  local_network::open_local_network_pane();
  return "Opened Local Network settings. Allow Palvex System, then return here.";
}

}  // namespace palvex::commands
