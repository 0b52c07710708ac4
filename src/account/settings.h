#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "lib/kernel/app.h"
#include "lib/kernel/connection_mode.h"

// The user's settings and selection (connection mode, node, plan), stored as documents under
// "user.settings" and "user.selection" of "secure-store.json". Loading never rejects a
// stored document for its content and merging never rejects a patch: whatever cannot be used
// falls back to the default (load) or to the current value (merge).
//
// Every function is safe from any thread. The records are plain values; a caller that
// changes one runs load, merge and save as one step with update_settings or
// update_selection, which hold that record's process-wide lock and then the store file's
// lock shared with other processes from the load to the save.
namespace tamri {

inline constexpr const char* k_settings_key = "user.settings";
inline constexpr const char* k_selection_key = "user.selection";

enum class Language { en_us, zh_cn, ru_ru };
enum class Theme { light, dark, system };
enum class ThemeColor { brand, color1, color2, color3, color4, color5, color6, color7 };
enum class UsageRegion { mainland_china, russia, iran, other };
enum class LatencyTestMode { tcp, connect };

// The stored texts: "en-US", "dark", "color3", "mainland-china", "tcp", ... (the mode's are
// those of lib/connection_mode.h).
std::string_view to_text(Language value);
std::string_view to_text(Theme value);
std::string_view to_text(ThemeColor value);
std::string_view to_text(UsageRegion value);
std::string_view to_text(LatencyTestMode value);

struct Settings {
    Language language = Language::en_us;
    Theme theme = Theme::system;
    ThemeColor theme_color = ThemeColor::brand;
    bool auto_connect = false;
    UsageRegion usage_region = UsageRegion::mainland_china;
    bool ad_block_primary_enabled = false;
    bool privacy_protection_enabled = false;
    std::string secure_dns; // trimmed; empty when none is set
    LatencyTestMode latency_test_mode = LatencyTestMode::connect;

    bool operator==(const Settings&) const = default;

    // The JSON form, keys in ascending byte order: "adBlockPrimaryEnabled" ... "usageRegion".
    json serialize() const;
};

struct UserSelection {
    ConnectionMode mode_key = ConnectionMode::smart;
    std::optional<std::string> node_id;      // trimmed and not empty
    std::optional<std::int64_t> product_sid; // the chosen plan

    bool operator==(const UserSelection&) const = default;

    // {"modeKey","nodeId","productSid"}, an absent node or plan as null.
    json serialize() const;
};

// Normalisers: the value found under one key (null pointer when the key is absent) and the
// value to keep when it cannot be used.

// "en", "en-US", "en-us"; "zh", "zh-CN", "zh-cn", "zh-hans", "zh-hans-cn"; "ru", "ru-RU", "ru-ru".
Language normalize_locale(const json* value, Language fallback);
ThemeColor normalize_theme_color(const json* value, ThemeColor fallback);
UsageRegion normalize_usage_region(const json* value, UsageRegion fallback);
// null clears; a string gives its trimmed text, or none when blank.
std::optional<std::string> normalize_node_id(const json* value, std::optional<std::string> fallback);
// null clears; a JSON integer in the signed 64-bit range, or a text of one (an optional
// single sign, then decimal digits, trimmed).
std::optional<std::int64_t> normalize_product_sid(const json* value, std::optional<std::int64_t> fallback);

// The stored settings; on first use (nothing stored) the defaults are stored and returned.
// A stored document that is not an object, or not JSON at all, gives the defaults and
// writes nothing (the next save replaces it).
Result<Settings> load_settings(const App& app);
// The same record without the first-use write: the defaults when nothing is stored.
Result<Settings> read_settings(const App& app);
Settings merge_settings(const Settings& current, const json& patch);
VoidResult save_settings(const App& app, const Settings& settings);

// The stored selection, or the default one; never writes.
Result<UserSelection> load_selection(const App& app);
UserSelection merge_selection(const UserSelection& current, const json& patch);
VoidResult save_selection(const App& app, const UserSelection& selection);

// One load-merge-save of a record under its lock. `revision` grows with every save of the
// record in this process, so that followers can tell which of two racing saves came last.
template <class Record> struct RecordUpdate {
    Record previous;
    Record current;
    std::uint64_t revision = 0;

    bool changed() const { return !(previous == current); }
};

// Loads, merges `patch` and saves (also when nothing changed), holding the record's lock
// throughout. A load or save failure is returned and nothing is left half done.
Result<RecordUpdate<Settings>> update_settings(const App& app, const json& patch);
Result<RecordUpdate<UserSelection>> update_selection(const App& app, const json& patch);

// Sends "selection:onChange" {"selection","ts"} for a saved change, unless the event of a
// later save has already gone out (two racing saves must not leave the page on the older).
void announce_selection_change(App& app, const RecordUpdate<UserSelection>& update);

} // namespace tamri
