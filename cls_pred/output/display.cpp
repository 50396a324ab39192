#include "cls_pred/output/display.h"

#include <cstdlib>
#include <string>

#include "cls_pred/errors.h"

#ifdef CLS_PRED_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace cls_pred {

void require_display() {
#ifdef CLS_PRED_HAVE_X11
  // A platform other than X chosen for Qt (offscreen, wayland) is Qt's to judge.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string(platform).rfind("xcb", 0) != 0) return;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name)
    throw error("cannot show an image: no graphical display (DISPLAY is not set)");
  Display* d = XOpenDisplay(name);
  if (!d) throw error(std::string("cannot show an image: cannot open the display DISPLAY=") + name);
  XCloseDisplay(d);
#endif
}

}  // namespace cls_pred
