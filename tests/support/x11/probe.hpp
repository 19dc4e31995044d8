// A small X11 client for the desktop program's smoke tests: it finds the program's
// top-level windows on the virtual display, reads their properties, asks a window to
// close the way a window manager does, watches for the requests a window manager would
// get.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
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

 private:
  struct State;
  explicit Probe(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kvtest::x11
