// Hash routes of the web UI (#deck, #store?import=…), the korvane:// links that a start of
// the program may carry, and the URL checks of the main window. Pure text work for the
// desktop shell; the checks of route texts, which the focus endpoint shares, are in
// area.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appshell/area.hpp"

namespace kv::appshell {

// "#store?import={slug}" plus "&kind={kind}" for "template" and "screen"; an absent or
// empty kind adds nothing; any other kind or a bad slug gives nothing.
std::optional<std::string> build_import_route(std::string_view slug, const std::optional<std::string>& kind);

// The hash route of a korvane:// link given on a command line, or nothing.
std::optional<std::string> parse_handoff_route(std::string_view argument);

// The script that hands a route to the page: a hash change (or a synthetic 'hashchange'
// when the page already shows it), then the 'korvane:handoff' event.
std::string handoff_script(std::string_view route);

// An http or https URL whose host is neither "127.0.0.1" nor "localhost" (or that has
// no host). Other schemes are never external.
bool is_external_url(std::string_view url);
// Whether the URL's host is exactly "127.0.0.1" or "localhost" (any scheme and port).
bool has_local_host(std::string_view url);

// The parts of an absolute URL, split the way a standard URL parser splits them: the
// scheme lower-cased; for http and https the host lower-cased. Parts are not decoded.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
std::optional<UrlParts> parse_url(std::string_view text);

}  // namespace kv::appshell
