#include "json/parse.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

namespace kv::json {
namespace {

// The library's message without its "[json.exception.parse_error.101] " tag and without
// the excerpt of the input it quotes ("; last read: '…'"): an error text names the position,
// never the content, which may be a secret.
std::string describe(std::string what, const std::string& last_token) {
  if (!what.empty() && what[0] == '[') {
    auto close_bracket = what.find("] ");
    if (close_bracket != std::string::npos) what.erase(0, close_bracket + 2);
  }
  const std::string exact = "; last read: '" + last_token + "'";
  if (auto at = what.find(exact); at != std::string::npos) {
    what.erase(at, exact.size());
  } else if (auto loose = what.find("; last read: "); loose != std::string::npos) {
    // Not the excerpt we were told about: drop everything from the marker on.
    what.erase(loose);
  }
  return what;
}

// Builds a Value from nlohmann's SAX events without recursion.
class Builder {
 public:
  explicit Builder(const ParseOptions& opts) : opts_(opts) {}

  bool null() { return put(Value()); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(int64_t v) { return put(Value(v)); }
  bool number_unsigned(uint64_t v) { return put(Value(v)); }
  bool number_float(double v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::json::exception& ex) {
    if (error_.empty()) error_ = describe(ex.what(), last_token);
    return false;
  }

  const std::string& error() const { return error_; }
  Value take() { return std::move(root_); }
  bool done() const { return have_root_; }

 private:
  struct Frame {
    Value container;
    std::string key;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // Fold mode, large objects
  };

  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  bool open(Value v) {
    if (stack_.size() >= opts_.max_depth) return fail("recursion limit exceeded");
    stack_.push_back(Frame{std::move(v), {}, nullptr});
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(f.container));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.is_array()) {
      top.container.as_array().push_back(std::move(v));
      return true;
    }
    Object& obj = top.container.as_object();
    if (opts_.duplicates == DuplicateKeys::Fold) {
      if (auto* at = find_member(top, obj)) {
        *at = std::move(v);
        return true;
      }
      if (top.index) top.index->emplace(top.key, obj.size());
    }
    obj.emplace_back(std::move(top.key), std::move(v));
    if (opts_.duplicates == DuplicateKeys::Fold && !top.index && obj.size() > 16) {
      top.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < obj.size(); ++i) top.index->emplace(obj[i].first, i);
    }
    return true;
  }

  Value* find_member(Frame& top, Object& obj) {
    if (top.index) {
      auto it = top.index->find(top.key);
      return it == top.index->end() ? nullptr : &obj[it->second].second;
    }
    for (auto& m : obj)
      if (m.first == top.key) return &m.second;
    return nullptr;
  }

  const ParseOptions& opts_;
  std::vector<Frame> stack_;
  Value root_;
  bool have_root_ = false;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // nlohmann skips a UTF-8 byte-order mark silently; a document must not carry one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Error("expected value at line 1 column 1 (byte-order mark)");
  }
  // The library's reader takes a NUL byte for the end of the input, so whatever follows
  // one would be dropped unseen. The text before it is read first, so that an earlier
  // fault is reported as such; a NUL after a complete value is trailing text.
  const size_t nul = text.find('\0');
  const std::string_view readable = nul == std::string_view::npos ? text : text.substr(0, nul);
  Builder b(options);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(readable.begin(), readable.end(), &b, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return Error("invalid JSON: " + describe(e.what(), std::string()));
  }
  if (!ok || !b.done()) {
    return Error(b.error().empty() ? std::string("invalid JSON") : b.error());
  }
  if (nul != std::string_view::npos) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < nul; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Error("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                 ": syntax error while parsing value - unexpected NUL byte; expected end of input");
  }
  return b.take();
}

}  // namespace kv::json
