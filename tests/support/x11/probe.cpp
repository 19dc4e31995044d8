#include "support/x11/probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdlib>
#include <thread>

namespace kvtest::x11 {

struct Probe::State {
  Display* dpy = nullptr;
  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }
};

Probe::Probe(std::unique_ptr<State> s) : s_(std::move(s)) {}

Probe::~Probe() {
  if (s_->dpy != nullptr) XCloseDisplay(s_->dpy);
}

std::unique_ptr<Probe> Probe::open(const std::string& display, const std::string& xauthority) {
  if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return nullptr;
  auto s = std::make_unique<State>();
  s->dpy = dpy;
  return std::unique_ptr<Probe>(new Probe(std::move(s)));
}

std::optional<TopLevel> Probe::refresh(unsigned long window) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(s_->dpy, window, &a) == 0) return std::nullopt;
  return TopLevel{window, a.width, a.height, a.map_state == IsViewable};
}

std::vector<TopLevel> Probe::windows_named(const std::string& title) {
  std::vector<TopLevel> out;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(s_->dpy, DefaultRootWindow(s_->dpy), &root_return, &parent, &children, &n) == 0) return out;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(s_->dpy, children[i], &name) != 0 && name != nullptr) {
      if (title == name)
        if (auto t = refresh(children[i])) out.push_back(*t);
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::optional<std::pair<std::string, std::string>> Probe::wm_class(unsigned long window) {
  XClassHint hint{};
  if (XGetClassHint(s_->dpy, window, &hint) == 0) return std::nullopt;
  std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::optional<std::string> Probe::text_property(unsigned long window, const std::string& name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(s_->dpy, window, s_->atom(name.c_str()), 0, 4096, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (type != None && format == 8 && data != nullptr) out = std::string(reinterpret_cast<char*>(data), items);
  if (data != nullptr) XFree(data);
  return out;
}

bool Probe::has_property(unsigned long window, const std::string& name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(s_->dpy, window, s_->atom(name.c_str()), 0, 1, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success)
    return false;
  if (data != nullptr) XFree(data);
  return type != None;
}

void Probe::watch_root() {
  XSelectInput(s_->dpy, DefaultRootWindow(s_->dpy), SubstructureNotifyMask);
  XSync(s_->dpy, False);
}

bool Probe::request_close(unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = s_->atom("WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(s_->atom("WM_DELETE_WINDOW"));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(s_->dpy, window, False, NoEventMask, &ev) != 0;
  XSync(s_->dpy, False);
  return sent;
}

bool Probe::wait_for_iconify_request(unsigned long window, std::chrono::milliseconds limit) {
  const Atom change_state = s_->atom("WM_CHANGE_STATE");
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(s_->dpy) > 0) {
      XEvent ev{};
      XNextEvent(s_->dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.window == window && ev.xclient.message_type == change_state &&
          ev.xclient.data.l[0] == IconicState)
        return true;
    }
    pollfd p{ConnectionNumber(s_->dpy), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  return false;
}

}  // namespace kvtest::x11
