#pragma once
// The page's alert, confirm, prompt and leave-page question as native dialogs of the application: titled with its
// name, modal to its window, answered without blocking the main loop (the page waits for the answer).
#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kestrin::gtk {

/// The buttons of the leave-page question.
inline constexpr const char* kStayButton = "Stay";
inline constexpr const char* kLeaveButton = "Leave";

/// Shows `request` (of a web view's "script-dialog" signal) over `parent`. `answered` runs once the page has its
/// answer: true when the user accepted (OK, Leave), false for Cancel, Stay, or a dialog closed unanswered.
void show_page_dialog(GtkWindow* parent, WebKitScriptDialog* request, std::function<void(bool accepted)> answered);

}  // namespace kestrin::gtk
