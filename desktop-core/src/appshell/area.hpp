// What the other areas use of the desktop shell's window-free parts: the checks of the
// route texts that a request to focus the window may carry (the app-settings area's
// /api/app/focus). The rest of the hash-route and URL work is in hash_route.hpp.
#pragma once

#include <string_view>

namespace kv::appshell {

// 1 to 128 bytes, the first "#", each an ASCII letter, a digit or one of "#&-/=?_".
bool is_valid_route(std::string_view route);
// 1 to 40 characters, each a lower-case ASCII letter, a digit or "-".
bool is_route_name(std::string_view name);
// 3 to 40 characters of the same set.
bool is_import_slug(std::string_view slug);

}  // namespace kv::appshell
