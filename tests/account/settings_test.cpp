/*
 * Checks the user settings and selection layer that sits on the store file. merge_settings and
 * merge_selection normalise a JSON patch field by field against the current record. load_settings
 * and load_selection read documents from secure-store.json under the App's data directory, and
 * save_* and update_* write them back. Each test builds a fresh sandboxed App through
 * StoreFixture, so first-start behaviour is seen on an empty directory. Expectations compare
 * serialize() output, so each table lists only the JSON members a case changes.
 */
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "account/settings.h"
#include "account/store_file.h"
#include "fixtures/file_facts.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"

namespace tamri {
namespace {

using test::inode_of;
using test::read_file;
using test::Sandbox;
using test::write_file;

namespace fs = std::filesystem;

// Exact compact text of Settings{} as first start stores it, with keys sorted and secureDns empty;
// it is compared byte for byte, so a new field or a changed default must be reflected here too.
constexpr const char* k_default_settings_text =
    R"({"adBlockPrimaryEnabled":false,"autoConnect":false,"language":"en-US","latencyTestMode":"connect",)"
    R"("privacyProtectionEnabled":false,"secureDns":"","theme":"system","themeColor":"brand",)"
    R"("usageRegion":"mainland-china"})";

// A store in a fresh data directory.
struct StoreFixture {
    // Temporary root for everything the fixture writes; the data directory is its "data"
    // subdirectory.
    Sandbox sandbox;
    // Declared before app because app is built from it and members initialise in declaration
    // order.
    BridgeState state{nullptr};
    // Only the data directory is set in the third argument; the other members stay
    // default-constructed.
    App app{state, {}, {sandbox / "data", {}, {}, {}}};
    // The tests read this path directly to check stored bytes, so it must match where the App's
    // data directory places the secure store.
    fs::path store = sandbox / "data" / "secure-store.json";
};

// The stored text of a document as it appears inside the store file.
std::string stored(const std::string& document) {
    // json(document) builds a JSON string value rather than parsing, so dump() yields the quoted,
    // escaped form: {"a":1} becomes "{\"a\":1}", which is how each document sits inside the store
    // file.
    return json(document).dump();
}

// A record whose every field differs from the defaults, so that a merge that falls back is seen.
Settings custom_settings() {
    Settings s;
    s.language = Language::zh_cn;
    s.theme = Theme::dark;
    s.theme_color = ThemeColor::color3;
    s.auto_connect = true;
    s.usage_region = UsageRegion::iran;
    s.ad_block_primary_enabled = true;
    s.privacy_protection_enabled = true;
    // secureDns is free text: the merge trims it but accepts any content, as the huge-text case
    // shows.
    s.secure_dns = "9.9.9.9";
    s.latency_test_mode = LatencyTestMode::tcp;
    return s;
}

// Each case lists only the serialized members that change, so a rejected value must leave the
// custom value in place rather than reset it to a default.
TEST(SettingsTest, MergeNormalisesEveryFieldWithTheCurrentValueAsFallback) {
    struct Case {
        const char* name;
        json patch;
        json expected_changes; // members of the JSON form that differ from custom_settings()
    };
    // The cases cover accepted spellings being made canonical (en becomes en-US), case-sensitive
    // matching (EN-US and Light are rejected), wrong JSON types being ignored, and secureDns being
    // trimmed of Unicode spaces such as U+3000, while an empty or blank string clears it.
    const Case cases[] = {
        {"empty patch", json::object(), json::object()},
        {"unknown keys are ignored", {{"foo", 1}, {"Theme", "light"}}, json::object()},
        {"locale en", {{"language", "en"}}, {{"language", "en-US"}}},
        {"locale en-us", {{"language", "en-us"}}, {{"language", "en-US"}}},
        {"locale ru", {{"language", "ru"}}, {{"language", "ru-RU"}}},
        {"locale ru-ru", {{"language", "ru-ru"}}, {{"language", "ru-RU"}}},
        {"locale other case", {{"language", "EN-US"}}, json::object()},
        {"locale underscore", {{"language", "en_US"}}, json::object()},
        {"locale unknown", {{"language", "de"}}, json::object()},
        {"locale not a string", {{"language", 1}}, json::object()},
        {"locale padded", {{"language", " en "}}, json::object()},
        {"theme light", {{"theme", "light"}}, {{"theme", "light"}}},
        {"theme system", {{"theme", "system"}}, {{"theme", "system"}}},
        {"theme purple", {{"theme", "purple"}}, json::object()},
        {"theme other case", {{"theme", "Light"}}, json::object()},
        {"colour brand", {{"themeColor", "brand"}}, {{"themeColor", "brand"}}},
        {"colour 7", {{"themeColor", "color7"}}, {{"themeColor", "color7"}}},
        {"colour 8", {{"themeColor", "color8"}}, json::object()},
        {"region russia", {{"usageRegion", "russia"}}, {{"usageRegion", "russia"}}},
        {"region other", {{"usageRegion", "other"}}, {{"usageRegion", "other"}}},
        {"region unknown", {{"usageRegion", "mars"}}, json::object()},
        {"boolean false", {{"autoConnect", false}}, {{"autoConnect", false}}},
        {"boolean as text", {{"autoConnect", "false"}}, json::object()},
        {"boolean as number", {{"adBlockPrimaryEnabled", 0}}, json::object()},
        {"boolean null", {{"privacyProtectionEnabled", nullptr}}, json::object()},
        {"both blocking switches",
         {{"adBlockPrimaryEnabled", false}, {"privacyProtectionEnabled", false}},
         {{"adBlockPrimaryEnabled", false}, {"privacyProtectionEnabled", false}}},
        {"secure dns trimmed",
         {{"secureDns", "\u3000 https://dns.example/q \n"}},
         {{"secureDns", "https://dns.example/q"}}},
        {"secure dns empty clears", {{"secureDns", ""}}, {{"secureDns", ""}}},
        {"secure dns blank clears", {{"secureDns", "  "}}, {{"secureDns", ""}}},
        {"secure dns number", {{"secureDns", 1}}, json::object()},
        {"secure dns null", {{"secureDns", nullptr}}, json::object()},
        {"latency connect", {{"latencyTestMode", "connect"}}, {{"latencyTestMode", "connect"}}},
        {"latency unknown", {{"latencyTestMode", "icmp"}}, json::object()},
        {"huge text", {{"secureDns", std::string(1 << 20, 'a')}}, {{"secureDns", std::string(1 << 20, 'a')}}},
        {"invalid UTF-8 theme", {{"theme", "dark\xff"}}, json::object()},
    };
    // Const, so no case can alter the base seen by the next one.
    const Settings base = custom_settings();
    for (const auto& c : cases) {
        // The base's serialization with the case's members overlaid by update(), which replaces
        // existing keys; an empty expected_changes means the result must equal the base.
        json expected = base.serialize();
        expected.update(c.expected_changes);
        EXPECT_EQ(expected, merge_settings(base, c.patch).serialize()) << c.name;
    }
    // The base language is Chinese, so its spellings are checked against another fallback.
    for (const char* spelling : {"zh", "zh-CN", "zh-cn", "zh-hans", "zh-hans-cn"}) {
        const json value = spelling;
        // normalize_locale takes a pointer to the raw value and a fallback; every Chinese spelling
        // here maps to zh_cn even though the fallback is en_us.
        EXPECT_EQ(Language::zh_cn, normalize_locale(&value, Language::en_us)) << spelling;
    }
    const json zh_upper = "ZH-HANS";
    // Matching is case-sensitive: ZH-HANS is not a known spelling, so the fallback is returned.
    EXPECT_EQ(Language::en_us, normalize_locale(&zh_upper, Language::en_us));
    // A null pointer, meaning the key is absent, yields the fallback unchanged.
    EXPECT_EQ(Language::ru_ru, normalize_locale(nullptr, Language::ru_ru));
    // A patch that is not a JSON object is ignored as a whole; these cases compare whole records
    // with operator== rather than serialized forms.
    for (const json& patch : {json::array({1}), json("theme"), json(nullptr), json(3)}) {
        EXPECT_EQ(base, merge_settings(base, patch)) << patch.dump();
    }
}

// modeKey must be a known mode key, nodeId is trimmed and cleared by blank or null, and productSid
// accepts an int64 given as a JSON integer or as decimal text with an optional sign and
// surrounding blanks.
TEST(SettingsTest, MergeSelectionTable) {
    struct Case {
        const char* name;
        json patch;
        json expected; // the whole JSON form after the merge
    };
    // Base in serialized form; with() overlays a case's changes on a copy, so each expectation is
    // written as a difference.
    const json base_form = {{"modeKey", "mode.global"}, {"nodeId", "n1"}, {"productSid", 42}};
    const auto with = [&](json changes) {
        json out = base_form;
        out.update(changes);
        return out;
    };
    const Case cases[] = {
        {"empty patch", json::object(), base_form},
        {"mode direct", {{"modeKey", "mode.direct"}}, with({{"modeKey", "mode.direct"}})},
        {"mode unknown keeps current", {{"modeKey", "mode.auto"}}, base_form},
        {"mode other case", {{"modeKey", "Mode.smart"}}, base_form},
        {"node trimmed", {{"nodeId", "  n2\t"}}, with({{"nodeId", "n2"}})},
        {"node blank clears", {{"nodeId", " \u00a0"}}, with({{"nodeId", nullptr}})},
        {"node null clears", {{"nodeId", nullptr}}, with({{"nodeId", nullptr}})},
        {"node number keeps", {{"nodeId", 5}}, base_form},
        {"node object keeps", {{"nodeId", json::object()}}, base_form},
        {"plan text with blanks and minus", {{"productSid", "  -12 "}}, with({{"productSid", -12}})},
        {"plan text with plus", {{"productSid", "+7"}}, with({{"productSid", 7}})},
        {"plan negative integer", {{"productSid", -3}}, with({{"productSid", -3}})},
        {"plan largest",
         {{"productSid", 9223372036854775807LL}},
         with({{"productSid", 9223372036854775807LL}})},
        {"plan smallest text",
         {{"productSid", "-9223372036854775808"}},
         with({{"productSid", std::numeric_limits<std::int64_t>::min()}})},
        {"plan text too large", {{"productSid", "9223372036854775808"}}, base_form},
        {"plan unsigned too large", {{"productSid", 18446744073709551615ULL}}, base_form},
        {"plan text decimal", {{"productSid", "1.0"}}, base_form},
        {"plan float", {{"productSid", 1.5}}, base_form},
        {"plan whole float", {{"productSid", 5.0}}, base_form},
        {"plan boolean", {{"productSid", true}}, base_form},
        {"plan two signs", {{"productSid", "+-5"}}, base_form},
        {"plan sign only", {{"productSid", "-"}}, base_form},
        {"plan hex", {{"productSid", "0x10"}}, base_form},
        {"plan inner blank", {{"productSid", "1 2"}}, base_form},
        {"plan null clears", {{"productSid", nullptr}}, with({{"productSid", nullptr}})},
        {"all three",
         {{"modeKey", "mode.split"}, {"nodeId", "x"}, {"productSid", "0"}},
         {{"modeKey", "mode.split"}, {"nodeId", "x"}, {"productSid", 0}}},
    };
    // The ASSERT ties this record to base_form, so the table's expectations start from the same
    // values the merge sees.
    const UserSelection base{ConnectionMode::global, "n1", 42};
    ASSERT_EQ(base_form, base.serialize());
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, merge_selection(base, c.patch).serialize()) << c.name;
    }
    // Non-object patches, including a bare mode string, leave the selection unchanged.
    for (const json& patch : {json::array(), json("mode.direct"), json(nullptr)}) {
        EXPECT_EQ(base, merge_selection(base, patch)) << patch.dump();
    }
}

// On an empty data directory, load_settings returns the defaults and stores them, while
// load_selection returns an empty selection and stores nothing; the selection appears only after
// save_selection.
TEST(SettingsTest, FirstStartStoresTheDefaultSettingsButNoSelection) {
    StoreFixture f;
    auto settings = load_settings(f.app);
    ASSERT_TRUE(settings);
    EXPECT_EQ(Settings{}, *settings);
    auto selection = load_selection(f.app);
    ASSERT_TRUE(selection);
    EXPECT_EQ(UserSelection{}, *selection);
    // After both loads the file holds only user.settings, its document doubly encoded.
    EXPECT_EQ("{\"user.settings\":" + stored(k_default_settings_text) + "}", read_file(f.store));

    // The loaded selection's mode is the default smart, as the stored text below shows; the patch
    // sets node hk-1 and turns the text "7" into the integer 7.
    ASSERT_TRUE(
        save_selection(f.app, merge_selection(*selection, {{"nodeId", "hk-1"}, {"productSid", "7"}})));
    // Outer keys are written sorted, so user.selection precedes user.settings whatever the write
    // order.
    EXPECT_EQ("{\"user.selection\":" + stored(R"({"modeKey":"mode.smart","nodeId":"hk-1","productSid":7})") +
                  ",\"user.settings\":" + stored(k_default_settings_text) + "}",
              read_file(f.store));
}

// Loading repairs nothing on disk: unusable fields fall back to defaults in memory, while the file
// keeps its bytes and inode.
TEST(SettingsTest, StoredDocumentsLoadWithDefaultsForWhatCannotBeUsedAndAreNotRewritten) {
    struct Case {
        const char* name;
        std::string settings_text;  // stored text of "user.settings"
        std::string selection_text; // stored text of "user.selection"
        json expected_settings;     // changes from the defaults
        UserSelection expected_selection;
        bool warns;
    };
    // In "wrong values", zh maps to zh-CN and the padded DNS is trimmed, while Dark and the text
    // "true" are rejected and extra is ignored; the unknown mode falls back to smart and the text
    // plan 12 is parsed. Null and array documents yield defaults silently, and only text that is
    // not JSON warns.
    const Case cases[] = {
        {"wrong values",
         R"({"language":"zh","theme":"Dark","autoConnect":"true","secureDns":"  1.1.1.1  ","extra":1})",
         R"({"modeKey":"mode.auto","nodeId":"  n9 ","productSid":"12"})",
         {{"language", "zh-CN"}, {"secureDns", "1.1.1.1"}},
         {ConnectionMode::smart, "n9", 12},
         false},
        {"null documents", "null", "null", json::object(), {}, false},
        {"array documents", "[1,2]", "[]", json::object(), {}, false},
        {"documents that are not JSON", "{", "{\"modeKey\":", json::object(), {}, true},
    };
    for (const auto& c : cases) {
        StoreFixture f;
        // Each document is placed as a JSON string value, matching the doubly encoded form the
        // store writes.
        write_file(f.store,
                   json{{"user.settings", c.settings_text}, {"user.selection", c.selection_text}}.dump());
        // Both bytes and inode are captured, because a rewrite by rename would change the inode
        // even if the bytes matched.
        const std::string before = read_file(f.store);
        const ino_t inode = inode_of(f.store);
        test::LogCapture log;
        auto settings = load_settings(f.app);
        auto selection = load_selection(f.app);
        ASSERT_TRUE(settings) << c.name;
        ASSERT_TRUE(selection) << c.name;
        json expected = Settings{}.serialize();
        expected.update(c.expected_settings);
        EXPECT_EQ(expected, settings->serialize()) << c.name;
        EXPECT_EQ(c.expected_selection, *selection) << c.name;
        EXPECT_EQ(before, read_file(f.store)) << c.name;
        EXPECT_EQ(inode, inode_of(f.store)) << c.name;
        // Two warnings in the unparsable case: one each for user.settings and user.selection.
        EXPECT_EQ(c.warns ? 2u : 0u, log.count_warnings_starting_with("[app] Stored user.")) << c.name;
    }

    // The next save replaces a document that was not JSON.
    StoreFixture f;
    // The outer file is valid JSON but user.settings holds "{"; save_settings must overwrite that
    // value instead of failing on it.
    write_file(f.store, R"({"user.settings":"{"})");
    Settings changed;
    changed.theme = Theme::light;
    ASSERT_TRUE(save_settings(f.app, changed));
    EXPECT_EQ(changed, *load_settings(f.app));
}

TEST(SettingsTest, StoreFailuresAreReturned) {
    StoreFixture f;
    // The data directory cannot be created: its parent is a regular file.
    write_file(f.sandbox / "file", "x");
    // The data directory lies below a regular file, so any path through it fails.
    App blocked{f.state, {}, {f.sandbox / "file" / "data", {}, {}, {}}};
    auto settings = load_settings(blocked);
    ASSERT_FALSE(settings);
    EXPECT_EQ(k_store_read_failed, settings.error().code) << "the read already fails (not a directory)";
    EXPECT_EQ(k_store_read_failed, load_selection(blocked).error().code);
    // The save fails at its lock, which a write needs: a write failure, not a failed read.
    EXPECT_EQ(k_store_write_failed, save_selection(blocked, {}).error().code);

    // A readable file whose first write fails (the file size limit stands in for a full disk).
    fs::create_directories(f.store.parent_path());
    write_file(f.store, "{}");
    // Kept in an optional so reset() can lift the limit before the assertions run. At 16 bytes,
    // any write of the default settings document fails, while the existing two-byte file stays
    // readable.
    std::optional<test::ScopedFileSizeLimit> limit(std::in_place, 16);
    // The file lacks user.settings, so load_settings tries to store the defaults; that write is
    // what fails, which is why a load reports a write code.
    auto first = load_settings(f.app);
    auto save = save_selection(f.app, UserSelection{});
    limit.reset();
    ASSERT_FALSE(first);
    EXPECT_EQ(k_store_write_failed, first.error().code);
    EXPECT_EQ("Failed to write store", first.error().message);
    ASSERT_FALSE(save);
    EXPECT_EQ(k_store_write_failed, save.error().code);
    // The failed writes left the original two-byte file in place.
    EXPECT_EQ("{}", read_file(f.store));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(f.store.parent_path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // The lock file stays after a write attempt; only it and the store remain.
    EXPECT_EQ((std::vector<std::string>{"secure-store.json", "secure-store.json.lock"}), left)
        << "no temporary file is left behind";
}

// update_* return previous, current and a revision. The revision rises on every update, even one
// that changes nothing, so callers must use changed() to detect a change.
TEST(SettingsTest, UpdateReportsChangeAndGrowingRevisions) {
    StoreFixture f;
    auto first = update_selection(f.app, {{"modeKey", "mode.global"}});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->changed());
    // The previous mode is the default smart, since no selection had been stored.
    EXPECT_EQ(ConnectionMode::smart, first->previous.mode_key);
    EXPECT_EQ(ConnectionMode::global, first->current.mode_key);
    auto same = update_selection(f.app, {{"modeKey", "mode.global"}});
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed());
    EXPECT_GT(same->revision, first->revision);

    // nowhere is not a known region, so the merge keeps the default and changed() is false.
    auto settings = update_settings(f.app, {{"usageRegion", "nowhere"}});
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->changed());
    EXPECT_EQ(Settings{}, settings->current);
}

} // namespace
} // namespace tamri
