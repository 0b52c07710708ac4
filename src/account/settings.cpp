/*
 * Converts the settings and selection records between their enum fields and the JSON documents
 * kept in the secure store, and runs their updates. Each field is read on its own: a missing or
 * unusable value keeps a fallback, which is the defaults when loading and the current record when
 * merging a patch. Loads and saves go through the store-file functions, which get and set one JSON
 * document per key. update_record serialises one load-merge-save per record, first with a
 * process-wide mutex and then with a store-file hold. It stamps each successful save with a
 * revision, and announce_selection_change uses that revision to drop events that are out of date.
 */
#include "account/settings.h"

#include <array>
#include <mutex>
#include <utility>

#include "account/store_file.h"
#include "common/clock.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/value_helpers.h"

namespace tamri {

namespace {

// These tables hold the text that is written. Reading a language goes through k_locale_aliases
// instead, so "zh" is accepted but saved back as "zh-CN".
constexpr TextTable<Language, 3> k_languages{{
    {Language::en_us, "en-US"},
    {Language::zh_cn, "zh-CN"},
    {Language::ru_ru, "ru-RU"},
}};
constexpr TextTable<Theme, 3> k_themes{{
    {Theme::light, "light"},
    {Theme::dark, "dark"},
    {Theme::system, "system"},
}};
constexpr TextTable<ThemeColor, 8> k_theme_colors{{
    {ThemeColor::brand, "brand"},
    {ThemeColor::color1, "color1"},
    {ThemeColor::color2, "color2"},
    {ThemeColor::color3, "color3"},
    {ThemeColor::color4, "color4"},
    {ThemeColor::color5, "color5"},
    {ThemeColor::color6, "color6"},
    {ThemeColor::color7, "color7"},
}};
constexpr TextTable<UsageRegion, 4> k_usage_regions{{
    {UsageRegion::mainland_china, "mainland-china"},
    {UsageRegion::russia, "russia"},
    {UsageRegion::iran, "iran"},
    {UsageRegion::other, "other"},
}};
constexpr TextTable<LatencyTestMode, 2> k_latency_test_modes{{
    {LatencyTestMode::tcp, "tcp"},
    {LatencyTestMode::connect, "connect"},
}};

// The spellings of a language that the page and older versions have stored.
constexpr TextTable<Language, 11> k_locale_aliases{{
    {Language::en_us, "en"},
    {Language::en_us, "en-US"},
    {Language::en_us, "en-us"},
    {Language::zh_cn, "zh"},
    {Language::zh_cn, "zh-CN"},
    {Language::zh_cn, "zh-cn"},
    {Language::zh_cn, "zh-hans"},
    {Language::zh_cn, "zh-hans-cn"},
    {Language::ru_ru, "ru"},
    {Language::ru_ru, "ru-RU"},
    {Language::ru_ru, "ru-ru"},
}};

// Exact, case-sensitive match of a JSON string against the table.
template <class Enum, std::size_t N>
Enum from_table(const TextTable<Enum, N>& table, const json* value, Enum fallback) {
    // An absent key or a non-string value keeps the fallback. For example, "theme": 5 leaves the
    // theme unchanged.
    if (value == nullptr || !value->is_string()) {
        return fallback;
    }
    // An unknown spelling also keeps the fallback. For example, "zh-Hans" is not in
    // k_locale_aliases, so the language stays as it was.
    return value_of(table, value->get_ref<const std::string&>()).value_or(fallback);
}

bool normalize_bool(const json* value, bool fallback) {
    // Only a real JSON boolean counts, so the string "true" keeps the fallback.
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::string normalize_secure_dns(const json* value, const std::string& fallback) {
    // An all-whitespace string trims to empty, which means no secure DNS is set, rather than
    // keeping the fallback.
    return value != nullptr && value->is_string() ? trim_ws(value->get_ref<const std::string&>()) : fallback;
}

Settings settings_from_object(const json& object, const Settings& fallback) {
    const auto field = [&](std::string_view key) {
        return json_member(object, key);
    };
    // Every field is assigned below. A new Settings field must get its own line here, or it
    // silently takes the struct default instead of the fallback.
    Settings out;
    out.language = normalize_locale(field("language"), fallback.language);
    out.theme = from_table(k_themes, field("theme"), fallback.theme);
    out.theme_color = normalize_theme_color(field("themeColor"), fallback.theme_color);
    out.auto_connect = normalize_bool(field("autoConnect"), fallback.auto_connect);
    out.usage_region = normalize_usage_region(field("usageRegion"), fallback.usage_region);
    out.ad_block_primary_enabled =
        normalize_bool(field("adBlockPrimaryEnabled"), fallback.ad_block_primary_enabled);
    out.privacy_protection_enabled =
        normalize_bool(field("privacyProtectionEnabled"), fallback.privacy_protection_enabled);
    out.secure_dns = normalize_secure_dns(field("secureDns"), fallback.secure_dns);
    out.latency_test_mode =
        from_table(k_latency_test_modes, field("latencyTestMode"), fallback.latency_test_mode);
    return out;
}

UserSelection selection_from_object(const json& object, const UserSelection& fallback) {
    UserSelection out;
    // The mode texts come from the connection-mode table, so the stored "modeKey" must match that
    // table's spelling exactly.
    out.mode_key = from_table(k_connection_mode_texts, json_member(object, "modeKey"), fallback.mode_key);
    out.node_id = normalize_node_id(json_member(object, "nodeId"), fallback.node_id);
    out.product_sid = normalize_product_sid(json_member(object, "productSid"), fallback.product_sid);
    return out;
}

// A stored document's text that is not JSON gives the defaults instead of failing: the
// page's save replaces it, where a failing load would block every later change for good.
bool is_unusable_document(const AppError& error, const char* key) {
    // Only invalid JSON is treated as usable. Read failures and any other error still reach the
    // caller.
    if (error.code != k_store_invalid_json) {
        return false;
    }
    core_logger()->warn("[app] Stored {} is not valid JSON; using the defaults until it is saved again", key);
    return true;
}

Result<std::filesystem::path> secure_store_path(const App& app) {
    return app_data_file(app, k_secure_store_file);
}

// One per record kind. The revision counts successful saves of that record in this process and
// starts from 0 at launch.
struct RecordLock {
    std::mutex mutex;
    std::uint64_t revision = 0; // guarded by mutex
};

RecordLock& settings_record_lock() {
    // A function-local static, so it is created once on first use and the same mutex is shared by
    // every caller in the process.
    static RecordLock lock;
    return lock;
}

RecordLock& selection_record_lock() {
    static RecordLock lock;
    return lock;
}

template <class Record, class Load, class Merge, class Save>
Result<RecordUpdate<Record>> update_record(RecordLock& lock, const App& app, const json& patch, Load load,
                                           Merge merge, Save save) {
    // The process mutex is taken before the store hold and both are held until the return. Taking
    // them in the other order on another path could deadlock.
    std::lock_guard guard(lock.mutex);
    auto path = TRY(secure_store_path(app));
    // Another process (a second client, the developer tools) changing another field of the
    // same record between this load and this save would lose its change to this save.
    auto hold = TRY(hold_store_file(path));
    // Store calls made inside load and save run under the hold this thread already owns and do not
    // wait for it again. This covers load_settings' first-use insert.
    auto current = TRY(load(app));
    // The revision is filled in only after the save succeeds.
    RecordUpdate<Record> update{current, merge(current, patch), 0};
    // The save runs even when merge changed nothing.
    TRY(save(app, update.current));
    // A failed load or save returns earlier, so it uses up no revision. For example, two racing
    // updates that both save get revisions 1 and 2 in the order their saves completed.
    update.revision = ++lock.revision;
    return update;
}

} // namespace

// Returns the canonical text, for example "en-US", never one of the aliases.
std::string_view to_text(Language value) {
    return text_of(k_languages, value);
}
std::string_view to_text(Theme value) {
    return text_of(k_themes, value);
}
std::string_view to_text(ThemeColor value) {
    return text_of(k_theme_colors, value);
}
std::string_view to_text(UsageRegion value) {
    return text_of(k_usage_regions, value);
}
std::string_view to_text(LatencyTestMode value) {
    return text_of(k_latency_test_modes, value);
}

json Settings::serialize() const {
    return json{
        {"adBlockPrimaryEnabled", ad_block_primary_enabled},
        {"autoConnect", auto_connect},
        {"language", to_text(language)},
        {"latencyTestMode", to_text(latency_test_mode)},
        {"privacyProtectionEnabled", privacy_protection_enabled},
        {"secureDns", secure_dns},
        {"theme", to_text(theme)},
        {"themeColor", to_text(theme_color)},
        {"usageRegion", to_text(usage_region)},
    };
}

json UserSelection::serialize() const {
    return json{
        {"modeKey", to_text(mode_key)},
        {"nodeId", node_id ? json(*node_id) : json(nullptr)},
        {"productSid", product_sid ? json(*product_sid) : json(nullptr)},
    };
}

Language normalize_locale(const json* value, Language fallback) {
    return from_table(k_locale_aliases, value, fallback);
}

ThemeColor normalize_theme_color(const json* value, ThemeColor fallback) {
    return from_table(k_theme_colors, value, fallback);
}

UsageRegion normalize_usage_region(const json* value, UsageRegion fallback) {
    return from_table(k_usage_regions, value, fallback);
}

// Traces: absent key gives the fallback; null gives none; 42 gives the fallback; "  abc " gives
// "abc"; "   " gives none.
std::optional<std::string> normalize_node_id(const json* value, std::optional<std::string> fallback) {
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        return fallback;
    }
    std::string trimmed = trim_ws(value->get_ref<const std::string&>());
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<std::int64_t> normalize_product_sid(const json* value, std::optional<std::int64_t> fallback) {
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_null()) {
        return std::nullopt;
    }
    // When json_as_int64 gives no value, the fallback is kept. A non-integer number such as 1.5
    // falls through to the fallback at the end.
    if (is_json_integer(*value)) {
        const auto number = json_as_int64(*value);
        return number ? number : fallback;
    }
    if (value->is_string()) {
        // Surrounding whitespace is trimmed before parsing, so " 12 " gives 12.
        const auto number = parse_signed_decimal_integer(trim_ws(value->get_ref<const std::string&>()));
        return number ? number : fallback;
    }
    return fallback;
}

namespace {

// The stored settings document: none when absent, an empty object when it cannot be used.
Result<std::optional<json>> stored_settings_document(const std::filesystem::path& path) {
    auto stored = get_store_json(path, k_settings_key);
    if (!stored) {
        if (is_unusable_document(stored.error(), k_settings_key)) {
            // An object is returned here rather than none, so stored_settings takes the "present"
            // branch. It then returns the defaults without trying the first-use write.
            return std::optional<json>(json::object());
        }
        return fail(std::move(stored.error()));
    }
    return std::move(*stored);
}

Settings settings_from_document(const json& document) {
    // A stored array or string is treated like an empty object: every field takes its default.
    return document.is_object() ? settings_from_object(document, Settings{}) : Settings{};
}

enum class FirstUse { store_defaults, leave_absent };

Result<Settings> stored_settings(const App& app, FirstUse first_use) {
    auto path = TRY(secure_store_path(app));
    auto stored = TRY(stored_settings_document(path));
    if (stored) {
        return settings_from_document(*stored);
    }
    // read_settings stops here, so reading never creates the record.
    if (first_use == FirstUse::leave_absent) {
        return Settings{};
    }
    // First use. The defaults are written only if nothing was saved since the read, so a
    // change made at the same moment is never replaced by them.
    auto inserted = insert_store_json_if_absent(path, k_settings_key, Settings{}.serialize());
    if (!inserted) {
        // The insert can find an invalid document under the key that appeared after the first
        // read. That case also gives the defaults.
        return is_unusable_document(inserted.error(), k_settings_key) ? Result<Settings>(Settings{})
                                                                      : fail(std::move(inserted.error()));
    }
    return settings_from_document(*inserted);
}

} // namespace

Result<Settings> load_settings(const App& app) {
    return stored_settings(app, FirstUse::store_defaults);
}

Result<Settings> read_settings(const App& app) {
    return stored_settings(app, FirstUse::leave_absent);
}

Settings merge_settings(const Settings& current, const json& patch) {
    // A patch that is null or an array leaves the record as it is. update_settings still saves it.
    if (!patch.is_object()) {
        return current;
    }
    return settings_from_object(patch, current);
}

VoidResult save_settings(const App& app, const Settings& settings) {
    auto path = TRY(secure_store_path(app));
    return set_store_json(path, k_settings_key, settings.serialize());
}

Result<UserSelection> load_selection(const App& app) {
    auto path = TRY(secure_store_path(app));
    auto stored = get_store_json(path, k_selection_key);
    if (!stored) {
        return is_unusable_document(stored.error(), k_selection_key) ? Result<UserSelection>(UserSelection{})
                                                                     : fail(std::move(stored.error()));
    }
    // An absent key or a stored non-object gives the default selection. Nothing is written back.
    if (!*stored || !(*stored)->is_object()) {
        return UserSelection{};
    }
    return selection_from_object(**stored, UserSelection{});
}

UserSelection merge_selection(const UserSelection& current, const json& patch) {
    if (!patch.is_object()) {
        return current;
    }
    return selection_from_object(patch, current);
}

VoidResult save_selection(const App& app, const UserSelection& selection) {
    auto path = TRY(secure_store_path(app));
    return set_store_json(path, k_selection_key, selection.serialize());
}

Result<RecordUpdate<Settings>> update_settings(const App& app, const json& patch) {
    return update_record<Settings>(settings_record_lock(), app, patch, load_settings, merge_settings,
                                   save_settings);
}

Result<RecordUpdate<UserSelection>> update_selection(const App& app, const json& patch) {
    return update_record<UserSelection>(selection_record_lock(), app, patch, load_selection, merge_selection,
                                        save_selection);
}

void announce_selection_change(App& app, const RecordUpdate<UserSelection>& update) {
    // Held only around the check and the hand-over to the event sink, which queues the event
    // and returns; never while the store, the tray or sing-box is waited for.
    static std::mutex announce_mutex;
    static std::uint64_t last_announced = 0;
    std::lock_guard guard(announce_mutex);
    // Drops an update whose save came before the last announced one. For example, if saves 5 and 6
    // race and 6 is announced first, 5 is skipped so the page is not left on the older selection.
    if (update.revision <= last_announced) {
        return;
    }
    last_announced = update.revision;
    // "ts" is taken when the event is sent, not when the save happened.
    app.emit("selection:onChange", json{{"selection", update.current.serialize()}, {"ts", now_ms()}});
}

} // namespace tamri
