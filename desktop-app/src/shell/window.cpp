// The main window "main": the webview on the local server, its theme and background, the
// close-hides rule, the navigation guard and the hand-off of hash routes to the page.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "appshell/hash_route.hpp"
#include "appshell/startup_log.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "shell/desktop.hpp"
#include "shell/main_thread.hpp"

namespace kv::shell {
namespace {

bool contains_dark(const char* text) {
  if (text == nullptr) return false;
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered.find("dark") != std::string::npos;
}

void open_in_system_browser(const std::string& url) {
  if (auto opened = platform::open_with_desktop(url); !opened.ok()) {
    // The system's own text: the innermost cause, without the opener's name.
    const Error* e = &opened.error();
    while (e->cause) e = e->cause.get();
    std::cerr << "无法打开浏览器 " << url << ": " << e->message << std::endl;
  }
}

// Addresses the webview shows itself: the local pages, and the schemes of its own.
bool is_own_scheme(const std::string& scheme) {
  for (const char* own : {"http", "https", "about", "data", "blob", "file", "javascript"})
    if (scheme == own) return true;
  return false;
}

// A link for another program (mailto:, tel:, magnet:, …), which the desktop's opener
// gets instead of the webview.
bool is_foreign_scheme(const std::string& uri) {
  auto parts = appshell::parse_url(uri);
  return parts && !parts->scheme.empty() && !is_own_scheme(parts->scheme);
}

void open_with_other_program(const std::string& uri) {
  if (auto opened = platform::open_with_desktop(uri); !opened.ok())
    std::cerr << appshell::kProductName << ": 无法打开 " << uri << ": " << opened.error().full() << std::endl;
}

// The hand-off of an address the window does not follow itself; false when it is for
// the window.
bool hand_off(const std::string& uri) {
  if (appshell::is_external_url(uri)) {
    open_in_system_browser(uri);
    return true;
  }
  if (is_foreign_scheme(uri)) {
    open_with_other_program(uri);
    return true;
  }
  return false;
}

void apply_hash_route(const std::string& route) {
  Desktop& d = desktop();
  if (d.view == nullptr || !appshell::is_valid_route(route)) return;
  const std::string script = appshell::handoff_script(route);
  webkit_web_view_evaluate_javascript(d.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void navigate_on_main_thread(const std::optional<std::string>& route, const std::string& activation_token) {
  show_main_window(activation_token);
  if (!route) return;
  Desktop& d = desktop();
  {
    std::lock_guard lock(d.handoff.m);
    if (!d.handoff.pageReady) {
      d.handoff.pending = route;
      return;
    }
  }
  apply_hash_route(*route);
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides: the program goes on in the tray. Without a tray icon that anyone
  // can see, a hidden window could neither be found nor quit, so it is minimised.
  if (tray_is_shown()) gtk_widget_hide(widget);
  else gtk_window_iconify(GTK_WINDOW(widget));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !appshell::has_local_host(uri)) return;
  std::optional<std::string> route;
  {
    Desktop& d = desktop();
    std::lock_guard lock(d.handoff.m);
    d.handoff.pageReady = true;
    route = std::move(d.handoff.pending);
    d.handoff.pending.reset();
  }
  if (route) apply_hash_route(*route);
}

std::string action_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Outside pages go to the browser and other programs' links to their program; the
      // panel stays where it is.
      if (!hand_off(action_uri(decision))) return FALSE;  // the default: follow it
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // Never a second window: outside pages go to the browser, local ones do nothing.
      hand_off(action_uri(decision));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
    default:
      // Responses the view cannot show become downloads (see downloads.cpp).
      return FALSE;
  }
}

// window.open() and links with a target arrive here, asking for a new view: the address
// is handed off like a new-window link, and no view is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri != nullptr) hand_off(uri);
  return nullptr;
}

void on_system_theme_changed(GObject*, GParamSpec*, gpointer) {
  Desktop& d = desktop();
  if (d.theme == appshell::ThemeChoice::System) set_window_background(system_prefers_dark());
}

// GTK_THEME as the program found it; WebKit reads the variable each time it decides
// the page's colour scheme, and a ":dark" there outweighs a light choice.
std::optional<std::string>& system_gtk_theme() {
  static std::optional<std::string> value;
  return value;
}

// Only a variable that was set at start is changed, and only its value: that replaces
// one entry of the environment in place, which readers on other threads can bear.
void steer_gtk_theme_variable(appshell::ThemeChoice theme) {
  const auto& original = system_gtk_theme();
  if (!original) return;
  std::string want = *original;
  if (theme == appshell::ThemeChoice::Light && want.ends_with(":dark")) want.resize(want.size() - 5);
  if (platform::env_value("GTK_THEME") == want) return;
  platform::set_env_value("GTK_THEME", want);
}

// The system's own values, put back when the window follows the system again.
void restore_system_theme(GtkSettings* settings) {
  gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  gtk_settings_reset_property(settings, "gtk-theme-name");
}

}  // namespace

Desktop& desktop() {
  static Desktop d;
  return d;
}

bool system_prefers_dark() {
  const auto gtk_theme = platform::env_value("GTK_THEME");
  if (gtk_theme && contains_dark(gtk_theme->c_str())) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark = prefer_dark || contains_dark(name);
  g_free(name);
  return dark;
}

void set_window_background(bool dark) {
  Desktop& d = desktop();
  if (d.window == nullptr || d.view == nullptr) return;
  const appshell::Rgba c = appshell::background_colour(dark);
  GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(d.view, &rgba);
  char css[160];
  std::snprintf(css, sizeof css, "window.korvane-main { background-color: rgba(%d, %d, %d, %.3f); }", c.r, c.g,
                c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(d.windowCss, css, -1, nullptr);
}

void remember_system_theme() {
  if (auto v = platform::env_value("GTK_THEME")) system_gtk_theme() = std::move(*v);
}

void apply_window_theme(appshell::ThemeChoice theme) {
  Desktop& d = desktop();
  if (d.window == nullptr) return;
  d.theme = theme;
  GtkSettings* settings = gtk_settings_get_default();
  bool dark = false;
  steer_gtk_theme_variable(theme);
  if (settings != nullptr) {
    restore_system_theme(settings);
    if (theme == appshell::ThemeChoice::Dark) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    } else if (theme == appshell::ThemeChoice::Light) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
      // A dark variant chosen by the system gives way to its light base theme.
      gchar* name = nullptr;
      g_object_get(settings, "gtk-theme-name", &name, nullptr);
      std::string n = name ? name : "";
      g_free(name);
      for (std::string_view suffix : {"-dark", "-Dark", ":dark"}) {
        if (n.size() > suffix.size() && n.ends_with(suffix)) {
          n.resize(n.size() - suffix.size());
          g_object_set(settings, "gtk-theme-name", n.c_str(), nullptr);
          break;
        }
      }
    }
    // The page's prefers-color-scheme is decided again on this notification.
    g_object_notify(G_OBJECT(settings), "gtk-theme-name");
    g_object_notify(G_OBJECT(settings), "gtk-application-prefer-dark-theme");
  }
  switch (theme) {
    case appshell::ThemeChoice::Dark: dark = true; break;
    case appshell::ThemeChoice::Light: dark = false; break;
    case appshell::ThemeChoice::System: dark = system_prefers_dark(); break;
  }
  set_window_background(dark);
}

void show_main_window(const std::string& activation_token) {
  Desktop& d = desktop();
  if (d.window == nullptr) return;
  gtk_window_deiconify(d.window);
  gtk_widget_show_all(GTK_WIDGET(d.window));
  // The launcher's token lets the window come forward under focus-stealing prevention;
  // on a shown window GTK presents it with the token's time.
  if (!activation_token.empty()) gtk_window_set_startup_id(d.window, activation_token.c_str());
  gtk_window_present(d.window);
}

std::optional<std::string> create_main_window(const WindowSettings& settings) {
  if (!appshell::parse_url(settings.url)) return "无法解析窗口地址：" + settings.url;
  Desktop& d = desktop();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(settings.startScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (view == nullptr || window == nullptr) return "无法创建主窗口";
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), std::string(appshell::kProductName).c_str());
  gtk_window_set_icon_name(GTK_WINDOW(window), std::string(appshell::kAppId).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GdkGeometry hints{};
  hints.min_width = 1024;
  hints.min_height = 700;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "korvane-main");
  d.windowCss = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(d.windowCss),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(window), view);

  d.window = GTK_WINDOW(window);
  d.view = WEBKIT_WEB_VIEW(view);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  watch_downloads(webkit_web_view_get_context(d.view));
  if (GtkSettings* gs = gtk_settings_get_default()) {
    g_signal_connect(gs, "notify::gtk-theme-name", G_CALLBACK(on_system_theme_changed), nullptr);
    g_signal_connect(gs, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_system_theme_changed),
                     nullptr);
  }

  // The theme and both background colours before the first paint.
  apply_window_theme(settings.theme);
  webkit_web_view_load_uri(d.view, settings.url.c_str());
  gtk_widget_show_all(window);
  return std::nullopt;
}

bool navigate_to_route(std::optional<std::string> route, std::string activation_token) {
  if (route && !appshell::is_valid_route(*route)) route.reset();
  return post_to_main([route, activation_token] { navigate_on_main_thread(route, activation_token); });
}

void on_second_instance(const std::vector<std::string>& args, const std::string& activation_token) {
  std::optional<std::string> route;
  for (const auto& a : args) {
    if ((route = appshell::parse_handoff_route(a))) break;
  }
  navigate_to_route(std::move(route), activation_token);
}

}  // namespace kv::shell
