// The persisted state in memory: an immutable record behind an atomically swapped pointer.
// Readers load the pointer and never wait for a writer; writers, one at a time, change a
// copy, save it, and put it in place only when the save succeeded.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "base/swapped.hpp"
#include "storage/records.hpp"

namespace kv::server {

class AppState;

class StateStore {
 public:
  StateStore(std::filesystem::path path, PersistentState state)
      : path_(std::move(path)), state_(std::make_shared<const PersistentState>(std::move(state))) {}

  const std::filesystem::path& path() const { return path_; }

  // The record as it is now; it never changes (a change puts a new record in its place).
  std::shared_ptr<const PersistentState> current() const { return state_.load(); }

  // A copy of the current record.
  PersistentState read_state_view() const;

  // Runs `f` on the current record, for readers that need a few values and not a whole copy.
  template <class F>
  auto read(F&& f) const {
    const std::shared_ptr<const PersistentState> s = current();
    return f(*s);
  }

 private:
  // Changes go through AppState::change only.
  friend class AppState;

  // The change protocol: copy, change, save, swap on success. `change` returns false to
  // refuse (nothing saved). Gives whether the change was applied, or the save error (the
  // current record and the file then stay as they were). Writers run one at a time.
  Result<bool> mutate(const std::function<bool(PersistentState&)>& change);

  std::filesystem::path path_;
  std::mutex writeMutex_;
  Swapped<PersistentState> state_;
};

inline PersistentState read_state_view(const StateStore& store) { return store.read_state_view(); }
inline PersistentState clone_persistent_state(const PersistentState& s) { return s; }

}  // namespace kv::server
