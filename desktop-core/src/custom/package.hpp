// The screen package format "korvane.screen/1": one JSON object describing a user-made
// screen (who made it, its size in metres, up to four live data sources and a tree of
// display nodes). Packages come from outside, so every check here is bounded by the
// format's own limits and reports through a capped list of user-facing texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "custom/templates.hpp"
#include "json/value.hpp"

namespace kv::server {
class SourceViews;
}

namespace kv::custom {

inline constexpr std::string_view kScreenPackageFormat = "korvane.screen/1";
inline constexpr size_t kMaxPackageBytes = 65536;
inline constexpr size_t kMaxPackageSources = 4;
inline constexpr size_t kMaxHeaderValueBytes = 1024;
inline constexpr uint64_t kMinIntervalSecs = 60;
inline constexpr uint64_t kMaxIntervalSecs = 86400;

// The source type whose address, headers and interval the package itself gives; every
// other type is one that an area shows (server::SourceViews).
inline constexpr std::string_view kHttpSourceType = "http";

struct DataSource {
  std::string name;
  std::string type;  // "system", "weather", "retro_clock", …, "http"
  // Only for the http type.
  std::string url;
  uint64_t interval_secs = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as written, in order

  bool is_http() const { return type == kHttpSourceType; }
  friend bool operator==(const DataSource&, const DataSource&) = default;
};

struct ScreenPackage {
  std::string id;
  std::string name;
  std::string author;
  std::string version;
  std::string description;  // empty when absent
  std::vector<std::string> tags;
  double width_m = 0;
  double height_m = 0;
  std::vector<DataSource> sources;  // document order
  json::Value document;             // the whole package as checked; `root` is the template

  friend bool operator==(const ScreenPackage&, const ScreenPackage&) = default;
};

// A checked package, or the 1 to 32 texts that say what is wrong with it.
struct PackageResult {
  std::optional<ScreenPackage> package;
  std::vector<std::string> errors;

  bool ok() const { return package.has_value(); }
  // The error texts joined by the given separator.
  std::string joined_errors(std::string_view separator = "；") const;
};

// Package text (bytes) in: size, UTF-8 and JSON checks, then validate_screen_package. A
// source's type must be one of `kinds`.
PackageResult parse_screen_package(std::string_view text, const server::SourceViews& kinds);

// The first two checks of an uploaded package: its size in bytes (over 65,536: the size
// text) and one JSON value of any kind ("屏幕包不是有效的 JSON：…" with the reader's fault
// and its place). Repeated keys are folded, as the validator expects.
std::variant<json::Value, std::string> read_package_json(std::string_view text);

// The same for a JSON value already read; on success the value becomes the package's
// document. Repeated keys are expected folded (last value at the first place), as the
// project's reader does with json::DuplicateKeys::Fold.
PackageResult validate_screen_package(json::Value value, const server::SourceViews& kinds);

// The string under `key`, or nothing when absent or not a string; pushes the errors of
// the text rules (missing, not a string, blank, too long, control characters).
std::optional<std::string> validate_text_field(ValidationContext& ctx, const json::Value& object,
                                               std::string_view key, bool required,
                                               size_t max_chars);

// The number under `key` of the size object when within [min, max], else an error and 0.
double validate_number_range(ValidationContext& ctx, const json::Value& size, std::string_view key,
                             double min, double max);

// Whether the text is a Semantic Versioning 2.0.0 version.
bool is_semantic_version(std::string_view version);

}  // namespace kv::custom
