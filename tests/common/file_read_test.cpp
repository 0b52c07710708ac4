#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/file_read.h"
#include "common/unique_fd.h"
#include "fixtures/sandbox.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// Whatever sits at a data file's name, the read gives its content or the error that says why
// not, at once: a FIFO without a writer, a terminal-like device and a link never make it wait,
// follow or read without end (a hang here is caught by the test's time budget).
TEST(FileReadTest, OnlyRegularFilesWithinTheirCapAreRead) {
    test::Sandbox sandbox;
    const std::size_t cap = 1024;
    test::write_file(sandbox / "plain", "content");
    test::write_file(sandbox / "empty", "");
    test::write_file(sandbox / "at-cap", std::string(cap, 'x'));
    // Sparse: a file far larger than any cap costs no disk.
    test::write_file(sandbox / "huge", "");
    fs::resize_file(sandbox / "huge", 1ull << 40);
    test::write_file(sandbox / "over-cap", std::string(cap + 1, 'x'));
    fs::create_symlink(sandbox / "plain", sandbox / "link");
    fs::create_symlink(sandbox / "huge", sandbox / "link-to-huge");
    fs::create_symlink(sandbox / "nowhere", sandbox / "dangling");
    ASSERT_EQ(0, ::mkfifo((sandbox / "fifo").c_str(), 0600));
    fs::create_directory(sandbox / "directory");
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (sandbox / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(0, ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));

    const std::error_code link = FileReadErrc::symbolic_link;
    const std::error_code other = FileReadErrc::not_regular_file;
    const std::error_code large = FileReadErrc::too_large;
    const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    const std::error_code directory = std::make_error_code(std::errc::is_a_directory);
    const struct {
        const char* name;
        fs::path path;
        std::optional<std::string> content;
        std::error_code error;
    } cases[] = {
        {"a regular file", sandbox / "plain", "content", {}},
        {"an empty file", sandbox / "empty", "", {}},
        {"a file at its cap", sandbox / "at-cap", std::string(cap, 'x'), {}},
        {"a file one byte over its cap", sandbox / "over-cap", std::nullopt, large},
        {"a huge file", sandbox / "huge", std::nullopt, large},
        {"a missing file", sandbox / "missing", std::nullopt, missing},
        {"a link to a regular file", sandbox / "link", std::nullopt, link},
        {"a link to a huge file", sandbox / "link-to-huge", std::nullopt, link},
        {"a dangling link", sandbox / "dangling", std::nullopt, link},
        {"a FIFO without a writer", sandbox / "fifo", std::nullopt, other},
        {"a directory", sandbox / "directory", std::nullopt, directory},
        {"a socket", sandbox / "socket", std::nullopt,
         std::make_error_code(std::errc::no_such_device_or_address)},
        {"a character device that reads without end", "/dev/zero", std::nullopt, other},
        {"a terminal", "/dev/tty", std::nullopt, other},
    };
    for (const auto& c : cases) {
        const auto read = read_data_file(c.path, cap);
        if (c.content) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            EXPECT_EQ(*c.content, *read) << c.name;
            continue;
        }
        if (c.path == "/dev/tty" && !read && read.error() == std::errc::no_such_device_or_address) {
            continue; // no terminal here to open
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(c.error, read.error()) << c.name << ": " << read.error().message();
        EXPECT_EQ(c.error == missing, is_missing_file(read.error())) << c.name;
    }
    EXPECT_EQ("the file is a symbolic link", link.message());
    EXPECT_EQ("not a regular file", other.message());
    EXPECT_EQ("the file is larger than its size limit", large.message());
    // The FIFO is still there and unopened by any writer: nothing was consumed or blocked.
    EXPECT_TRUE(fs::is_fifo(sandbox / "fifo"));
}

// Only root may have written what a privileged helper leaves for the client: a file of another
// owner, or one that root's group or others may write, is refused after the other checks.
TEST(FileReadTest, ARootOnlyReadRefusesFilesOthersMayWrite) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of root and of another owner can only be made as root";
    }
    test::Sandbox sandbox;
    const std::error_code refused = FileReadErrc::not_root_owned;
    const struct {
        const char* name;
        ::mode_t mode;
        ::uid_t owner;
        bool read;
    } cases[] = {
        {"root's, only root may write", 0644, 0, true},
        {"root's, its group may write", 0664, 0, false},
        {"root's, others may write", 0646, 0, false},
        {"another user's", 0644, 1000, false},
    };
    for (const auto& c : cases) {
        const fs::path path = sandbox / c.name;
        test::write_file(path, "content");
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode)) << c.name;
        ASSERT_EQ(0, ::chown(path.c_str(), c.owner, 0)) << c.name;
        const auto read = read_data_file(path, 1024, FileWriter::root);
        EXPECT_EQ(c.read, read.has_value()) << c.name;
        if (!c.read && !read) {
            EXPECT_EQ(refused, read.error()) << c.name;
        }
        EXPECT_TRUE(read_data_file(path, 1024)) << c.name << ": anyone may have written it";
    }
    EXPECT_EQ("the file may be written by others than root", refused.message());
}

// The system's files are read as the system gives them: through a link, and to the end of a
// /proc file whose size the kernel reports as 0; the cap still holds.
TEST(FileReadTest, ASystemFileIsReadThroughLinksWithinItsCap) {
    test::Sandbox sandbox;
    test::write_file(sandbox / "bundle", "certificates");
    fs::create_symlink(sandbox / "bundle", sandbox / "link");
    const auto through_link = read_system_file(sandbox / "link", 1024);
    ASSERT_TRUE(through_link) << through_link.error().message();
    EXPECT_EQ("certificates", *through_link);

    const auto proc = read_system_file("/proc/self/stat", 64 * 1024);
    ASSERT_TRUE(proc) << proc.error().message();
    EXPECT_TRUE(proc->starts_with(std::to_string(::getpid()) + " (")) << *proc;

    const auto over = read_system_file(sandbox / "bundle", 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(std::error_code(FileReadErrc::too_large), over.error());
    const auto missing = read_system_file(sandbox / "missing", 1024);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_missing_file(missing.error()));
}

} // namespace
} // namespace tamri
