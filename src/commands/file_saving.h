// Saving exported text into a file the user chooses, and the Local Network
// command. None of these takes a session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/save_dialog.h"
#include "util/result.h"

namespace palvex::commands {

struct FileSaveResult {
  bool saved = false;
  std::optional<std::string> path;  // none when the user cancelled
};

nlohmann::ordered_json file_save_result_json(const FileSaveResult& result);

// Trimmed, leading dots removed, ASCII letters lower-cased.
std::string normalized_extension(std::string_view extension);

// The name proposed in the dialog: the suggested name trimmed (or
// "palvex-export.<ext>"), with '/', '\' and ':' made '-', ending in
// ".<ext>" (exact bytes).
std::string safe_file_name(std::string_view suggested_name, std::string_view extension);

// The chosen path with the extension added when it has none, an empty one or
// one that is not UTF-8.
std::string path_with_extension(const std::string& path, std::string_view extension);

// `dialog` may be null (no window): the save then fails.
Result<FileSaveResult> save_csv_file(SaveDialog* dialog, std::string_view suggested_name, std::string_view contents);
// The extension must be 1 to 8 ASCII letters or digits once normalised
// (empty means "md").
Result<FileSaveResult> save_text_file(SaveDialog* dialog, std::string_view suggested_name, std::string_view contents,
                                      std::string_view extension);

// Asks for the Local Network permission and opens its settings (each does
// nothing on this platform beyond its once-per-run rule).
std::string open_local_network_settings();

}  // namespace palvex::commands
