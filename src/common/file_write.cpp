#include "common/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/unique_fd.h"

namespace tamri {

namespace {

// Writes all of `bytes`, fixes the mode and flushes; gives errno or 0. Leaves `fd` open.
int fill_and_flush(int fd, std::string_view bytes) {
    // A file left by an older version may exist with wider permissions.
    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    std::size_t written = 0;
    while (error == 0 && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno != EINTR) {
                error = errno;
            }
            continue;
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before any rename, so that a crash cannot leave an empty or torn target.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    return error;
}

int close_keeping_first_error(UniqueFd& file, int error) {
    const int closed = file.close();
    return error != 0 ? error : closed;
}

} // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) {
        return {};
    }
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto error = create_private_directories(parent)) {
            return error;
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return {errno, std::generic_category()};
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

int replace_file_durably(const std::filesystem::path& target, std::string_view bytes, UniqueFd* written) {
    std::string temporary = target.string() + ".XXXXXX";
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    int error = fill_and_flush(file.get(), bytes);
    // A second descriptor of the same open file: the file's own close still reports its errors.
    UniqueFd kept(error == 0 && written != nullptr ? ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0) : -1);
    error = close_keeping_first_error(file, error);
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    if (written != nullptr) {
        *written = std::move(kept);
    }
    return 0;
}

int replace_file_durably(const std::filesystem::path& target, std::string_view bytes) {
    return replace_file_durably(target, bytes, nullptr);
}

} // namespace tamri
