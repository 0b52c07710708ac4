/*
 * Reads whole files into strings within a byte cap, reporting every refusal as a std::error_code.
 * read_data_file tells the process-wide observer of each path before it opens the file. It then
 * refuses symbolic links, directories, other non-regular files, files over the cap and, for
 * FileWriter::root, files that others than root may write. read_system_file only opens the file
 * and reads it to its end. Both share read_to_end, which enforces the cap on the bytes actually
 * read.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "common/unique_fd.h"

namespace tamri {

namespace {

class FileReadCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file read"; }
    std::string message(int value) const override {
        switch (static_cast<FileReadErrc>(value)) {
        case FileReadErrc::symbolic_link:
            return "the file is a symbolic link";
        case FileReadErrc::not_regular_file:
            return "not a regular file";
        case FileReadErrc::too_large:
            return "the file is larger than its size limit";
        case FileReadErrc::not_root_owned:
            return "the file may be written by others than root";
        }
        return "unknown file read error";
    }
};

// Atomic, so one thread may set the observer while another reads files.
std::atomic<DataFileReadObserver> g_read_observer{nullptr};

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Reads `file` from where it stands to its end, at most `cap` bytes in all (`content` may
// already hold some).
std::expected<std::string, std::error_code> read_to_end(const UniqueFd& file, std::size_t cap,
                                                        std::string content) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not reported.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(last_error());
        }
        if (got == 0) {
            return content;
        }
        // The file may grow while it is read.
        if (content.size() + static_cast<std::size_t>(got) > cap) {
            return std::unexpected(make_error_code(FileReadErrc::too_large));
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

const std::error_category& file_read_category() {
    static const FileReadCategory category;
    return category;
}

std::error_code make_error_code(FileReadErrc error) {
    return {static_cast<int>(error), file_read_category()};
}

// Comparing with a std::errc condition matches ENOENT from the generic category.
bool is_missing_file(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

void observe_data_file_reads(DataFileReadObserver observer) {
    g_read_observer.store(observer);
}

std::expected<std::string, std::error_code> read_data_file(const std::filesystem::path& path, std::size_t cap,
                                                           FileWriter writer) {
    if (const DataFileReadObserver observer = g_read_observer.load(); observer != nullptr) {
        observer(path);
    }
    // O_NONBLOCK: opening a FIFO or a device never waits for its other end; O_NOCTTY: a
    // terminal put at the name never becomes this process's.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        // With O_NOFOLLOW, ELOOP means that the last part of the name is a link.
        return std::unexpected(errno == ELOOP ? make_error_code(FileReadErrc::symbolic_link) : last_error());
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(last_error());
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(make_error_code(FileReadErrc::not_regular_file));
    }
    // Refuses by the stat size before any byte is read. The reserve below uses that same size, so
    // a file within the cap is read without regrowing the string.
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > cap) {
        return std::unexpected(make_error_code(FileReadErrc::too_large));
    }
    // Requires owner uid 0 and neither the group nor the other write bit. A root-owned file of
    // mode 0664 is therefore refused.
    if (writer == FileWriter::root && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        return std::unexpected(make_error_code(FileReadErrc::not_root_owned));
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    return read_to_end(file, cap, std::move(content));
}

std::expected<std::string, std::error_code> read_system_file(const std::filesystem::path& path,
                                                             std::size_t cap) {
    // Follows links and checks neither the file type nor the size before reading; only the cap in
    // read_to_end bounds it.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::unexpected(last_error());
    }
    return read_to_end(file, cap, std::string());
}

} // namespace tamri
