// A value kept in a file of the data folder beside the state file (the screen packages'
// secrets, the application preferences, the updater's settings) or in a folder of files
// (the screen packages), under the change rule of AppState::change: writers run one at a
// time, each change runs on a copy, the copy is saved (platform/'s atomic replace) and put
// in place only when the save succeeded. Readers load the current value and never wait
// for a writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "base/swapped.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"

namespace kv::server {

namespace detail {

template <class F, class T>
decltype(auto) call_file_change(F& fn, T& draft, ChangeOptions& o) {
  if constexpr (std::is_invocable_v<F&, T&, ChangeOptions&>) return fn(draft, o);
  else return fn(draft);
}

}  // namespace detail

template <class T>
class FileState {
 public:
  // Saves a whole value in its file. Empty for a folder of files: each change of such a
  // value writes or removes the one file it changes, and gives its failure as an ApiError.
  using Save = std::function<Status(const T&)>;

  explicit FileState(Save save = {}) : save_(std::move(save)) {}
  FileState(const FileState&) = delete;
  FileState& operator=(const FileState&) = delete;

  // Puts a value in place without saving it: the value read at start.
  void set(T value) {
    std::lock_guard lock(writeMutex_);
    put(std::move(value));
  }

  // Readers. The current value (immutable: a change puts a new one in its place), `f` run
  // on it, a copy of it.
  std::shared_ptr<const T> current() const {
    std::shared_ptr<const Slot> slot = slot_.load();
    return std::shared_ptr<const T>(slot, &slot->value);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    const std::shared_ptr<const Slot> slot = slot_.load();
    return std::forward<F>(f)(slot->value);
  }
  T get() const { return slot_.load()->value; }
  // How many values have been put in place; a value read between two equal readings of the
  // version is the value of that version.
  uint64_t version() const { return slot_.load()->version; }

  // The change rule. `fn` is (T& draft [, ChangeOptions&]) -> std::variant<R, ApiError>.
  // Writers run one at a time; `fn` runs on a copy of the current value, and a returned
  // ApiError refuses the change (nothing saved, nothing kept). Through the ChangeOptions&
  // a change may turn off the save when it found nothing to change: the value then stays
  // as it is. Otherwise the copy is saved and put in place only when the save succeeded;
  // a failed save keeps the value as it was, reports the failure (when asked) and gives
  // the save-failure ApiError. No publication: AppState::change_file publishes.
  template <class R, class F>
  std::variant<R, ApiError> change(ChangeOptions options, F&& fn) {
    std::lock_guard lock(writeMutex_);
    T draft = slot_.load()->value;
    std::variant<R, ApiError> out = detail::call_file_change(fn, draft, options);
    if (std::holds_alternative<ApiError>(out) || !options.save) return out;
    if (save_) {
      if (auto saved = save_(draft); !saved.ok()) {
        if (options.report_failure) report_operation_failure(saved.error());
        return save_failed_error();
      }
    }
    put(std::move(draft));
    return out;
  }

 private:
  struct Slot {
    T value{};
    uint64_t version = 0;
  };

  // Under the writers' lock.
  void put(T value) {
    const uint64_t next = slot_.load()->version + 1;
    slot_.store(std::make_shared<const Slot>(Slot{std::move(value), next}));
  }

  Save save_;
  std::mutex writeMutex_;
  Swapped<Slot> slot_{std::make_shared<const Slot>()};
};

template <class R, class T, class F>
std::variant<R, ApiError> AppState::change_file(FileState<T>& file, ChangeOptions options, F&& fn) {
  bool publish = options.publish;
  std::variant<R, ApiError> out =
      file.template change<R>(options, [&](T& draft, ChangeOptions& o) -> std::variant<R, ApiError> {
        std::variant<R, ApiError> r = detail::call_file_change(fn, draft, o);
        publish = o.publish;
        return r;
      });
  if (!std::holds_alternative<ApiError>(out) && publish) publish_snapshot();
  return out;
}

}  // namespace kv::server
