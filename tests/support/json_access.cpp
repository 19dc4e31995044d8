#include "support/json_access.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace kvtest {

kv::json::Value parse(const std::string& text) {
  auto v = kv::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : kv::json::Value();
}

std::string str(const kv::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

const kv::json::Value& at(const kv::json::Value& v, std::string_view key) {
  static const kv::json::Value none;
  const auto* m = v.find(key);
  return m ? *m : none;
}

}  // namespace kvtest
