/*
 * Tests how the sing-box runtime executable for Linux x64 is downloaded, checked against its
 * published SHA-256 and installed. verify_runtime_binary compares a file's digest with
 * BuildSettings::singbox_sha256 for a platform key. install_runtime_binary verifies the temporary
 * download, then moves it over the target, and removes the temporary whether or not this succeeds.
 * The tests run a local download server and read permission bits with stat. They also run the
 * installed file to show that the right bytes landed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <glib.h>

#include "fixtures/download_server.h"
#include "fixtures/file_facts.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "singbox/downloads.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using test::sha256_hex;

// Keeps the permission bits, including setuid, setgid and sticky. The stat result is not checked,
// so a path it cannot read gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A stand-in executable: small, and it proves that the installed file runs.
const std::string k_executable = "#!/bin/sh\necho stand-in sing-box\n";

TEST(RuntimeBinaryTest, VerifyAgainstThePublishedDigest) {
    test::TestApp t;
    const fs::path file = t.sandbox / "sing-box.download";
    test::write_file(file, k_executable);
    BuildSettings settings;
    // Spaces around the configured digest are tolerated.
    settings.singbox_sha256["linux-x64"] = " " + std::string(sha256_hex(k_executable)) + " ";
    EXPECT_TRUE(verify_runtime_binary(file, "linux-x64", settings));
    // Upper-case hex in the build setting is the same digest.
    std::string upper = sha256_hex(k_executable);
    // Goes through unsigned char because std::toupper is undefined for negative char values.
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    settings.singbox_sha256["linux-x64"] = upper;
    EXPECT_TRUE(verify_runtime_binary(file, "linux-x64", settings));

    settings.singbox_sha256["linux-x64"] = sha256_hex("something else");
    auto mismatch = verify_runtime_binary(file, "linux-x64", settings);
    ASSERT_FALSE(mismatch.has_value());
    // The error details carry the actual digest, the expected digest and the file path.
    EXPECT_EQ(app_error("SINGBOX_BINARY_DOWNLOAD_FAILED",
                        "Downloaded sing-box binary does not match its published digest",
                        json{{"actualSha256", sha256_hex(k_executable)},
                             {"expectedSha256", sha256_hex("something else")},
                             {"path", file.string()}}),
              mismatch.error());

    // No digest is configured for linux-arm64, so the check fails and expectedSha256 is null in
    // the details.
    auto unpublished = verify_runtime_binary(file, "linux-arm64", settings);
    ASSERT_FALSE(unpublished.has_value());
    EXPECT_TRUE(unpublished.error().details->at("expectedSha256").is_null());

    // A file that cannot be read gives a separate message, with the reason in the details.
    auto unreadable = verify_runtime_binary(t.sandbox / "missing", "linux-x64", settings);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ("Failed to read downloaded sing-box binary", unreadable.error().message);
    EXPECT_TRUE(unreadable.error().details->contains("reason"));
}

// A check that passed stands for the file only while it is unchanged: every way of putting
// other bytes under the name is caught at the next check, however quickly it follows.
TEST(RuntimeBinaryTest, APassedDigestCheckStandsOnlyWhileTheFileIsUnchanged) {
    test::TestApp t;
    const fs::path file = t.sandbox / "sing-box";
    BuildSettings settings;
    settings.singbox_sha256["linux-x64"] = sha256_hex(k_executable);
    const std::string tampered = "#!/bin/sh\necho tampered sing-box\n";
    // Equal sizes mean the first case changes only the content, so neither the size nor the
    // restored modification time can reveal the change.
    ASSERT_EQ(k_executable.size(), tampered.size());
    // Mode "r+" opens the existing file without truncating it, so the bytes are overwritten on the
    // same inode.
    const auto write_in_place = [](const fs::path& path, const std::string& bytes) {
        std::FILE* out = std::fopen(path.c_str(), "r+");
        ASSERT_NE(nullptr, out);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    };
    const struct {
        const char* name;
        std::function<void()> change;
        bool still_matches;
    } cases[] = {
        {"other bytes of the same size, the old modification time put back",
         [&] {
             struct stat info {};
             ::stat(file.c_str(), &info);
             write_in_place(file, tampered);
             // Puts back the access and modification times read before the write, so inode, size
             // and modification time all match the checked state.
             const timespec times[2] = {info.st_atim, info.st_mtim};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         false},
        {"another file renamed over it",
         [&] {
             test::write_file(t.sandbox / "other", tampered);
             // The rename puts a different inode under the same name.
             fs::rename(t.sandbox / "other", file);
         },
         false},
        {"the same bytes written again", [&] { write_in_place(file, k_executable); }, true},
        {"unchanged", [] {}, true},
    };
    // Each case starts from a freshly written, correct file.
    for (const auto& c : cases) {
        test::write_file(file, k_executable);
        // Past the clock tick of the write, so that the check that passes is remembered.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(verify_runtime_binary(file, "linux-x64", settings)) << c.name;
        c.change();
        // The second check must see the change right after the first passed, with no wait between
        // them.
        EXPECT_EQ(c.still_matches, verify_runtime_binary(file, "linux-x64", settings).has_value()) << c.name;
    }
}

TEST(RuntimeBinaryTest, DownloadedExecutableIsInstalledOnlyWhenItsDigestMatches) {
    test::TestApp t;
    test::DownloadServer server;
    server.set_file("binaries/linux-x64/sing-box", k_executable);
    server.start();
    auto client = test::trusting_http_client();
    const fs::path target = *runtime_binary_path(t.app, k_platform_key_linux_x64);
    // The download lands beside the target as "sing-box.download".
    const fs::path temporary = fs::path(target).replace_extension(".download");
    const auto download = [&] {
        return download_to_file(*client, *build_binary_download_url(server.prefix(), "linux-x64", "sing-box"),
                                temporary, DownloadKind::runtime_binary);
    };

    // A tampered download (its digest is not the published one) installs nothing.
    t.app.settings.singbox_sha256["linux-x64"] = sha256_hex("the published executable");
    // The download succeeds whatever its digest; the digest is only checked at install time.
    ASSERT_TRUE(download());
    EXPECT_EQ(0u, mode_of(temporary) & 0111) << "a download is not executable";
    // A refused install removes the temporary file and creates no target.
    auto refused = install_runtime_binary(temporary, target, "linux-x64", t.app.settings);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("SINGBOX_BINARY_DOWNLOAD_FAILED", refused.error().code);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(temporary));

    // With the right digest it becomes the executable, mode 0755, and runs.
    t.app.settings.singbox_sha256["linux-x64"] = sha256_hex(k_executable);
    ASSERT_TRUE(download());
    ASSERT_TRUE(install_runtime_binary(temporary, target, "linux-x64", t.app.settings));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(0755u, mode_of(target));
    const auto ran = test::run_command({target.string()});
    EXPECT_EQ(0, ran.exit_status);
    EXPECT_EQ("stand-in sing-box\n", ran.output);

    // A later tampered download leaves the installed executable as it was.
    server.set_file("binaries/linux-x64/sing-box", "#!/bin/sh\necho tampered\n");
    ASSERT_TRUE(download());
    ASSERT_FALSE(install_runtime_binary(temporary, target, "linux-x64", t.app.settings).has_value());
    // The earlier install's bytes and mode are untouched by the failed install.
    EXPECT_EQ(k_executable, test::read_file(target));
    EXPECT_EQ(0755u, mode_of(target));
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(RuntimeBinaryTest, InstallFailureKeepsThePreviousState) {
    test::TestApp t;
    t.app.settings.singbox_sha256["linux-x64"] = sha256_hex(k_executable);
    const fs::path target = *runtime_binary_path(t.app, k_platform_key_linux_x64);
    const fs::path temporary = fs::path(target).replace_extension(".download");
    // A directory where the executable belongs: the rename fails, the directory stays.
    fs::create_directories(target / "inside");
    test::write_file(temporary, k_executable);
    const auto result = install_runtime_binary(temporary, target, "linux-x64", t.app.settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ("Failed to install downloaded sing-box binary", result.error().message);
    // The error details name the target, not the temporary file.
    EXPECT_EQ(target.string(), result.error().details->at("path"));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The temporary file is removed even when the install fails.
    EXPECT_FALSE(fs::exists(temporary));
}

} // namespace
} // namespace tamri
