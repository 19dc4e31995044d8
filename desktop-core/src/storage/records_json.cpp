// The JSON forms of the persisted records: one field table per record, in table order.
#include "json/record.hpp"
#include "storage/records.hpp"

namespace kv::json {

using namespace kv;

// Pairs JSON keys with member pointers, so renaming a C++ member without touching this table stops
// the build, while changing a key string still compiles and alters the stored form. All eight keys
// are required, so a file written under an old key name would no longer supply the member.
template <> struct RecordDef<TodoItem> {
  static constexpr std::string_view name = "TodoItem";
  // Supplies the blank record that a read starts from; with no optional keys in this table, its
  // values do not stand in for anything the document leaves out.
  static TodoItem init() { return {}; }
  // Entry order is also the member order of the written text, so moving an entry changes the bytes
  // of the file even when the values stay the same.
  static constexpr auto fields = std::make_tuple(
      required("id", &TodoItem::id), required("title", &TodoItem::title), required("done", &TodoItem::done),
      required("priority", &TodoItem::priority), required("tag", &TodoItem::tag), required("note", &TodoItem::note),
      required("source", &TodoItem::source), required("updatedAt", &TodoItem::updatedAt));
};

template <> struct RecordDef<DeckSlot> {
  static constexpr std::string_view name = "DeckSlot";
  static DeckSlot init() { return {}; }
  // Two keys may be missing here: "iconSource" and "matchApp". Only "matchApp" is also left out on
  // writing when it has no value, so a slot without one produces an object with no such key, while
  // "iconSource" stays in the written form.
  static constexpr auto fields = std::make_tuple(
      required("id", &DeckSlot::id), required("index", &DeckSlot::index), required("label", &DeckSlot::label),
      required("icon", &DeckSlot::icon), map_default("iconSource", &DeckSlot::iconSource),
      required("actionType", &DeckSlot::actionType), required("target", &DeckSlot::target),
      map_default("matchApp", &DeckSlot::matchApp).omit_when_absent());
};

template <> struct RecordDef<DeckPage> {
  static constexpr std::string_view name = "DeckPage";
  static DeckPage init() { return {}; }
  // The slots are read through the DeckSlot table above, so a required key missing from one slot
  // fails the read of the page, of the deck, and of the whole state.
  static constexpr auto fields =
      std::make_tuple(required("id", &DeckPage::id), required("name", &DeckPage::name),
                      required("rows", &DeckPage::rows), required("cols", &DeckPage::cols),
                      required("slots", &DeckPage::slots));
};

template <> struct RecordDef<DeckState> {
  static constexpr std::string_view name = "DeckState";
  static DeckState init() { return {}; }
  // "iconVersion" is the one key a stored deck may lack. This table serves both PersistentState
  // and LegacyState, so a key made required here would also turn away older documents that
  // migration still has to read.
  static constexpr auto fields =
      std::make_tuple(required("activePageIndex", &DeckState::activePageIndex),
                      map_default("iconVersion", &DeckState::iconVersion), required("pages", &DeckState::pages));
};

template <> struct RecordDef<RelayBinding> {
  static constexpr std::string_view name = "RelayBinding";
  static RelayBinding init() { return {}; }
  // All three keys are required together: a binding is either complete or not there. A device
  // without one is expressed by leaving out the whole "relay" object in the PairedDevice table,
  // not by a binding with gaps.
  static constexpr auto fields = std::make_tuple(required("url", &RelayBinding::url),
                                                 required("roomId", &RelayBinding::roomId),
                                                 required("token", &RelayBinding::token));
};

template <> struct RecordDef<PairedDevice> {
  static constexpr std::string_view name = "PairedDevice";
  static PairedDevice init() { return {}; }
  // The relay may be missing on reading, and a device that has none is written without the key.
  // The other three keys identify the device and must be present, in current and in legacy
  // documents.
  static constexpr auto fields = std::make_tuple(
      required("pairId", &PairedDevice::pairId), required("deviceToken", &PairedDevice::deviceToken),
      required("deviceName", &PairedDevice::deviceName), defaulted("relay", &PairedDevice::relay).omit_when_absent());
};

template <> struct RecordDef<LayoutConfig> {
  static constexpr std::string_view name = "LayoutConfig";
  // Starts from the configured defaults instead of a value-initialised LayoutConfig, because every
  // field below may be missing and then keeps what is set here. For example, a layout holding only
  // "fovYawMaxDeg": 90 reads as 90 with the remaining members as default_layout_config() gives
  // them.
  static LayoutConfig init() { return default_layout_config(); }
  // No range is checked at this level. normalise_loaded_state later replaces field-of-view limits
  // outside their bounds, and lacks_current_members makes load_state rewrite a file whose layout
  // lacks either of the two.
  static constexpr auto fields = std::make_tuple(
      defaulted("fovYawMaxDeg", &LayoutConfig::fovYawMaxDeg), defaulted("fovPitchMaxDeg", &LayoutConfig::fovPitchMaxDeg),
      defaulted("centerClearHalfYawDeg", &LayoutConfig::centerClearHalfYawDeg),
      defaulted("centerClearPitchMinDeg", &LayoutConfig::centerClearPitchMinDeg),
      defaulted("centerClearPitchMaxDeg", &LayoutConfig::centerClearPitchMaxDeg),
      defaulted("headGain", &LayoutConfig::headGain), defaulted("snapDeg", &LayoutConfig::snapDeg),
      defaulted("dwellEnabled", &LayoutConfig::dwellEnabled), defaulted("dwellMs", &LayoutConfig::dwellMs),
      defaulted("recenterMode", &LayoutConfig::recenterMode),
      defaulted("centerClearBlank", &LayoutConfig::centerClearBlank));
};

template <> struct RecordDef<Screen> {
  static constexpr std::string_view name = "Screen";
  static Screen init() { return {}; }
  // A missing or null "slot" is accepted here and takes the default; lacks_current_members looks
  // for the same two cases, so the file is then rewritten with a slot in it. The last four keys
  // depend on the kind of screen: after the read, a Status screen without widgets gets the full
  // set, and a Deck screen without a page index gets 0.
  static constexpr auto fields = std::make_tuple(
      required("id", &Screen::id), map_default("slot", &Screen::slot).null_as_default(),
      required("kind", &Screen::kind), map_default("title", &Screen::title), required("yawDeg", &Screen::yawDeg),
      required("pitchDeg", &Screen::pitchDeg), required("distanceM", &Screen::distanceM),
      required("widthM", &Screen::widthM), required("heightM", &Screen::heightM),
      defaulted("deckPageIndex", &Screen::deckPageIndex), defaulted("noteText", &Screen::noteText),
      defaulted("customId", &Screen::customId), defaulted("widgets", &Screen::widgets));
};

// The layout of documents from before screens were stored. On migration the half yaw, the two
// dwell settings and the recenter mode are carried over one by one, and the whole record goes to
// screens_from_legacy_layout to build the screen list.
template <> struct RecordDef<LegacyLayout> {
  static constexpr std::string_view name = "LegacyLayout";
  // Missing keys fall back to the member initialisers of LegacyLayout, not to
  // default_layout_config(), so changing the current defaults leaves the reading of old documents
  // as it was.
  static LegacyLayout init() { return {}; }
  static constexpr auto fields = std::make_tuple(
      defaulted("centerClearHalfYawDeg", &LegacyLayout::centerClearHalfYawDeg),
      defaulted("leftYawDeg", &LegacyLayout::leftYawDeg), defaulted("rightYawDeg", &LegacyLayout::rightYawDeg),
      defaulted("deckPitchDeg", &LegacyLayout::deckPitchDeg), defaulted("topRailEnabled", &LegacyLayout::topRailEnabled),
      defaulted("topRailPitchDeg", &LegacyLayout::topRailPitchDeg), defaulted("dwellEnabled", &LegacyLayout::dwellEnabled),
      defaulted("dwellMs", &LegacyLayout::dwellMs), defaulted("recenterMode", &LegacyLayout::recenterMode));
};

// load_state reads a document through this table when its root is not an object or has no
// "screens" key. In this storage code the record is only read; migrate_legacy_state turns it into
// a PersistentState before saving.
template <> struct RecordDef<LegacyState> {
  static constexpr std::string_view name = "LegacyState";
  static LegacyState init() { return {}; }
  static constexpr auto fields =
      std::make_tuple(required("todos", &LegacyState::todos), required("deck", &LegacyState::deck),
                      map_default("layout", &LegacyState::layout), required("devices", &LegacyState::devices));
};

template <> struct RecordDef<PomodoroState> {
  static constexpr std::string_view name = "PomodoroState";
  // The same function fills the pomodoro part for a migrated file and for a current file without
  // one, so a partly stored timer is completed from the same values.
  static PomodoroState init() { return default_pomodoro_state(); }
  static constexpr auto fields = std::make_tuple(
      defaulted("focusMins", &PomodoroState::focusMins), defaulted("shortBreakMins", &PomodoroState::shortBreakMins),
      defaulted("longBreakMins", &PomodoroState::longBreakMins),
      defaulted("cyclesBeforeLong", &PomodoroState::cyclesBeforeLong), defaulted("label", &PomodoroState::label),
      defaulted("phase", &PomodoroState::phase), defaulted("status", &PomodoroState::status),
      defaulted("remainingSecs", &PomodoroState::remainingSecs), defaulted("endsAtMs", &PomodoroState::endsAtMs),
      defaulted("completedCycles", &PomodoroState::completedCycles),
      defaulted("cycleIndex", &PomodoroState::cycleIndex), defaulted("updatedAt", &PomodoroState::updatedAt));
};

template <> struct RecordDef<CountdownItem> {
  static constexpr std::string_view name = "CountdownItem";
  static CountdownItem init() { return {}; }
  // Only "id" and "title" must be stored. The timing members may be missing whatever the mode is,
  // and then keep the initial values of CountdownItem.
  static constexpr auto fields = std::make_tuple(
      required("id", &CountdownItem::id), required("title", &CountdownItem::title),
      defaulted("mode", &CountdownItem::mode), defaulted("targetAtMs", &CountdownItem::targetAtMs),
      defaulted("durationSecs", &CountdownItem::durationSecs), defaulted("remainingSecs", &CountdownItem::remainingSecs),
      defaulted("endsAtMs", &CountdownItem::endsAtMs), defaulted("status", &CountdownItem::status));
};

template <> struct RecordDef<CountdownConfig> {
  static constexpr std::string_view name = "CountdownConfig";
  static CountdownConfig init() { return default_countdown_config(); }
  // The table lets the whole list be missing, but each item that is present still has to meet the
  // CountdownItem table: one entry without a "title" fails the read, since leniency here does not
  // pass down.
  static constexpr auto fields =
      std::make_tuple(defaulted("activeId", &CountdownConfig::activeId), defaulted("items", &CountdownConfig::items),
                      defaulted("updatedAt", &CountdownConfig::updatedAt));
};

template <> struct RecordDef<RetroClockConfig> {
  static constexpr std::string_view name = "RetroClockConfig";
  // Used when a stored "retroClock" object is incomplete; an object missing altogether is covered
  // by PersistentState's init(), which calls the same function.
  static RetroClockConfig init() { return default_retro_clock_config(); }
  static constexpr auto fields = std::make_tuple(
      defaulted("style", &RetroClockConfig::style), defaulted("showSeconds", &RetroClockConfig::showSeconds),
      defaulted("hour24", &RetroClockConfig::hour24), defaulted("motion", &RetroClockConfig::motion));
};

template <> struct RecordDef<City> {
  static constexpr std::string_view name = "City";
  // Deliberately blank and not default_weather_city(): a stored city that lacks "country" must not
  // take the country of the default city. The default applies only when the whole "weatherCity"
  // member is missing.
  static City init() { return {}; }
  // Name, coordinates and time zone have to come together, while the region and country may be
  // missing.
  static constexpr auto fields = std::make_tuple(
      required("name", &City::name), defaulted("admin1", &City::admin1), defaulted("country", &City::country),
      required("latitude", &City::latitude), required("longitude", &City::longitude),
      required("timezone", &City::timezone));
};

template <> struct RecordDef<WeatherDisplayConfig> {
  static constexpr std::string_view name = "WeatherDisplayConfig";
  static WeatherDisplayConfig init() { return default_weather_display_config(); }
  // Each display option can be missing by itself, so an option added later should also be
  // defaulted, or files saved before it would stop loading.
  static constexpr auto fields = std::make_tuple(
      defaulted("style", &WeatherDisplayConfig::style), defaulted("windowFrame", &WeatherDisplayConfig::windowFrame),
      defaulted("animate", &WeatherDisplayConfig::animate),
      defaulted("previewCondition", &WeatherDisplayConfig::previewCondition));
};

template <> struct RecordDef<WorldCity> {
  static constexpr std::string_view name = "WorldCity";
  static WorldCity init() { return {}; }
  // "dstRule" is the only key that may be missing; the standard offset is required, so a city is
  // not read with a silent offset of its own.
  static constexpr auto fields = std::make_tuple(
      required("id", &WorldCity::id), required("name", &WorldCity::name), required("code", &WorldCity::code),
      required("timezone", &WorldCity::timezone), required("stdOffsetMins", &WorldCity::stdOffsetMins),
      defaulted("dstRule", &WorldCity::dstRule), required("lonDeg", &WorldCity::lonDeg));
};

template <> struct RecordDef<WorldTimeConfig> {
  static constexpr std::string_view name = "WorldTimeConfig";
  // Provides the city list when "cities" is missing. Entries of a stored list start from a blank
  // WorldCity instead, so they do not borrow values from the default cities.
  static WorldTimeConfig init() { return default_world_time_config(); }
  static constexpr auto fields = std::make_tuple(
      defaulted("cities", &WorldTimeConfig::cities), defaulted("style", &WorldTimeConfig::style),
      defaulted("hour24", &WorldTimeConfig::hour24), defaulted("showSeconds", &WorldTimeConfig::showSeconds));
};

template <> struct RecordDef<CustomNewsFeed> {
  static constexpr std::string_view name = "CustomNewsFeed";
  static CustomNewsFeed init() { return {}; }
  // A feed needs both keys. One entry without a "url" fails the read of the whole state, although
  // every key of the surrounding NewsConfig may be missing.
  static constexpr auto fields =
      std::make_tuple(required("name", &CustomNewsFeed::name), required("url", &CustomNewsFeed::url));
};

template <> struct RecordDef<NewsConfig> {
  static constexpr std::string_view name = "NewsConfig";
  // Reading starts from the default news settings, so a file that stores only some of these keys
  // keeps the default for the others.
  static NewsConfig init() { return default_news_config(); }
  static constexpr auto fields = std::make_tuple(
      defaulted("sources", &NewsConfig::sources), defaulted("customFeeds", &NewsConfig::customFeeds),
      defaulted("mode", &NewsConfig::mode), defaulted("speed", &NewsConfig::speed),
      defaulted("rotateSecs", &NewsConfig::rotateSecs), defaulted("maxItems", &NewsConfig::maxItems));
};

template <> struct RecordDef<OverheadConfig> {
  static constexpr std::string_view name = "OverheadConfig";
  // Because all keys below may be missing, this call decides what a partly stored object means; a
  // changed default shows up for files that lack the key, while stored values stay.
  static OverheadConfig init() { return default_overhead_config(); }
  static constexpr auto fields = std::make_tuple(
      defaulted("enabled", &OverheadConfig::enabled), defaulted("minPitchDeg", &OverheadConfig::minPitchDeg),
      defaulted("meteors", &OverheadConfig::meteors), defaulted("meteorDensity", &OverheadConfig::meteorDensity),
      defaulted("constellations", &OverheadConfig::constellations),
      defaulted("constellationLines", &OverheadConfig::constellationLines),
      defaulted("constellationLabels", &OverheadConfig::constellationLabels), defaulted("ufo", &OverheadConfig::ufo),
      defaulted("ufoBeamMode", &OverheadConfig::ufoBeamMode),
      defaulted("ufoAbductTarget", &OverheadConfig::ufoAbductTarget),
      defaulted("beamTriggerAt", &OverheadConfig::beamTriggerAt));
};

template <> struct RecordDef<PersistentState> {
  static constexpr std::string_view name = "PersistentState";
  // Fills the nine parts whose defaults come from functions. migrate_legacy_state assigns the same
  // nine, so a new part of this kind has to be added in both places, or migrated and current files
  // would start with different values.
  static PersistentState init() {
    PersistentState s;
    s.weatherCity = default_weather_city();
    s.stockCodes = default_stock_codes();
    s.pomodoro = default_pomodoro_state();
    s.countdown = default_countdown_config();
    s.retroClock = default_retro_clock_config();
    s.newsConfig = default_news_config();
    s.weatherDisplay = default_weather_display_config();
    s.worldTime = default_world_time_config();
    s.overhead = default_overhead_config();
    return s;
  }
  // The five required keys form the core of the current document: without one of them the load
  // fails and the file stays untouched. The rest may be missing, and "hiddenCustom" then keeps the
  // member's own initial value, since init() does not set it.
  static constexpr auto fields = std::make_tuple(
      required("todos", &PersistentState::todos), required("deck", &PersistentState::deck),
      required("layout", &PersistentState::layout), required("screens", &PersistentState::screens),
      required("devices", &PersistentState::devices), defaulted("hiddenCustom", &PersistentState::hiddenCustom),
      defaulted("weatherCity", &PersistentState::weatherCity), defaulted("stockCodes", &PersistentState::stockCodes),
      defaulted("pomodoro", &PersistentState::pomodoro), defaulted("countdown", &PersistentState::countdown),
      defaulted("retroClock", &PersistentState::retroClock), defaulted("newsConfig", &PersistentState::newsConfig),
      defaulted("weatherDisplay", &PersistentState::weatherDisplay),
      defaulted("worldTime", &PersistentState::worldTime), defaulted("overhead", &PersistentState::overhead));
};

}  // namespace kv::json

// These lines stand after all the tables because an explicit specialisation must be declared
// before the first use that would instantiate it. They sit outside kv::json and so spell out kv::.
// A new record needs both a table above and a line here.
KV_JSON_DEFINE_CODEC(kv::TodoItem)
KV_JSON_DEFINE_CODEC(kv::DeckSlot)
KV_JSON_DEFINE_CODEC(kv::DeckPage)
KV_JSON_DEFINE_CODEC(kv::DeckState)
KV_JSON_DEFINE_CODEC(kv::RelayBinding)
KV_JSON_DEFINE_CODEC(kv::PairedDevice)
KV_JSON_DEFINE_CODEC(kv::LayoutConfig)
KV_JSON_DEFINE_CODEC(kv::Screen)
KV_JSON_DEFINE_CODEC(kv::LegacyLayout)
KV_JSON_DEFINE_CODEC(kv::LegacyState)
KV_JSON_DEFINE_CODEC(kv::PomodoroState)
KV_JSON_DEFINE_CODEC(kv::CountdownItem)
KV_JSON_DEFINE_CODEC(kv::CountdownConfig)
KV_JSON_DEFINE_CODEC(kv::RetroClockConfig)
KV_JSON_DEFINE_CODEC(kv::City)
KV_JSON_DEFINE_CODEC(kv::WeatherDisplayConfig)
KV_JSON_DEFINE_CODEC(kv::WorldCity)
KV_JSON_DEFINE_CODEC(kv::WorldTimeConfig)
KV_JSON_DEFINE_CODEC(kv::CustomNewsFeed)
KV_JSON_DEFINE_CODEC(kv::NewsConfig)
KV_JSON_DEFINE_CODEC(kv::OverheadConfig)
KV_JSON_DEFINE_CODEC(kv::PersistentState)
