#pragma once
#include <functional>

namespace kestrin::gtk {

/// Runs `task` once on the GLib main loop of the main thread, after the work already queued there. Callable
/// from any thread; a task whose source is removed unrun is freed all the same.
void post_to_main(std::function<void()> task);

}  // namespace kestrin::gtk
