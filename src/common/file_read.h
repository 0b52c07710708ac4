#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

// The two ways the client reads a whole file. The safe form is for the files of its own folders
// (the store files, the sing-box configuration and its choices, the templates, the runtime
// record): whatever another program put at the name, the read neither follows a link, nor waits
// on a FIFO or device, nor reads more than the file's size limit. The plain form is for the
// system's files (the CA bundle, /proc), which are often links. Plain blocking calls, safe from
// any thread.
namespace tamri {

// Size limits: the runtime record, a template (as large as its download may be), and every
// other file.
inline constexpr std::size_t k_record_file_cap = 1 << 20;
inline constexpr std::size_t k_template_file_cap = 4 << 20;
inline constexpr std::size_t k_data_file_cap = 16 << 20;

// Why a file could not be read, beside the operating system's own errors.
enum class FileReadErrc { symbolic_link = 1, not_regular_file, too_large, not_root_owned };
const std::error_category& file_read_category();
std::error_code make_error_code(FileReadErrc error);

// Who may have written a file that is read: anyone, or only root (a file of root's that neither
// its group nor others may write, such as what a privileged helper leaves for the client).
enum class FileWriter { anyone, root };

// The whole content of the regular file at `path`. A missing file is the operating system's
// ENOENT (compare with std::errc::no_such_file_or_directory), a directory EISDIR; a link at the
// name, anything else but a regular file (a FIFO, a device, a socket), a file larger than
// `cap` bytes and, for FileWriter::root, a file that others than root may write are the errors
// above; a failed read is its errno. The error's message() is the reason to report.
std::expected<std::string, std::error_code> read_data_file(const std::filesystem::path& path, std::size_t cap,
                                                           FileWriter writer = FileWriter::anyone);

// The whole content of a system file, read as the system gives it: links are followed, and a
// file whose size the kernel does not report (those of /proc) is read to its end. Errors are
// read_data_file's: the operating system's errno, or too_large beyond `cap` bytes.
std::expected<std::string, std::error_code> read_system_file(const std::filesystem::path& path,
                                                             std::size_t cap);

// Whether `error` is the one read_data_file gives for a missing file.
bool is_missing_file(const std::error_code& error);

// Called with the path of each read_data_file, before the file is opened, from the reading
// thread; none by default. Tests and the benchmark count the reads of one operation with it.
using DataFileReadObserver = void (*)(const std::filesystem::path& path);
void observe_data_file_reads(DataFileReadObserver observer);

} // namespace tamri

template <> struct std::is_error_code_enum<tamri::FileReadErrc> : std::true_type {};
