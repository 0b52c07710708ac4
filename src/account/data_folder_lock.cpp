/*
 * Takes the data folder's exclusive lock and words its failure, either for standard error or for a
 * message box. `create` makes the folder, opens the lock file and takes a non-blocking flock; the
 * notice's language comes from the environment alone, so it can be shown without opening the
 * store.
 */
#include "account/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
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
    // With O_NOFOLLOW, a symbolic link in place of the lock file makes the open fail instead of
    // locking the file it points to.
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        return std::unexpected(errno);
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; only an interrupted call (EINTR) is
    // tried again, and any other errno goes back to the caller.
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

FolderHeldNotice data_folder_held_notice(const std::filesystem::path& folder, std::string_view locale) {
    const std::string name = path_to_string(folder);
    // A prefix match, so "zh_CN.UTF-8" and "zh_TW" both give Chinese, while "C" or "de_DE" fall
    // through to English.
    if (locale.starts_with("zh")) {
        return {"Tamri 已在运行", "另一个会话中启动的 Tamri 客户端正在使用数据文件夹 " + name +
                                      "。请先在那里退出它，再在此处启动 Tamri。"};
    }
    if (locale.starts_with("ru")) {
        return {"Tamri уже запущен",
                "Папку данных " + name +
                    " использует клиент Tamri, запущенный в другом сеансе. Завершите его "
                    "там, прежде чем запускать Tamri здесь."};
    }
    return {"Tamri is already running",
            "Another Tamri client, started in another session, is using the data folder " + name +
                ". Quit it there before starting Tamri here."};
}

std::string message_locale_from_environment() {
    // LANGUAGE is a colon-separated list, so "ru:en" gives "ru". A variable that is set but empty
    // counts as unset.
    if (const char* language = std::getenv("LANGUAGE"); language != nullptr && *language != '\0') {
        const std::string_view list(language);
        return std::string(list.substr(0, list.find(':')));
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "C";
}

} // namespace tamri
