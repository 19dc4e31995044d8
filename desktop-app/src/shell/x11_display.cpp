// The X11 side of losing the display. Kept apart: Xlib's headers define macros (Status,
// None, Bool) that clash with the rest of the program.
#include <gdk/gdkx.h>

#include <cstdlib>

namespace kv::shell {

// Declared in desktop.hpp, which cannot be included next to Xlib.
bool watch_display_loss(GdkDisplay* display, void (*on_lost)());

namespace {

void (*g_on_lost)() = nullptr;

int on_io_error(Display*) {
  if (g_on_lost != nullptr) g_on_lost();
  // Xlib ends the process itself when the handler returns; the handler never does.
  std::_Exit(1);
}

}  // namespace

bool watch_display_loss(GdkDisplay* display, void (*on_lost)()) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  g_on_lost = on_lost;
  XSetIOErrorHandler(on_io_error);
  return true;
}

}  // namespace kv::shell
