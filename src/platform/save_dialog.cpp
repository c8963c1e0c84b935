/*
 * Shows the GTK dialogs behind the file commands' save interface. Each method hands a lambda to
 * the window's thread, where the dialog is built, run and destroyed, and returns the answer
 * through a local variable of the calling thread. That works because the call waits for the lambda
 * to finish.
 */
#include "platform/save_dialog.h"

#include <gtk/gtk.h>

#include <string>

#include "platform/window.h"
#include "platform/window_thread.h"

namespace palvex::platform {
namespace {

class NativeSaveDialog : public commands::SaveDialog {
 public:
  // Returns nothing when the user cancels, and also when the accepted choice has no local file
  // name.
  std::optional<std::string> choose_path(const commands::SaveDialogRequest& request) override {
    std::optional<std::string> chosen;
    run_on_window_thread([&] {
      GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.c_str(), main_window(),
                                                                 GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      // No folder is proposed: the chooser opens in its default one.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter_name.c_str());
      const std::string pattern = "*." + request.filter_extension;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      // Runs a nested main loop, so other events of the window thread are still handled while the
      // dialog is open.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
          chosen = std::string(file);
          g_free(file);
        }
      }
      g_object_unref(native);
    });
    return chosen;
  }

  bool confirm_replace(const std::string& path) override {
    bool replace = false;
    run_on_window_thread([&] {
      gchar* name = g_path_get_basename(path.c_str());
      // The name is an argument of the format and not part of it, so a '%' in a file name is shown
      // as it is. Only the last path element appears: "/tmp/list.csv" asks about "list.csv". GTK
      // formats the text at once, so the name can be freed right after.
      GtkWidget* dialog = gtk_message_dialog_new(main_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                 GTK_BUTTONS_NONE, "A file named \"%s\" already exists. Replace it?",
                                                 name);
      g_free(name);
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT,
                             nullptr);
      // Pressing Enter straight away keeps the existing file.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      // Closing the dialog without a button gives another response code, which counts as a refusal
      // to replace.
      replace = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
      gtk_widget_destroy(dialog);
    });
    return replace;
  }
};

}  // namespace

std::shared_ptr<commands::SaveDialog> native_save_dialog() { return std::make_shared<NativeSaveDialog>(); }

}  // namespace palvex::platform
