/*
 * Turns the toolkit's delete-event into closing, hiding or minimising the window.
 * handle_close_requests ties a heap-held callback to the signal; on_delete_event runs it anew for
 * each request and passes the answer to apply_close_action.
 */
#include "platform/window_close.h"

namespace palvex::platform {

namespace {

gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  const auto* decide = static_cast<const std::function<CloseAction()>*>(data);
  CloseAction action = CloseAction::Hide;
  try {
    action = (*decide)();
  } catch (...) {
    // A failed read of the setting counts as false.
    action = CloseAction::Close;
  }
  // TRUE stops GTK's default handler, which would destroy the window; FALSE lets it go ahead.
  return apply_close_action(GTK_WINDOW(window), action) ? TRUE : FALSE;
}

}  // namespace

CloseAction close_action(std::optional<bool> minimize_to_tray, bool tray_present) {
  // Only an explicit false closes; an unset value falls through to the tray choice.
  if (minimize_to_tray && !*minimize_to_tray) return CloseAction::Close;
  return tray_present ? CloseAction::Hide : CloseAction::Minimize;
}

bool apply_close_action(GtkWindow* window, CloseAction action) {
  switch (action) {
    case CloseAction::Close: return false;
    case CloseAction::Hide: gtk_widget_hide(GTK_WIDGET(window)); return true;
    case CloseAction::Minimize: gtk_window_iconify(window); return true;
  }
  return false;
}

void handle_close_requests(GtkWindow* window, std::function<CloseAction()> decide) {
  // The signal connection owns this copy, and its destroy notify deletes it when the handler goes
  // away.
  auto* owned = new std::function<CloseAction()>(std::move(decide));
  g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete_event), owned,
                        [](gpointer p, GClosure*) { delete static_cast<std::function<CloseAction()>*>(p); },
                        GConnectFlags(0));
}

}  // namespace palvex::platform
