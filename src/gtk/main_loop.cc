#include "gtk/main_loop.h"

#include <memory>

#include <glib.h>

namespace kestrin::gtk {

void post_to_main(std::function<void()> task) {
  using Task = std::function<void()>;
  auto owned = std::make_unique<Task>(std::move(task));
  // GLib owns the task from here: the destroy notify frees it after it ran, or when the source goes unrun.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<Task> done(static_cast<Task*>(data)); });
}

}  // namespace kestrin::gtk
