/*
 * Builds InstalledApp records from desktop entries found in application folders and from a single
 * file picked by hand. Both paths end in build_installed_app, which cleans the name and derives
 * the id, so a refused name yields no record on either. The scan also filters noise, hides
 * repeated names and sorts. Text comparisons go through lower_text, whose result also feeds the id
 * hash, so changing it changes ids.
 */
#include "deck/installed_apps.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <system_error>

#include "json/unicode.hpp"
#include "platform/files.hpp"

namespace kv::deck {

namespace fs = std::filesystem;

namespace {

// Matched as substrings of lower-cased text, so new words must be in lower case, and a short word
// catches longer ones: "help" also drops "Helper".
constexpr std::array<std::string_view, 8> kNoiseWords = {"uninstall", "卸载", "help", "readme",
                                                         "documentation", "website", "manual", "license"};
constexpr size_t kMaxEntryBytes = 1 << 20;

// Created once and kept for the life of the process. It is null when the system lacks this locale,
// which lower_text has to allow for.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

std::optional<std::string> clean_display_name(std::string_view name) {
  // Comes first because the loop below decodes scalars and treats U+FFFD as a reason for refusal.
  if (!text::is_valid_utf8(name)) return std::nullopt;
  std::string_view t = text::trim(name);
  if (t.empty() || t.starts_with("$(") || t.starts_with("${")) return std::nullopt;
  for (size_t i = 0; i < t.size();) {
    // next_scalar moves `i` forward, which is why the loop header has no increment.
    char32_t c = text::next_scalar(t, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfffd) return std::nullopt;
  }
  return std::string(t);
}

bool has_extension(const fs::path& path, std::string_view ext) {
  std::string name = path.filename().string();
  // Without this test the last dot of ".." would count as the start of an empty extension and
  // match an empty `ext`.
  if (name == "..") return false;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // `ext` is given without its dot: "a.b.Desktop" yields "Desktop", which matches "desktop".
  std::string_view got = std::string_view(name).substr(dot + 1);
  if (got.size() != ext.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(got[i]) != lower(ext[i])) return false;
  }
  return true;
}

bool is_noise_name(std::string_view lowered) {
  return std::any_of(kNoiseWords.begin(), kNoiseWords.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

std::string lower_text(std::string_view input) {
  std::string valid = text::lossy_utf8(input);
  std::string out;
  out.reserve(valid.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < valid.size();) {
    char32_t c = text::next_scalar(valid, i);
    // towlower_l returns a single character, so this letter, which becomes two, is handled by
    // hand.
    if (c == 0x130) {  // İ: lower case is i followed by a combining dot above
      out.push_back('i');
      text::append_utf8(out, 0x307);
      continue;
    }
    char32_t l = c;
    // ASCII letters need no locale; when none could be created, other letters stay as they are.
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') l = c - 'A' + 'a';
    } else if (loc != static_cast<locale_t>(nullptr)) {
      l = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    }
    text::append_utf8(out, l);
  }
  return out;
}

std::string fnv1a_hex(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned type matters: a signed char of 0x80 or above would be sign-extended and flip the
  // upper bits of the hash. The multiplication wraps modulo 2^64, as the hash requires.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Sixteen digits and the terminator take 17 bytes; leading zeros are kept, so the id has a fixed
  // length.
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

std::optional<InstalledApp> build_installed_app(const fs::path& path, const std::string& source,
                                                std::string_view name) {
  auto display = clean_display_name(name);
  if (!display) return std::nullopt;
  std::error_code ec;
  fs::path final_path = fs::canonical(path, ec);
  if (ec) final_path = path;
  InstalledApp app;
  // The id comes from the resolved path but `target` from the given one, so two links to one file
  // share an id and keep different targets. Paths that differ only in case share an id too.
  app.id = fnv1a_hex(lower_text(path_text(final_path)));
  app.name = *display;
  app.displayName = *display;
  app.aliases = {*display};
  app.target = path_text(path);
  app.matchApp = *display;
  app.path = app.target;
  app.source = source;
  app.hasIcon = false;
  return app;
}

std::vector<InstalledApp> scan_installed_apps(const std::vector<platform::AppFolder>& folders) {
  std::vector<platform::DesktopApp> entries = platform::scan_desktop_apps(folders, platform::message_locale());
  std::vector<InstalledApp> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    auto display = clean_display_name(e.name);
    if (!display) continue;
    std::string lowered = lower_text(*display);
    if (is_noise_name(lowered)) continue;
    // The first entry with a name wins, so the order from scan_desktop_apps decides which one is
    // kept. The sort below comes too late to affect that.
    if (!seen.insert(lowered).second) continue;
    auto app = build_installed_app(e.path, e.source, e.name);
    if (!app) continue;
    app->iconKey = e.icon;
    out.push_back(std::move(*app));
  }
  // A user's "Zed" comes before a system "Atom"; the lower-cased names decide only within the same
  // source group.
  std::stable_sort(out.begin(), out.end(), [](const InstalledApp& a, const InstalledApp& b) {
    bool au = a.source == "user", bu = b.source == "user";
    if (au != bu) return au;
    std::string ad = lower_text(a.displayName), bd = lower_text(b.displayName);
    if (ad != bd) return ad < bd;
    std::string an = lower_text(a.name), bn = lower_text(b.name);
    if (an != bn) return an < bn;
    return a.path < b.path;
  });
  return out;
}

std::vector<InstalledApp> scan_installed_apps() { return scan_installed_apps(platform::default_app_folders()); }

std::optional<InstalledApp> read_picked_app(const fs::path& path) {
  std::error_code ec;
  // fs::status follows links, so a link to a regular file is accepted. A missing file gives
  // nothing.
  if (!fs::is_regular_file(fs::status(path, ec)) || ec) return std::nullopt;
  const bool desktop_entry = has_extension(path, "desktop");
  // A desktop entry needs no execute permission; other files do.
  if (!desktop_entry && !platform::is_executable(path)) return std::nullopt;

  fs::path final_path = fs::canonical(path, ec);
  if (ec) final_path = path;
  const std::string lowered = lower_text(path_text(final_path));
  // The roots are lower-cased because they are compared with a lower-cased path. The closing slash
  // keeps "/optional/x" from matching "/opt/".
  std::vector<std::string> system_roots = {"/usr/", "/opt/"};
  for (const auto& f : platform::default_app_folders()) {
    if (f.source == "system") system_roots.push_back(lower_text(path_text(f.dir.parent_path())) + "/");
  }
  const bool system = std::any_of(system_roots.begin(), system_roots.end(),
                                  [&](const std::string& root) { return lowered.starts_with(root); });

  // The file stem serves as the name unless a desktop entry can be read, parsed and has a name of
  // its own; an entry above 1 MiB is not meant to be read whole.
  std::string name = path.stem().string();
  if (desktop_entry) {
    auto bytes = platform::read_file(path, kMaxEntryBytes);
    if (bytes.status == platform::ReadStatus::Ok) {
      auto entry = platform::parse_desktop_entry(bytes.bytes, platform::message_locale());
      if (entry && !entry->name.empty()) name = entry->name;
    }
  }
  // The source was judged by the resolved path, yet the record is built from the picked one, so a
  // link in a home folder to a file under /usr counts as "system".
  return build_installed_app(path, system ? "system" : "user", name);
}

}  // namespace kv::deck

namespace kv::json {

template <>
struct RecordDef<deck::InstalledApp> {
  using A = deck::InstalledApp;
  static constexpr auto fields = std::make_tuple(
      required("id", &A::id), required("name", &A::name), required("displayName", &A::displayName),
      required("aliases", &A::aliases), required("target", &A::target), required("matchApp", &A::matchApp),
      required("path", &A::path), required("source", &A::source), required("hasIcon", &A::hasIcon));
};

}  // namespace kv::json

KV_JSON_DEFINE_WRITER(kv::deck::InstalledApp)
