/*
 * Remembers, per path and under a mutex, that a named check passed for one file. The file is
 * identified by device, inode, size, and modification and change times, and passed answers whether
 * that same file is still at the path. remember stores an entry only when the identity did not
 * move during the check and the change time lies before the check began, as read from
 * check_clock_now. Otherwise it drops any entry for the path.
 */
#include "common/passed_checks.h"

namespace tamri {

namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           same_time(modified, other.modified) && same_time(changed, other.changed);
}

FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links, so the identity is that of the file a link leads to; any failure,
    // including a missing file, gives none.
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return identity_of(info);
}

timespec check_clock_now() {
    // File times come from the coarse real-time clock (or a finer one that never runs behind
    // it): a change after this reading carries a time no earlier than it.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool PassedChecks::passed(const std::filesystem::path& path, std::string_view check) const {
    const auto identity = file_identity(path);
    return identity && passed(path, check, *identity);
}

bool PassedChecks::passed(const std::filesystem::path& path, std::string_view check,
                          const FileIdentity& identity) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(path);
    // A different check name for the same path counts as not passed.
    return found != m_entries.end() && found->second.check == check && found->second.identity == identity;
}

void PassedChecks::remember(const std::filesystem::path& path, std::string_view check,
                            const FileIdentity& before, const FileIdentity& after, timespec began) {
    std::lock_guard lock(m_mutex);
    // A change time equal to or after `began` could belong to a write in the same coarse clock
    // tick as the check, which the times cannot tell apart, so such a file is not remembered.
    if (!(before == after) || !earlier(after.changed, began)) {
        m_entries.erase(path);
        return;
    }
    m_entries.insert_or_assign(path, Entry{after, std::string(check)});
}

void PassedChecks::forget(const std::filesystem::path& path) {
    std::lock_guard lock(m_mutex);
    m_entries.erase(path);
}

} // namespace tamri
