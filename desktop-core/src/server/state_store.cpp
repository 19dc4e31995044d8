#include "server/state_store.hpp"

#include "storage/state_file.hpp"

namespace kv::server {

PersistentState StateStore::read_state_view() const {
  std::lock_guard lock(m_);
  return state_;
}

Result<bool> StateStore::mutate(const std::function<bool(PersistentState&)>& change) {
  std::lock_guard lock(m_);
  PersistentState draft = state_;
  if (!change(draft)) return false;
  if (auto st = save_state(path_, draft); !st.ok()) return Error(st.error());
  state_ = std::move(draft);
  return true;
}

}  // namespace kv::server
