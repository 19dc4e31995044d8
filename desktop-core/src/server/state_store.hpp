// The persisted state in memory, behind its lock. Readers take private copies; writers
// change a copy, save it, and put it in place only when the save succeeded.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/result.hpp"
#include "storage/records.hpp"

namespace kv::server {

class AppState;

class StateStore {
 public:
  StateStore(std::filesystem::path path, PersistentState state)
      : path_(std::move(path)), state_(std::move(state)) {}

  const std::filesystem::path& path() const { return path_; }

  // A copy of the live record, taken under the lock.
  PersistentState read_state_view() const;

  // Runs `f` on the live record under the lock, for readers that need a few values and
  // not a whole copy. `f` must not block or take another of the state's locks.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(m_);
    return f(static_cast<const PersistentState&>(state_));
  }


 private:
  // Changes go through AppState::change only.
  friend class AppState;

  // The change protocol: copy, change, save, swap on success. `change` returns false to
  // refuse (nothing saved, the lock released). Gives whether the change was applied, or
  // the save error (the live record and the file then stay as they were).
  Result<bool> mutate(const std::function<bool(PersistentState&)>& change);

  std::filesystem::path path_;
  mutable std::mutex m_;
  PersistentState state_;
};

inline PersistentState read_state_view(const StateStore& store) { return store.read_state_view(); }
inline PersistentState clone_persistent_state(const PersistentState& s) { return s; }

}  // namespace kv::server
