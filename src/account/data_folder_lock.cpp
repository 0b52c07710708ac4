#include "account/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/file_write.h"
#include "common/value_helpers.h"

namespace tamri {

std::expected<DataFolderLock, int> DataFolderLock::create(const std::filesystem::path& folder) {
    if (const std::error_code ec = create_private_directories(folder)) {
        return std::unexpected(ec.value());
    }
    const std::filesystem::path path = folder / k_data_folder_lock_file;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
    }
    return DataFolderLock(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

DataFolderLock::~DataFolderLock() {
    if (m_fd >= 0) {
        ::close(m_fd); // releases the flock
    }
}

std::string data_folder_lock_failure(const std::filesystem::path& folder, int error) {
    const std::string name = path_to_string(folder);
    if (error == EWOULDBLOCK) {
        return "another client is already running on the data folder " + name;
    }
    return "cannot lock the data folder " + name + ": " +
           std::error_code(error, std::generic_category()).message();
}

} // namespace tamri
