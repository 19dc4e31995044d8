// "state.json": load (create, migrate, repair) and atomic save of the persisted state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "storage/records.hpp"

namespace kv {

struct LoadedState {
  std::filesystem::path path;
  PersistentState state;
};

// Loads the state of a data directory, creating the directory and a first-start file
// when needed, migrating the older form and repairing what the rest of the program relies
// on. The file is rewritten only when something changed; an unreadable file is left as it is.
// The text a migration replaces is kept beside the file: as "state.json.legacy", or, when
// that holds other bytes, under a name with the UTC time of the migration
// ("state.json.legacy-20261231T132501Z", then "...Z-2", "...Z-3" when taken); no earlier
// copy is overwritten, and text already kept under one of these names is not kept again.
Result<LoadedState> load_state(const std::filesystem::path& data_dir);
// The same, with the time (UTC milliseconds since the epoch) that names a kept copy.
Result<LoadedState> load_state(const std::filesystem::path& data_dir, int64_t now_utc_ms);

// "20261231T132501Z": a UTC instant (milliseconds since the epoch) to the second.
std::string utc_stamp(int64_t utc_ms);

// Writes the whole state so that readers find the old or the new complete file.
Status save_state(const std::filesystem::path& path, const PersistentState& state);

// The document text of the state file (indented form, final line feed). Fails when a
// double is not finite, which no reader would accept back.
Result<std::string> serialize_state(const PersistentState& state);

PersistentState migrate_legacy_state(const LegacyState& legacy);

// Repairs a state read from the file; true when anything changed.
bool normalise_loaded_state(PersistentState& state);

// Keeps the page index of every deck screen inside the deck's pages.
void clamp_deck_page_indices(std::vector<Screen>& screens, const DeckState& deck);

}  // namespace kv
