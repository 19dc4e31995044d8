/*
 * Carries out the control panel's changes to screen packages across three stores: the package
 * store and the secret store reached through custom_area, and the persistent state that holds
 * placed screens and hidden marks. Changes run as callbacks inside state.change or
 * state.change_file, where the options decide whether that step saves and publishes. Install takes
 * the secrets' writer while it holds the package store's writer; uninstall and the secrets update
 * finish with one store before they change the next. Install and uninstall end by signalling
 * screensChanged, so that the source feeds see the new set of packages. Refusals come back as
 * values in the returned variant or optional.
 */
#include "custom/manage.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "custom/area.hpp"
#include "custom/package.hpp"
#include "custom/source_url.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "server/app_state.hpp"
#include "server/file_state.hpp"
#include "server/http_client.hpp"
#include "server/source_data.hpp"
#include "storage/prefs.hpp"

namespace kv::json {

using namespace kv::custom;

// A struct field reaches the JSON body only when it is listed in this tuple, so the status has to
// be read from the struct itself.
template <> struct RecordDef<PackageFailure> {
  static constexpr std::string_view name = "PackageFailure";
  static PackageFailure init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("ok", &PackageFailure::ok), required("message", &PackageFailure::message),
                      required("errors", &PackageFailure::errors));
};

template <> struct RecordDef<InstallAnswer> {
  static constexpr std::string_view name = "InstallAnswer";
  static InstallAnswer init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      required("ok", &InstallAnswer::ok), required("package", &InstallAnswer::package),
      required("hosts", &InstallAnswer::hosts), required("strippedAuthorization", &InstallAnswer::strippedAuthorization));
};

template <> struct RecordDef<UninstallAnswer> {
  static constexpr std::string_view name = "UninstallAnswer";
  static UninstallAnswer init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("ok", &UninstallAnswer::ok), required("removedScreens", &UninstallAnswer::removedScreens));
};

template <> struct RecordDef<SecretsAnswer> {
  static constexpr std::string_view name = "SecretsAnswer";
  static SecretsAnswer init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("ok", &SecretsAnswer::ok), required("secrets", &SecretsAnswer::secrets));
};

}  // namespace kv::json

// SecretsUpdate has no line here, because its keys are source names chosen by the package and its
// codec is written by hand below.
KV_JSON_DEFINE_CODEC(kv::custom::PackageFailure);
KV_JSON_DEFINE_CODEC(kv::custom::InstallAnswer);
KV_JSON_DEFINE_CODEC(kv::custom::UninstallAnswer);
KV_JSON_DEFINE_CODEC(kv::custom::SecretsAnswer);

// A JSON object taken member by member, in body order.
bool kv::json::Codec<kv::custom::SecretsUpdate>::read(const Value& v, kv::custom::SecretsUpdate& out, ReadCtx& ctx) {
  // Only the outer shape is checked here. Whether the names and values are acceptable depends on
  // the package, so check_secrets_update decides that later.
  if (!v.is_object()) return invalid_type(ctx, v, "a map");
  out.entries = v.as_object();
  return true;
}
void kv::json::Codec<kv::custom::SecretsUpdate>::write(Writer& w, const kv::custom::SecretsUpdate& update) {
  w.value(Value(update.entries));
}

namespace kv::custom {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoSuchPackage = "屏幕包不存在";

server::ApiError not_found() { return server::ApiError{404, kNoSuchPackage}; }

// The detail, which may contain a file path, goes to the failure report; the returned answer is
// built without it.
server::ApiError storage_failure(const Error& error) {
  server::report_operation_failure(error);
  return server::save_failed_error();
}

const DataSource* http_source_named(const ScreenPackage& pkg, const std::string& name) {
  for (const DataSource& s : pkg.sources)
    if (s.name == name && s.is_http()) return &s;
  return nullptr;
}

// The stored sources of `id` whose secret must not follow the new version of the package:
// the new version has an http source of that name whose address has another origin than
// the one of the replaced version (or the replaced version had no such http source).
std::vector<std::string> sources_with_moved_origin(const SecretStore& secrets, const std::string& id,
                                                   const ScreenPackage& old_pkg, const ScreenPackage& new_pkg) {
  std::vector<std::string> names;
  // Run over both secret maps below. A name found in each of them is listed once, thanks to the
  // search before push_back.
  auto consider = [&](const std::map<std::string, std::map<std::string, std::string>>& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    for (const auto& entry : it->second) {
      const std::string& name = entry.first;
      const DataSource* now = http_source_named(new_pkg, name);
      if (now == nullptr) continue;  // not sent anywhere by the new version
      const DataSource* before = http_source_named(old_pkg, name);
      const auto old_origin = before ? server::url_origin(before->url) : std::nullopt;
      const auto new_origin = server::url_origin(now->url);
      // Both origins must be present before they are compared: two empty optionals are equal, so
      // comparing them directly would let a secret follow an address that has no readable origin.
      // A changed path keeps the secret, while a port changed from 8080 to 8081 drops it.
      const bool same = old_origin && new_origin && *old_origin == *new_origin;
      if (!same && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  };
  consider(secrets.values);
  consider(secrets.kept);
  return names;
}

// Removes one source's secret from both maps. A package missing from the first map must not end
// the loop, since the second may still hold the name.
void erase_secret(SecretStore& secrets, const std::string& id, const std::string& name) {
  for (auto* m : {&secrets.values, &secrets.kept}) {
    auto it = m->find(id);
    if (it == m->end()) continue;
    it->second.erase(name);
    // A package whose last secret goes loses its entry too, so no id stays behind with an empty
    // map.
    if (it->second.empty()) m->erase(it);
  }
}

}  // namespace

// Text that cannot be read as a package is refused before any store is touched. The rest runs in
// the package store's writer, so the check for an existing package and its replacement see the
// same store.
std::variant<InstallAnswer, PackageFailure, server::ApiError> install_custom_screen(server::AppState& state,
                                                                                   std::string_view body) {
  auto read = read_package_json(body);
  if (auto* message = std::get_if<std::string>(&read)) return PackageFailure{false, *message, {*message}, 400};
  json::Value value = std::get<json::Value>(std::move(read));

  CustomArea& area = custom_area(state);
  InstallAnswer answer;
  std::shared_ptr<const ScreenPackage> installed;
  // The callback can return only success or an ApiError, so a PackageFailure leaves it through
  // this variable and is looked at after the writer has ended.
  std::optional<PackageFailure> refused;
  // The package store's writer, then (for a replaced package) the secrets' writer; the
  // snapshot is published once the package is in place.
  auto changed = state.change_file<std::monostate>(
      area.screens, {}, [&](CustomScreenStore& store, server::ChangeOptions& o) -> server::Done {
        // Reports success to change_file with saving and publishing switched off: a refusal is no
        // storage error, and the store has not been altered at this point.
        auto refuse = [&](PackageFailure failure) -> server::Done {
          refused = std::move(failure);
          o.save = false;
          o.publish = false;
          return std::monostate{};
        };
        // This has to come before validation, which takes the value over. The document that is
        // later written to disk is thus the one without these headers.
        answer.strippedAuthorization = strip_source_headers(value);
        PackageResult checked = validate_screen_package(std::move(value), *state.sourceViews);
        if (!checked.ok()) {
          // The first error is copied before the list is moved into the failure; the other way
          // round it would be read from an emptied list. A failed check without any error text
          // gives an empty message.
          std::string first = checked.errors.empty() ? std::string() : checked.errors.front();
          return refuse(PackageFailure{false, std::move(first), std::move(checked.errors), 400});
        }
        auto pkg = std::make_shared<const ScreenPackage>(std::move(*checked.package));
        // A reference into the package, which pkg keeps alive for the whole callback.
        const std::string& id = pkg->id;
        auto existing = store.packages.find(id);
        // A user package may replace another user package of the same id, but a built-in one
        // answers 409 with nothing written.
        if (existing != store.packages.end() && existing->second.builtin) {
          std::string message = "「" + id + "」是内置屏幕包，不能覆盖";
          return refuse(PackageFailure{false, message, {message}, 409});
        }

        // A secret was given for one address: it does not go along to another origin.
        if (existing != store.packages.end() && existing->second.package) {
          const ScreenPackage& old_pkg = *existing->second.package;
          // This runs before the new file and entry exist. An error here therefore returns with
          // the old package still in place, and the new address is never stored next to a secret
          // meant for the old one.
          auto dropped = state.change_file<std::monostate>(
              area.secrets, {.publish = false}, [&](SecretStore& secrets, server::ChangeOptions& so) -> server::Done {
                const auto moved = sources_with_moved_origin(secrets, id, old_pkg, *pkg);
                // With no moved source the secrets are left as they are and their file is not
                // saved again.
                so.save = !moved.empty();
                for (const auto& name : moved) erase_secret(secrets, id, name);
                return std::monostate{};
              });
          if (auto err = server::error_of(dropped)) return *err;
        }

        std::string text = json::to_string(pkg->document, json::Writer::Style::Pretty);
        text.push_back('\n');
        const fs::path file = store.folder / (id + ".kvscreen");
        // The file is written before the entry changes, so a failed write leaves the old package
        // in the store's map.
        if (auto written = write_file_with_parent(file, text); !written.ok())
          return storage_failure(Error("无法写入 " + file.string(), written.error()));
        // An earlier load error under this id no longer applies once a valid package has taken its
        // place.
        store.errors.erase(id);
        store.packages[id] = PackageEntry{pkg, false};
        installed = pkg;
        return std::monostate{};
      });
  if (auto err = server::error_of(changed)) return *err;
  // Past this line the callback has run to its end, so installed is set and can be dereferenced
  // below.
  if (refused) return std::move(*refused);

  state.sourceFeeds->screensChanged.send();
  answer.package = custom_screen_entry_by_id(state, installed->id);
  answer.hosts = source_hosts(installed->sources);
  return answer;
}

std::variant<std::optional<CustomScreenEntry>, server::ApiError> set_custom_screen_hidden(server::AppState& state,
                                                                                         const std::string& id,
                                                                                         bool hidden) {
  if (!installed_custom_ids(state).contains(id)) return not_found();
  auto changed = state.change<std::monostate>({}, [&](PersistentState& draft) -> server::Done {
    auto& marks = draft.hiddenCustom;
    // Erasing first keeps each id in the list at most once and also serves as the "show" case.
    // Hiding "a" again in ["a", "b"] gives ["b", "a"], not a second "a".
    marks.erase(std::remove(marks.begin(), marks.end(), id), marks.end());
    if (hidden) marks.push_back(id);
    return std::monostate{};
  });
  if (auto err = server::error_of(changed)) return *err;
  return custom_screen_entry_by_id(state, id);
}

bool is_plain_file_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 4 is needed because the set contains a NUL: built from the bare literal,
  // the view would end before it and an id with a NUL would pass.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::variant<UninstallAnswer, server::ApiError> uninstall_custom_screen(server::AppState& state,
                                                                        const std::string& id) {
  CustomArea& area = custom_area(state);
  struct Known {
    bool builtin = false;
    bool listed = false;  // a package or a load error under this id
    fs::path file;        // the package's file, for an id that can name one
  };
  // Copies out what the later steps need, so that they do not hold on to the store. For an id that
  // is not a plain file name the path stays empty, which the steps below take as "no file to
  // touch".
  const Known known = area.screens.with([&](const CustomScreenStore& store) {
    Known k;
    auto it = store.packages.find(id);
    k.builtin = it != store.packages.end() && it->second.builtin;
    k.listed = it != store.packages.end() || store.errors.contains(id);
    if (is_plain_file_id(id)) k.file = store.folder / (id + ".kvscreen");
    return k;
  });
  if (known.builtin) return server::ApiError{400, "内置屏幕包不可卸载，可以隐藏"};
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as a
  // file to remove. When the status cannot be read, the file counts as absent.
  const bool file_there = !known.file.empty() && fs::exists(fs::symlink_status(known.file, ec));
  // A file that is on disk but not in the store can still be uninstalled; only an id with neither
  // gives 404.
  if (!known.listed && !file_there) return not_found();

  // The placed screens and the hidden mark go first: a failed save deletes nothing, and
  // no screen is ever left placed for a package that is gone.
  auto changed = state.change<UninstallAnswer>(
      {.publish = false},
      [&](PersistentState& draft, server::ChangeOptions& o) -> std::variant<UninstallAnswer, server::ApiError> {
        UninstallAnswer answer;
        auto& screens = draft.screens;
        const auto before = screens.size();
        // A screen in the bottom slot stays even when it shows this package, and it is not
        // counted. With two matching screens, one of them in the bottom slot, removedScreens is 1.
        screens.erase(std::remove_if(screens.begin(), screens.end(),
                                     [&](const Screen& s) { return s.customId == id && s.slot != ScreenSlot::Bottom; }),
                      screens.end());
        answer.removedScreens = before - screens.size();
        auto& marks = draft.hiddenCustom;
        const auto marked = marks.size();
        marks.erase(std::remove(marks.begin(), marks.end(), id), marks.end());
        // Nothing is saved when the package was neither placed nor hidden.
        o.save = answer.removedScreens > 0 || marks.size() != marked;
        return answer;
      });
  if (auto err = server::error_of(changed)) return *err;

  // Then the secrets and the package itself (a failure there leaves the package installed,
  // unplaced, to be uninstalled again).
  auto secrets_changed = state.change_file<std::monostate>(
      area.secrets, {.publish = false}, [&](SecretStore& secrets, server::ChangeOptions& o) -> server::Done {
        // The sum makes both erases run. With a logical "or", a hit in values would skip kept and
        // leave its entries behind.
        o.save = secrets.values.erase(id) + secrets.kept.erase(id) > 0;
        return std::monostate{};
      });
  const std::optional<server::ApiError> secrets_failed = server::error_of(secrets_changed);
  std::optional<server::ApiError> gone;
  // When the secrets could not be cleared the package is kept, so that its id is still known for
  // another attempt.
  if (!secrets_failed) {
    auto removed = state.change_file<std::monostate>(
        area.screens, {.publish = false}, [&](CustomScreenStore& store) -> server::Done {
          if (!known.file.empty()) {
            // The file goes before the entries: if it cannot be removed, the package stays listed
            // and matches what is on disk.
            if (auto gone_file = platform::remove_path(known.file); !gone_file.ok())
              return storage_failure(gone_file.error());
          }
          store.packages.erase(id);
          store.errors.erase(id);
          return std::monostate{};
        });
    gone = server::error_of(removed);
  }
  // Reached even when the secrets or the file failed, because the placed screens and the hidden
  // mark have already changed.
  state.publish_snapshot();
  state.sourceFeeds->screensChanged.send();
  if (secrets_failed) return *secrets_failed;
  if (gone) return *gone;
  // The variant is known to hold the answer, since its error case returned right after the first
  // change.
  return std::get<UninstallAnswer>(changed);
}

// Stops at the first bad entry in body order; an empty update passes. The names are compared
// exactly.
std::optional<std::string> check_secrets_update(const SecretsUpdate& update,
                                                const std::vector<std::string>& http_sources) {
  for (const auto& [name, value] : update.entries) {
    if (std::find(http_sources.begin(), http_sources.end(), name) == http_sources.end())
      return "「" + name + "」不是该屏幕包的 http 数据源";
    // The size is measured in bytes and before trimming, so surrounding blanks count towards the
    // limit. Control characters are refused because a line break inside a header value would end
    // the header.
    const bool fits = value.is_null() || (value.is_string() && value.as_string().size() <= kMaxHeaderValueBytes &&
                                          !text::has_control(value.as_string()));
    if (!fits) return "数据源「" + name + "」的 Authorization 必须是不含换行的字符串（≤ 1024 字节）或 null";
  }
  return std::nullopt;
}

std::variant<SecretsAnswer, server::ApiError> put_custom_screen_secrets(server::AppState& state, const std::string& id,
                                                                        const SecretsUpdate& update) {
  CustomArea& area = custom_area(state);
  // Copies the names of the http sources out of the store. An id that is listed without a package
  // is answered like an unknown one.
  auto http_sources = area.screens.with([&](const CustomScreenStore& store) -> std::optional<std::vector<std::string>> {
    auto it = store.packages.find(id);
    if (it == store.packages.end() || !it->second.package) return std::nullopt;
    std::vector<std::string> names;
    for (const DataSource& s : it->second.package->sources)
      if (s.is_http()) names.push_back(s.name);
    return names;
  });
  if (!http_sources) return not_found();
  if (auto refusal = check_secrets_update(update, *http_sources)) return server::ApiError{400, std::move(*refusal)};

  return state.change_file<SecretsAnswer>(
      area.secrets, {.publish = false}, [&](SecretStore& secrets) -> std::variant<SecretsAnswer, server::ApiError> {
        for (const auto& [name, value] : update.entries) {
          // Null and blank text both end up as an empty view, which means "clear"; " abc " is
          // stored as "abc".
          const std::string_view given = value.is_string() ? text::trim(value.as_string()) : std::string_view();
          // A new value replaces an old one, also one this user's key could not open.
          erase_secret(secrets, id, name);
          // The package's map is created only for a real value, so clearing leaves no empty entry.
          // Entries apply in body order, so if a name is repeated its last value decides.
          if (!given.empty()) secrets.values[id][name] = std::string(given);
        }
        // Only names in values are reported; one that exists solely in kept does not appear.
        return SecretsAnswer{true, secret_source_names(secrets.values, id)};
      });
}

std::optional<std::string> export_custom_screen(const server::AppState& state, const std::string& id) {
  // The document is copied out, so the removal of headers below changes the copy and not the
  // installed package. Built-in packages can be exported as well.
  auto document = custom_area(state).screens.with([&](const CustomScreenStore& store) -> std::optional<json::Value> {
    auto it = store.packages.find(id);
    if (it == store.packages.end() || !it->second.package) return std::nullopt;
    return it->second.package->document;
  });
  if (!document) return std::nullopt;
  strip_source_headers(*document);
  std::string text = json::to_string(*document, json::Writer::Style::Pretty);
  text.push_back('\n');
  return text;
}

}  // namespace kv::custom
