// The native save dialog as the file commands see it, so that tests can
// answer it. The application's implementation lives in the platform layer.
#pragma once

#include <optional>
#include <string>

namespace palvex::commands {

struct SaveDialogRequest {
  std::string title;
  std::string filter_name;       // shown for the one filter
  std::string filter_extension;  // without the dot
  std::string proposed_name;     // the file name offered in the default folder
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Shows the modal dialog (which itself asks before replacing the file the
  // user chose) and waits; the chosen full path, none when cancelled.
  virtual std::optional<std::string> choose_path(const SaveDialogRequest& request) = 0;
  // Asks whether an existing file, which the dialog did not offer to
  // replace, may be replaced.
  virtual bool confirm_replace(const std::string& path) = 0;
};

}  // namespace palvex::commands
