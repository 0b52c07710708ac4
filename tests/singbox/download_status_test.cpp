/*
 * Tests the shared flag telling whether sing-box is being downloaded: download_status_value reads
 * it as JSON, set_download_status changes it and emits singboxDownload:onStatus only on a real
 * change, and emit_download_status resends the current value on request. With the state's lock
 * poisoned, the getStatus bridge call returns a lock error, setting fails and emitting sends
 * nothing.
 */
#include <gtest/gtest.h>

#include "common/json_util.h"
#include "fixtures/test_app.h"
#include "lib/channels/dispatch.h"
#include "singbox/download_status.h"

namespace tamri {
namespace {

TEST(DownloadStatusTest, AnnouncesOnlyChanges) {
    test::TestApp t;
    EXPECT_EQ(R"({"isDownloading":false})", dump_compact(*download_status_value(t.state.singbox_download)));
    ASSERT_TRUE(set_download_status(t.app, t.state.singbox_download, true));
    // The repeated true changes nothing, so the three calls yield two events.
    ASSERT_TRUE(set_download_status(t.app, t.state.singbox_download, true));
    ASSERT_TRUE(set_download_status(t.app, t.state.singbox_download, false));
    const auto events = t.events.named("singboxDownload:onStatus");
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(true, events[0].payload["isDownloading"]);
    EXPECT_EQ(false, events[1].payload["isDownloading"]);
    // Each event carries a timestamp that does not go backwards.
    EXPECT_GE(events[1].payload["ts"].get<std::uint64_t>(), events[0].payload["ts"].get<std::uint64_t>());

    t.events.clear();
    emit_download_status(t.app, t.state.singbox_download, "singboxDownload:onStatus");
    ASSERT_EQ(1u, t.events.events().size());
    EXPECT_EQ(false, t.events.events()[0].payload["isDownloading"]);
}

TEST(DownloadStatusTest, PoisonedLock) {
    test::TestApp t;
    t.state.singbox_download.poison_for_test();
    const auto value = handle_invoke(t.app, "main", "singboxDownload:getStatus", nullptr);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(app_error("VIEWHOST_BRIDGE_STATE_LOCK_FAILED", "Failed to access sing-box download state",
                        json{{"state", "singboxDownload"}}),
              value.error());
    EXPECT_FALSE(set_download_status(t.app, t.state.singbox_download, true).has_value());
    emit_download_status(t.app, t.state.singbox_download, "singboxDownload:onStatus");
    EXPECT_TRUE(t.events.events().empty());
}

} // namespace
} // namespace tamri
