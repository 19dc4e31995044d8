/*
 * Offers two ways to read JSON in tests: the outer functions carry on with empty values when
 * something is missing, the strict ones throw.
 */
#include "support/json_access.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace kvtest {

kv::json::Value parse(const std::string& text) {
  auto v = kv::json::parse(text);
  // Records a test failure without stopping the test, which continues with a default value.
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : kv::json::Value();
}

std::string str(const kv::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

const kv::json::Value& at(const kv::json::Value& v, std::string_view key) {
  // Static, so the returned reference stays valid after the call.
  static const kv::json::Value none;
  const auto* m = v.find(key);
  return m ? *m : none;
}

namespace strict {

kv::json::Value parse(const std::string& text) {
  auto v = kv::json::parse(text);
  if (!v.ok()) throw std::runtime_error("not JSON: " + text);
  return std::move(v).value();
}

// The result refers into v, which must outlive it.
const kv::json::Value& at(const kv::json::Value& v, std::string_view key) {
  const kv::json::Value* f = v.find(key);
  if (f == nullptr) throw std::runtime_error("no key " + std::string(key) + " in " + kv::json::to_string(v));
  return *f;
}

}  // namespace strict

}  // namespace kvtest
