#include "gtk/page_dialogs.h"

#include <memory>
#include <optional>
#include <string>

#include "core/host.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {
namespace {

void unref_request(WebKitScriptDialog* request) { webkit_script_dialog_unref(request); }
using RequestRef = util::Handle<WebKitScriptDialog*, unref_request, nullptr>;

// One shown dialog; owned by the dialog widget and freed when it goes.
struct PendingDialog {
  RequestRef request;
  WebKitScriptDialogType type;
  GtkWidget* entry = nullptr;  // prompt only; a child of the dialog
  bool accepted = false;
  std::optional<std::string> text;  // what the prompt answers
  std::function<void(bool)> answered;
};

void on_response(GtkDialog* dialog, gint response, PendingDialog* pending) {
  pending->accepted = response == GTK_RESPONSE_OK;
  if (pending->accepted && pending->entry) pending->text = gtk_entry_get_text(GTK_ENTRY(pending->entry));
  gtk_widget_destroy(GTK_WIDGET(dialog));  // on_destroy answers the page
}

// Also reached without a response (the window went, taking its dialogs along): the page is never left waiting.
void on_destroy(GtkWidget* dialog, PendingDialog* pending) {
  g_signal_handlers_disconnect_by_data(dialog, pending);
  std::unique_ptr<PendingDialog> done(pending);
  WebKitScriptDialog* request = done->request.get();
  if (done->type == WEBKIT_SCRIPT_DIALOG_CONFIRM || done->type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(request, done->accepted);
  if (done->type == WEBKIT_SCRIPT_DIALOG_PROMPT && done->text)
    webkit_script_dialog_prompt_set_text(request, done->text->c_str());
  webkit_script_dialog_close(request);
  if (done->answered) done->answered(done->accepted);
}

}  // namespace

void show_page_dialog(GtkWindow* parent, WebKitScriptDialog* request, std::function<void(bool accepted)> answered) {
  auto pending = std::make_unique<PendingDialog>();
  pending->request.reset(webkit_script_dialog_ref(request));
  pending->type = webkit_script_dialog_get_dialog_type(request);
  pending->answered = std::move(answered);
  const char* message = webkit_script_dialog_get_message(request);
  const bool leave_page = pending->type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;

  GtkMessageType kind = GTK_MESSAGE_QUESTION;
  if (pending->type == WEBKIT_SCRIPT_DIALOG_ALERT) kind = GTK_MESSAGE_INFO;
  if (leave_page) kind = GTK_MESSAGE_WARNING;
  // Pages no longer choose the words of the leave question (browsers ignore them too): ours say what is at stake.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), kind,
                             GTK_BUTTONS_NONE, "%s", leave_page ? "Leave this page?" : (message ? message : ""));
  if (leave_page)
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", "Changes you made may not be saved.");
  gtk_window_set_title(GTK_WINDOW(dialog), core::kProductName);
  GtkDialog* buttons = GTK_DIALOG(dialog);
  switch (pending->type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      gtk_dialog_add_button(buttons, "_OK", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(buttons, GTK_RESPONSE_OK);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      gtk_dialog_add_button(buttons, kStayButton, GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(buttons, kLeaveButton, GTK_RESPONSE_OK);
      // Enter keeps the work: leaving takes a deliberate choice.
      gtk_dialog_set_default_response(buttons, GTK_RESPONSE_CANCEL);
      break;
    default:  // confirm and prompt
      gtk_dialog_add_button(buttons, "_Cancel", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(buttons, "_OK", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(buttons, GTK_RESPONSE_OK);
      break;
  }
  if (pending->type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    pending->entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(pending->entry), initial ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), pending->entry);
    gtk_widget_show(pending->entry);
  }
  PendingDialog* owned = pending.release();  // freed by on_destroy
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), owned);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), owned);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kestrin::gtk
