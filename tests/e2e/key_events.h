#pragma once
// Key presses delivered to a window through GTK, as the keyboard would deliver them (test build only).
#include <gtk/gtk.h>

namespace kestrin::e2e {

/// Presses and releases `keyval` in `window` with `modifiers` held (Shift is added for keys on the shifted level).
inline void send_key(GtkWindow* window, guint keyval, guint modifiers = 0) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window));
  if (!target) return;
  GdkDisplay* display = gdk_window_get_display(target);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint state = modifiers;
  guint16 code = 0;
  guint8 group = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
    code = static_cast<guint16>(keys[0].keycode);
    group = static_cast<guint8>(keys[0].group);
    if (keys[0].level == 1) state |= GDK_SHIFT_MASK;
  }
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = code;
    event->key.group = group;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

}  // namespace kestrin::e2e
