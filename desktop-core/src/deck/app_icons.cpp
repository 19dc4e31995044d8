#include "deck/app_icons.hpp"

namespace kv::deck {

AppIconIndex sync_app_icon_cache(const std::filesystem::path&, const std::vector<DeckPage>&) {
  // Placeholder until the icon cache lands: an empty index.
  return AppIconIndex{};
}

}  // namespace kv::deck
