#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Remembers which files passed an expensive check (a digest over a large executable, a probe
// that runs a shell), so that the check can stand while the file stays as it was. Any write to
// a file, a rename over it, or a change of its attributes (extended ones included, where the
// file capabilities live) gives it another device, inode, size, modification or change time;
// the change time cannot be set by a program. Any thread.
namespace tamri {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileIdentity& other) const;
};

FileIdentity identity_of(const struct stat& info);

// The identity of the file at `path`, links followed; none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The clock file times are taken from, read when a check begins.
timespec check_clock_now();

class PassedChecks {
public:
    // Whether the file at `path` passed the check `check` (what it was checked against: the
    // expected digest, the attributes that were seen) and has kept its identity since.
    bool passed(const std::filesystem::path& path, std::string_view check) const;
    // The same for a file the caller holds open, whose identity it gives.
    bool passed(const std::filesystem::path& path, std::string_view check,
                const FileIdentity& identity) const;

    // Records that the file passed `check`, given its identity when the check began
    // (`began` from check_clock_now) and when it ended. Nothing is kept when the identity
    // changed meanwhile, or when the file's last change falls in the clock tick the check began
    // in: a change in that same tick could leave the same times behind.
    void remember(const std::filesystem::path& path, std::string_view check, const FileIdentity& before,
                  const FileIdentity& after, timespec began);

    // Forgets the file, after it failed a check.
    void forget(const std::filesystem::path& path);

private:
    struct Entry {
        FileIdentity identity;
        std::string check;
    };
    mutable std::mutex m_mutex;
    std::map<std::filesystem::path, Entry> m_entries;
};

} // namespace tamri
