// The catch-all of the router: the web UI's files from the current UI folder on disk, the
// JSON 404 for unmatched API paths, and the health body of a server without UI files.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/files.hpp"
#include "server/http.hpp"

namespace kv::server {

struct UiAnswer {
  HttpResponse response;  // complete, except the body when `file` is set
  // The open file whose byte range [offset, offset + length) is the body.
  std::shared_ptr<platform::ReadOnlyFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Size of the chunks a file body is read and sent in.
inline constexpr size_t kFileChunkSize = 65536;

boost::asio::awaitable<UiAnswer> serve_ui(RequestContext& ctx);

// The media type for a file name by its extension ("application/octet-stream" when the
// name has none or the table does not know it).
std::string_view content_type_for(std::string_view file_name);

}  // namespace kv::server
