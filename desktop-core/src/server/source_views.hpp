// The table of custom-screen data-source types: each area adds the types it shows, with
// the function that gives a source's current value, the stamp of what that function reads
// besides the records and what a package preview gathers on the spot; and the built-in
// screen packages it ships. The package reader accepts exactly the types of this table.
// A later addition of a type replaces the earlier one.
//
// A view's value follows from the query alone (the two records the snapshot is built from,
// the instant `now`, the snapshot's own members), from the area values its stamp covers, and
// from nothing else: so GET /api/state keeps the written value until a record, the stamp or
// the clock (past `validUntil`) moves, and writes what a fresh build would write.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "server/snapshot_record.hpp"
#include "storage/records.hpp"

namespace kv::server {

class AppState;

// One source of one placed custom screen, asked for while a snapshot is being built.
struct SourceQuery {
  const std::string& packageId;
  const std::string& sourceId;
  // The persisted record the snapshot is built from.
  const PersistentState& persisted;
  // The instant the snapshot is built for (milliseconds since the Unix epoch).
  int64_t now;
  // The snapshot being built, all but its custom screens (made on first use).
  const std::function<const DockSnapshot&()>& snapshotOf;

  const DockSnapshot& snapshot() const { return snapshotOf(); }
};

// A value and the instant (exclusive) from which the clock alone may change it: a value that
// shows no time holds until its inputs change.
struct SourceValue {
  static constexpr int64_t kTimeless = std::numeric_limits<int64_t>::max();

  SourceValue(json::Value v = json::Value(), int64_t until = kTimeless) : value(std::move(v)), validUntil(until) {}

  json::Value value;
  int64_t validUntil;
};

using SourceView = std::function<SourceValue(AppState&, const SourceQuery&)>;

// One source of a placed package: where a new value of its type goes.
struct SourceTarget {
  std::string packageId;
  std::string sourceName;
};
// The sources of one type on the placed screens: those of every placed, installed package,
// placed ids ascending, sources in package order. Given by the area that holds the packages.
using SourcePlacement = std::function<std::vector<SourceTarget>(const AppState&, std::string_view type)>;
// The version of the area values a view reads (the versions of their `Locked` holders, added
// up): equal stamps taken before and after a value was made mean that the value is the one
// of those versions.
using SourceStamp = std::function<uint64_t(const AppState&)>;

// What a package preview shows for a source of this type when it gathers the sources on
// the spot: a value got now (for example the first fetch of a feed that holds nothing yet),
// or nothing, and the preview shows the view's value.
using SourcePreview = std::function<boost::asio::awaitable<std::optional<json::Value>>(std::shared_ptr<AppState>)>;

// One source type, as an area adds it.
struct SourceKind {
  // The name packages write ("weather", "retro_clock", …).
  std::string type{};
  // Its place in the list of types that the package reader names when it refuses a type
  // (the order in which the types came to the package format).
  int place = 0;
  SourceView view{};
  SourceStamp stamp{};      // empty: the view reads nothing but the query
  SourcePreview preview{};  // empty: the preview shows the view's value
};

// A screen package that ships with the program: its id and its text.
struct BuiltinPackage {
  std::string id;
  std::string text;
};

class SourceViews {
 public:
  using Entry = SourceKind;

  void add(SourceKind kind);
  // The entry of a type; nullptr for a type that no area shows.
  const Entry* find(std::string_view type) const;
  // The value of a source of this type; null for a type that no area shows.
  SourceValue value(AppState& state, std::string_view type, const SourceQuery& query) const;
  // Every type, in their places.
  std::vector<std::string> types() const;

  static SourceValue value(const Entry* entry, AppState& state, const SourceQuery& query) {
    return entry ? entry->view(state, query) : SourceValue();
  }
  static uint64_t stamp(const Entry* entry, const AppState& state) {
    return entry && entry->stamp ? entry->stamp(state) : 0;
  }

  void set_placement(SourcePlacement placement) { placement_ = std::move(placement); }
  // The placed sources of a type (none before an area set the placement).
  std::vector<SourceTarget> placed(const AppState& state, std::string_view type) const {
    return placement_ ? placement_(state, type) : std::vector<SourceTarget>();
  }

  // A built-in package made for the sources of `type`, or for no one type (empty).
  void add_builtin_package(std::string type, BuiltinPackage package);
  // The built-in packages: those made for a type in the places of their types (each type's
  // in the order they were added), then the others (for no one type, or for a type that no
  // area shows) in the order they were added.
  std::vector<BuiltinPackage> builtin_packages() const;

 private:
  std::map<std::string, Entry, std::less<>> views_;
  SourcePlacement placement_;
  std::vector<std::pair<std::string, BuiltinPackage>> builtins_;
};

}  // namespace kv::server
