#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

// One client per data folder. Two clients on one folder (possible when each has a session bus
// of its own, so the single-instance hand-over cannot see the other) would share one store and
// one runtime record and stop or adopt each other's sing-box. The window client therefore
// holds a lock on its data folder for as long as it runs; the developer tools do not take it.
namespace tamri {

// The file inside the data folder whose lock marks the client using the folder. It stays:
// removing it would let two clients lock two different files.
inline constexpr const char* k_data_folder_lock_file = "client.lock";

// An exclusive flock on "client.lock" in a data folder, released when the object ends (or,
// for the client, with the process). The descriptor is close-on-exec, so sing-box and the
// other programs the client starts never hold the lock. Move-only; any thread.
class DataFolderLock {
public:
    // Takes the lock without waiting, creating a missing folder 0700. Gives the errno of the
    // failure: EWOULDBLOCK when another process holds the lock.
    static std::expected<DataFolderLock, int> create(const std::filesystem::path& folder);

private:
    explicit DataFolderLock(UniqueFd file) : m_file(std::move(file)) {}
    UniqueFd m_file; // closing it releases the flock
};

// The line for standard error when the lock of `folder` could not be taken (`error` from
// DataFolderLock::create); it names the folder.
std::string data_folder_lock_failure(const std::filesystem::path& folder, int error);

// The message box of a client that finds its data folder held by another client (one of
// another session): a title and a text that names the folder.
struct FolderHeldNotice {
    std::string title;
    std::string text;
};

// In the language of the locale name ("ru_RU.UTF-8", "zh_CN", "C"): Chinese, Russian, else
// English. Pure.
FolderHeldNotice data_folder_held_notice(const std::filesystem::path& folder, std::string_view locale);

// The locale name that messages follow: the first entry of LANGUAGE, else LC_ALL, LC_MESSAGES
// or LANG, the first that is set; "C" when none is. Read from the environment, never from the
// store (which the client that shows the notice must not open).
std::string message_locale_from_environment();

} // namespace tamri
