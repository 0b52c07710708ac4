#include "account/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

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
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        return std::unexpected(errno);
    }
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return std::unexpected(errno);
        }
    }
    return DataFolderLock(std::move(file));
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
