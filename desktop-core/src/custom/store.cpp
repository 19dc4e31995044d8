#include "custom/store.hpp"

#include <iostream>
#include <system_error>

#include "custom/builtins.hpp"
#include "custom/package.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/unicode.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/secrets.hpp"
#include "storage/prefs.hpp"

namespace kv::custom {

namespace fs = std::filesystem;

Result<CustomScreenStore> load_screen_packages(const fs::path& data_dir, const server::SourceViews& kinds) {
  return load_screen_packages(data_dir, kinds, builtin_screen_packages(kinds));
}

Result<CustomScreenStore> load_screen_packages(const fs::path& data_dir, const server::SourceViews& kinds,
                                               const std::vector<BuiltinScreenPackage>& builtins) {
  CustomScreenStore store;
  store.folder = data_dir / "custom-screens";
  // Private like every folder of the data directory; one that an earlier version made
  // open to others is closed at start.
  if (auto made = platform::create_dirs(store.folder, 0700); !made)
    return Error("无法创建 " + store.folder.string(), made.error());
  if (auto tight = platform::restrict_dir_mode(store.folder, 0700); !tight)
    return Error("无法设置 " + store.folder.string() + " 的权限", tight.error());

  auto parsed = parse_builtin_screen_packages(builtins, kinds);
  if (!parsed.ok()) return Error(parsed.error());
  for (size_t i = 0; i < builtins.size(); ++i)
    store.packages[builtins[i].id] = PackageEntry{std::make_shared<const ScreenPackage>(std::move((*parsed)[i])), true};

  std::error_code ec;
  fs::directory_iterator it(store.folder, ec);
  if (ec) return Error("无法打开 " + store.folder.string(), Error(platform::os_error_text(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    // The extension is the text after the last "."; a leading-only "." is no extension.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") continue;
    const std::string ext = name.substr(dot + 1);
    const std::string stem = name.substr(0, dot);
    if (!text::is_valid_utf8(ext) || ext != "kvscreen") continue;
    if (!text::is_valid_utf8(stem)) continue;
    if (auto p = store.packages.find(stem); p != store.packages.end() && p->second.builtin) continue;

    auto bytes = platform::read_file(it->path());
    if (bytes.status != platform::ReadStatus::Ok) {
      store.errors[stem] = {"无法读取：" + bytes.error};
      continue;
    }
    PackageResult r = parse_screen_package(bytes.bytes, kinds);
    if (!r.ok()) {
      store.errors[stem] = r.errors;
      continue;
    }
    if (r.package->id != stem) {
      store.errors[stem] = {"文件名与 id「" + r.package->id + "」不一致"};
      continue;
    }
    store.errors.erase(stem);
    store.packages[stem] = PackageEntry{std::make_shared<const ScreenPackage>(std::move(*r.package)), false};
  }
  return store;
}

Result<SecretStore> read_secret_store(const fs::path& data_dir) {
  SecretStore s;
  s.path = data_dir / "secrets.json";
  auto bytes = platform::read_file(s.path);
  if (bytes.status == platform::ReadStatus::NotFound) return s;
  const std::string fail = "无法读取 " + s.path.string();
  if (bytes.status != platform::ReadStatus::Ok)
    return bytes.opened ? Error(fail, Error(bytes.error)) : Error("无法打开 " + s.path.string(), Error(bytes.error));
  // Every member is checked, repeated ones too; of a repeated key the later one counts.
  json::ParseOptions opts;
  opts.duplicates = json::DuplicateKeys::Keep;
  auto v = json::parse(bytes.bytes, opts);
  if (!v.ok()) return Error(fail, v.error());
  auto wrong = [&](const json::Value& got, std::string_view expected) {
    return Error(fail, Error("invalid type: " + json::describe(got) + ", expected " + std::string(expected)));
  };
  if (!v->is_object()) return wrong(*v, "a map");
  for (const auto& [id, headers] : v->as_object()) {
    if (!headers.is_object()) return wrong(headers, "a map");
    std::map<std::string, std::string> m;
    std::map<std::string, std::string> kept;
    for (const auto& [name, value] : headers.as_object()) {
      if (!value.is_string()) return wrong(value, "a string");
      const std::string& stored = value.as_string();
      if (!platform::is_protected_secret(stored)) {
        m[name] = stored;  // a plain value from an older file
        kept.erase(name);
        s.plainValuesRead = true;
      } else if (auto plain = platform::unprotect_secret(stored); plain.ok()) {
        m[name] = std::move(plain).value();
        kept.erase(name);
      } else {
        // Protected under a key this user no longer has here: kept as it is, so that a
        // later write does not lose it, while the source goes without its secret.
        m.erase(name);
        kept[name] = stored;
      }
    }
    // Of a repeated package id the later map counts, also for what it could not open.
    s.values[id] = std::move(m);
    if (kept.empty()) s.kept.erase(id);
    else s.kept[id] = std::move(kept);
  }
  if (!s.kept.empty()) {
    std::string which;
    for (const auto& [id, headers] : s.kept) {
      for (const auto& entry : headers) {
        if (!which.empty()) which += "、";
        which += id + " / " + entry.first;
      }
    }
    std::cerr << "Korvane：" << s.path.string() << " 中有已加密的密钥无法解密（密钥文件可能已被移动或更换），"
              << "这些来源暂不带密钥，原文已保留：" << which << std::endl;
  }
  return s;
}

Result<std::string> secret_store_text(const SecretStore& store) {
  // Both levels merged in key order: a value of `values` wins over a kept text.
  std::map<std::string, std::map<std::string, std::string>> out = store.kept;
  for (const auto& [id, headers] : store.values) {
    auto& written = out[id];
    for (const auto& [name, plain] : headers) {
      auto sealed = platform::protect_secret(plain);
      if (!sealed) return std::move(sealed).error();
      written[name] = std::move(sealed).value();
    }
  }
  std::string text = json::to_json(out, json::Writer::Style::Pretty);
  text.push_back('\n');
  return text;
}

Status write_secret_store(const SecretStore& store) {
  auto text = secret_store_text(store);
  if (!text) return std::move(text).error();
  return write_file_with_parent(store.path, *text);
}

Status save_secret_store(const SecretStore& store) {
  auto text = secret_store_text(store);
  if (!text) return std::move(text).error();
  auto written = write_file_with_parent(store.path, *text);
  if (!written && store.path.has_parent_path()) return Error("无法写入 " + store.path.string(), written.error());
  return written;
}

}  // namespace kv::custom
