// A small X11 client for the desktop program's smoke tests: it finds the program's
// top-level windows on the virtual display, reads their properties, asks a window to
// close the way a window manager does, watches for the requests a window manager would
// get; and an XEmbed system tray, as a panel without StatusNotifier support offers one.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvtest::x11 {

struct TopLevel {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

class Probe {
 public:
  // Nothing when the display cannot be opened.
  static std::unique_ptr<Probe> open(const std::string& display, const std::string& xauthority);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The root's children whose name (WM_NAME) is `title`.
  std::vector<TopLevel> windows_named(const std::string& title);
  std::optional<TopLevel> refresh(unsigned long window);
  // WM_CLASS as instance and class.
  std::optional<std::pair<std::string, std::string>> wm_class(unsigned long window);
  // A text property (any 8-bit format), nothing when it is not set.
  std::optional<std::string> text_property(unsigned long window, const std::string& name);
  bool has_property(unsigned long window, const std::string& name);

  // Starts listening for requests sent to the root window (WM_CHANGE_STATE, …).
  void watch_root();
  // WM_DELETE_WINDOW, as a window manager sends it for the close button.
  bool request_close(unsigned long window);
  // Whether the window asked to be minimised (WM_CHANGE_STATE with IconicState) in time.
  bool wait_for_iconify_request(unsigned long window, std::chrono::milliseconds limit);
  // A press and release of a mouse button in the middle of the window.
  bool click(unsigned long window, unsigned int button);

 private:
  struct State;
  explicit Probe(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The system tray of the XEmbed protocol on screen 0: it owns the selection
// _NET_SYSTEM_TRAY_S0, tells the root window so (MANAGER), and embeds every icon that asks
// to dock into a small mapped window of its own. It runs on a thread and a display
// connection of its own until it is destroyed.
class TrayHost {
 public:
  // Nothing when the display cannot be opened or the selection is taken.
  static std::unique_ptr<TrayHost> start(const std::string& display, const std::string& xauthority);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The icon windows embedded so far.
  std::vector<unsigned long> icons();

 private:
  struct State;
  explicit TrayHost(std::unique_ptr<State> s);
  void run();
  std::unique_ptr<State> s_;
  std::thread thread_;
};

}  // namespace kvtest::x11
