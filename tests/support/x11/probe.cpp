/*
 * Inspects and drives another program's windows through Xlib, and plays a system tray that icons
 * can dock into. Probe works on the caller's thread with one connection. TrayHost opens its own,
 * claims the tray selection and announces itself, then leaves the connection to a thread that
 * docks icons until stop_fd is written; the icon list is shared with callers under a mutex. XSync,
 * where it is used, sends the queued requests and waits until the server has handled them.
 */
#include "support/x11/probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

namespace kvtest::x11 {

struct Probe::State {
  Display* dpy = nullptr;
  // False creates the atom when no program has used the name yet, so the result can be compared
  // and sent either way.
  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }
};

Probe::Probe(std::unique_ptr<State> s) : s_(std::move(s)) {}

Probe::~Probe() {
  if (s_->dpy != nullptr) XCloseDisplay(s_->dpy);
}

std::unique_ptr<Probe> Probe::open(const std::string& display, const std::string& xauthority) {
  // Xlib looks up the authority file while connecting, so the variable must be set first. It stays
  // set for the whole process.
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
  // IsViewable needs the window and all its ancestors to be mapped; a mapped window in a hidden
  // parent counts as not shown.
  return TopLevel{window, a.width, a.height, a.map_state == IsViewable};
}

// Looks at direct children of the root window only, which is where a program's window sits when no
// window manager has reparented it.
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
  // Either string may be null and becomes "" here. Xlib allocated both, so they are freed once
  // copied.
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
  // The length counts 32-bit units: 4096 of them are 16384 bytes, and a longer value is cut there.
  if (XGetWindowProperty(s_->dpy, window, s_->atom(name.c_str()), 0, 4096, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  // A missing property is also a Success, with type None. The string is built from the item count,
  // so null bytes inside the value are kept.
  if (type != None && format == 8 && data != nullptr) out = std::string(reinterpret_cast<char*>(data), items);
  if (data != nullptr) XFree(data);
  return out;
}

bool Probe::has_property(unsigned long window, const std::string& name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // One unit is enough, because the returned type alone tells whether the property exists,
  // whatever its format.
  if (XGetWindowProperty(s_->dpy, window, s_->atom(name.c_str()), 0, 1, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success)
    return false;
  if (data != nullptr) XFree(data);
  return type != None;
}

// Must be called before the action that wait_for_iconify_request waits for: such requests are sent
// to the root window and reach only clients that selected its events. The XSync puts the selection
// in force before the return.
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
  // With an empty event mask the message goes to the client that created the window, whatever
  // events it selected. True means that it was sent; the program decides whether to close.
  const bool sent = XSendEvent(s_->dpy, window, False, NoEventMask, &ev) != 0;
  XSync(s_->dpy, False);
  return sent;
}

bool Probe::wait_for_iconify_request(unsigned long window, std::chrono::milliseconds limit) {
  const Atom change_state = s_->atom("WM_CHANGE_STATE");
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Events that Xlib has already read from the socket would not wake poll, so the queue is
    // emptied first. Events that do not match are dropped.
    while (XPending(s_->dpy) > 0) {
      XEvent ev{};
      XNextEvent(s_->dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.window == window && ev.xclient.message_type == change_state &&
          ev.xclient.data.l[0] == IconicState)
        return true;
    }
    // The short wait returns to the time check, so the limit can be passed by about 50 ms.
    pollfd p{ConnectionNumber(s_->dpy), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  return false;
}

bool Probe::click(unsigned long window, unsigned int button) {
  // Through the server's input (XTEST), as a mouse would: GTK reads the pointer through
  // XInput 2 and does not see core events sent by another client.
  auto shown = refresh(window);
  if (!shown) return false;
  int x = 0, y = 0;
  Window child = 0;
  const Window root = DefaultRootWindow(s_->dpy);
  // The pointer moves in root coordinates, so the window's middle is translated: 200 by 100 at
  // (300, 400) gives (400, 450).
  if (!XTranslateCoordinates(s_->dpy, window, root, shown->width / 2, shown->height / 2, &x, &y, &child))
    return false;
  bool sent = XTestFakeMotionEvent(s_->dpy, DefaultScreen(s_->dpy), x, y, CurrentTime) != 0;
  // The call stands before "&& sent" so that it is made even after a failure; otherwise the
  // release could be left out and the button stay down. The release follows 50 ms after the press.
  sent = XTestFakeButtonEvent(s_->dpy, button, True, CurrentTime) != 0 && sent;
  sent = XTestFakeButtonEvent(s_->dpy, button, False, 50) != 0 && sent;
  XSync(s_->dpy, False);
  return sent;
}

// ---- the XEmbed tray -------------------------------------------------------------------

namespace {

// An icon that goes away while it is being embedded makes the server answer with an
// error; the tray ignores it, as a panel does (Xlib's default ends the process).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

constexpr long kRequestDock = 0;       // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;    // XEMBED_EMBEDDED_NOTIFY
constexpr long kXembedVersion = 0;

}  // namespace

struct TrayHost::State {
  Display* dpy = nullptr;
  Window selection_owner = 0;
  int stop_fd = -1;
  std::mutex m;
  // Guarded by m. Ids are added in docking order and stay when an icon goes away.
  std::vector<unsigned long> icons;
  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }
};

// The thread starts in the body, when s_ is already set, because run reads it at once.
TrayHost::TrayHost(std::unique_ptr<State> s) : s_(std::move(s)) { thread_ = std::thread([this] { run(); }); }

TrayHost::~TrayHost() {
  // An eventfd takes writes of eight bytes; this one wakes the thread from its poll.
  uint64_t one = 1;
  (void)!::write(s_->stop_fd, &one, sizeof one);
  // The thread uses the connection and the descriptor until it returns, so both are closed after
  // the join.
  if (thread_.joinable()) thread_.join();
  ::close(s_->stop_fd);
  XCloseDisplay(s_->dpy);
}

std::unique_ptr<TrayHost> TrayHost::start(const std::string& display, const std::string& xauthority) {
  if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
  // The handler holds for the whole process, so errors on a Probe's connection are ignored from
  // here on too.
  XSetErrorHandler(ignore_x_errors);
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return nullptr;
  auto s = std::make_unique<State>();
  s->dpy = dpy;
  const Window root = DefaultRootWindow(dpy);
  const Atom selection = s->atom("_NET_SYSTEM_TRAY_S0");
  // A tray that already runs on the display is left in place, and the caller gets null.
  if (XGetSelectionOwner(dpy, selection) != None) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  // A selection is owned through a window; this one is never mapped and serves only for that.
  s->selection_owner = XCreateSimpleWindow(dpy, root, -1, -1, 1, 1, 0, 0, 0);
  // Xlib takes 32-bit property data as an array of long, even where a long has 64 bits, so a
  // narrower type would be read past its end.
  const long horizontal = 0;
  XChangeProperty(dpy, s->selection_owner, s->atom("_NET_SYSTEM_TRAY_ORIENTATION"), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
  XSetSelectionOwner(dpy, selection, s->selection_owner, CurrentTime);
  // Setting the owner reports no result, and another client may have been faster, so the owner is
  // asked for again.
  if (XGetSelectionOwner(dpy, selection) != s->selection_owner) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  // The announcement every icon that waits for a tray listens for.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = s->atom("MANAGER");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = static_cast<long>(selection);
  ev.xclient.data.l[2] = static_cast<long>(s->selection_owner);
  XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
  XSync(dpy, False);
  s->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<TrayHost>(new TrayHost(std::move(s)));
}

std::vector<unsigned long> TrayHost::icons() {
  // The list is copied under the lock, so the caller can go through it while the thread adds
  // icons.
  std::lock_guard lock(s_->m);
  return s_->icons;
}

void TrayHost::run() {
  Display* dpy = s_->dpy;
  const Atom opcode = s_->atom("_NET_SYSTEM_TRAY_OPCODE");
  const Atom xembed = s_->atom("_XEMBED");
  int next_x = 0;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev{};
      XNextEvent(dpy, &ev);
      // A dock request carries its opcode in the second value and the icon's window in the third;
      // other events are skipped.
      if (ev.type != ClientMessage || ev.xclient.message_type != opcode || ev.xclient.data.l[1] != kRequestDock)
        continue;
      const auto icon = static_cast<Window>(ev.xclient.data.l[2]);
      // The icon's place: a small window of the tray, where the icon is reparented and
      // then told that it is embedded.
      Window slot = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), next_x, 0, 24, 24, 0, 0, 0);
      // Places lie side by side: the first three icons start at 0, 24 and 48.
      next_x += 24;
      XMapWindow(dpy, slot);
      // In the save set, the icon goes back to the root window when the tray ends instead
      // of being destroyed with its place.
      XAddToSaveSet(dpy, icon);
      XReparentWindow(dpy, icon, slot, 0, 0);
      XResizeWindow(dpy, icon, 24, 24);
      XEvent notify{};
      notify.xclient.type = ClientMessage;
      notify.xclient.window = icon;
      notify.xclient.message_type = xembed;
      notify.xclient.format = 32;
      notify.xclient.data.l[0] = CurrentTime;
      notify.xclient.data.l[1] = kEmbeddedNotify;
      notify.xclient.data.l[3] = static_cast<long>(slot);
      notify.xclient.data.l[4] = kXembedVersion;
      XSendEvent(dpy, icon, False, NoEventMask, &notify);
      XMapWindow(dpy, icon);
      // The server has handled the docking requests before the id is listed, so a test that sees
      // an icon need not wait for them.
      XSync(dpy, False);
      std::lock_guard lock(s_->m);
      s_->icons.push_back(icon);
    }
    // Waits for X events or the stop, after the queue has been emptied above.
    pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {s_->stop_fd, POLLIN, 0}};
    ::poll(p, 2, 100);
    // A stop wins over events that arrived in the same wait; those are not handled any more.
    if (p[1].revents != 0) return;
  }
}

}  // namespace kvtest::x11
