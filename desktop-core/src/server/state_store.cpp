/*
 * Hands readers copies of the state and carries each change through save and swap.
 */
#include "server/state_store.hpp"

#include "storage/state_file.hpp"

namespace kv::server {

PersistentState StateStore::read_state_view() const { return *current(); }

Result<bool> StateStore::mutate(const std::function<bool(PersistentState&)>& change) {
  // Taken before the copy: two writers copying the same record would lose the change of the one
  // that swaps first.
  std::lock_guard lock(writeMutex_);
  PersistentState draft = *current();
  if (!change(draft)) return false;
  if (auto st = save_state(path_, draft); !st.ok()) return Error(st.error());
  state_.store(std::make_shared<const PersistentState>(std::move(draft)));
  return true;
}

}  // namespace kv::server
