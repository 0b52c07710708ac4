#include "account/store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/file_read.h"
#include "common/file_write.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/value_helpers.h"

namespace tamri {

namespace {

constexpr const char* k_legacy_session_key = "auth.session";
constexpr const char* k_legacy_credentials_key = "auth.credentials";

// Why a read failed: the file could not be read at all, or it was read and its content
// is damaged (not UTF-8, or not one JSON document).
enum class ReadFailure { io, damaged };

struct StoreReadError {
    ReadFailure kind;
    AppError error;
};

using StoreRead = std::expected<StoreMap, StoreReadError>;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The key of a store file's locks: its absolute path.
std::string lock_key(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().native();
}

// One lock per store file for the whole process, found by the file's key.
std::mutex& store_file_lock(const std::string& key) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard guard(registry_mutex);
    auto& slot = locks[key];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

// The store files whose lock this thread holds through a StoreFileHold: the store calls it
// makes meanwhile run under that lock instead of waiting for it.
thread_local std::map<std::string, int> held_by_this_thread;

// How long a store call waits for another process's hold of a store file's lock. A writer holds
// it for one read and one rename, so a lock held longer belongs to a process that hangs or was
// stopped: the call fails rather than waiting for it without end. (This process's own threads
// wait for each other without a limit: each holds the lock for one bounded change.)
constexpr std::chrono::milliseconds k_store_lock_wait{2000};
constexpr std::chrono::milliseconds k_store_lock_poll{10};

// What lock_across_processes gives when the lock stayed taken for all of k_store_lock_wait
// (flock itself never fails with it).
constexpr int k_lock_wait_expired = ETIMEDOUT;

std::filesystem::path lock_file_path(const std::filesystem::path& path) {
    return path.string() + ".lock";
}

// A store file's lock, held from the read to the rename of a read-modify-write: the mutex
// keeps this process's threads apart, and an flock on "<file>.lock" beside the store keeps
// other processes of the same user (a second client, the developer tools) apart, so that no
// update is lost and no process reads a store that another one is replacing. The lock file
// stays: removing it would let two processes lock two different files. Inside a hold of the
// same file on the same thread it is already held, and taking it does nothing.
class StoreFileLock {
public:
    explicit StoreFileLock(const std::filesystem::path& path)
        : m_key(lock_key(path)), m_within_hold(held_by_this_thread.contains(m_key)) {}
    StoreFileLock(const StoreFileLock&) = delete;
    StoreFileLock& operator=(const StoreFileLock&) = delete;

    // Takes the lock: the process-wide one, then the flock shared with other processes, which
    // it waits for at most k_store_lock_wait. Creates a missing store directory when asked.
    // Gives the errno of the failure, or 0; ENOENT when the directory is missing,
    // k_lock_wait_expired when another process kept the lock.
    int lock_across_processes(const std::filesystem::path& path, bool create_directory) {
        if (m_within_hold) {
            return 0;
        }
        m_guard = std::unique_lock(store_file_lock(m_key));
        const auto deadline = std::chrono::steady_clock::now() + k_store_lock_wait;
        const std::filesystem::path lock_path = lock_file_path(path);
        const auto open_lock = [&] {
            return UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        };
        m_file = open_lock();
        if (!m_file.valid() && errno == ENOENT && create_directory) {
            if (const std::error_code ec = create_private_directories(path.parent_path())) {
                return ec.value();
            }
            m_file = open_lock();
        }
        if (!m_file.valid()) {
            return errno;
        }
        while (::flock(m_file.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return k_lock_wait_expired;
                }
                std::this_thread::sleep_for(k_store_lock_poll);
            } else if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }

    const std::string& key() const { return m_key; }

private:
    std::string m_key;
    bool m_within_hold;
    // Declared before the file: the flock (closed with the file) is released before the mutex.
    std::unique_lock<std::mutex> m_guard;
    UniqueFd m_file;
};

// A lock that cannot be taken fails the change it was taken for: the caller's write error,
// naming the lock file.
AppError store_lock_error(const std::filesystem::path& path, const std::string& write_code, int error) {
    const std::string reason =
        error == k_lock_wait_expired ? std::string("store is locked by another process") : errno_text(error);
    return app_error(write_code, "Failed to write store",
                     json{{"path", path_to_string(lock_file_path(path))}, {"reason", reason}});
}

// A file as the file system shows it: which file the name leads to, and its size and times (a
// write in place changes them).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified_ns = -1;
    std::int64_t changed_ns = -1;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& file) {
    const auto ns = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return FileIdentity{file.st_dev, file.st_ino, file.st_size, ns(file.st_mtim), ns(file.st_ctim)};
}

// A store file as this process last wrote it. While the name still leads to that very file,
// unchanged, a read takes its content from here instead of reading and parsing the whole file
// again (after a small change beside a large login, the next read and the tray's redraw). The
// file stays open, so that its inode number goes to no other file meanwhile: a file that another
// process renamed over it, or a write in place, always shows another identity and is read.
struct WrittenStore {
    UniqueFd file;
    FileIdentity identity;
    StoreMap map;
    // Each value as the file holds it (a JSON string), for the next write of the same value.
    StoreMap encoded;
};

std::mutex written_stores_mutex;
// By the store file's lock key; guarded by written_stores_mutex.
std::map<std::string, std::shared_ptr<const WrittenStore>> written_stores;

std::shared_ptr<const WrittenStore> last_written(const std::filesystem::path& path) {
    std::lock_guard guard(written_stores_mutex);
    const auto it = written_stores.find(lock_key(path));
    return it == written_stores.end() ? nullptr : it->second;
}

// What this process wrote last to `path`, when the name still leads to it unchanged.
std::shared_ptr<const WrittenStore> written_file_in_place(const std::filesystem::path& path) {
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        return nullptr;
    }
    auto written = last_written(path);
    return written && written->identity == identity_of(file) ? written : nullptr;
}

void remember_written(const std::filesystem::path& path, std::shared_ptr<WrittenStore> written) {
    struct stat file {};
    const bool known = written && written->file.valid() && ::fstat(written->file.get(), &file) == 0;
    std::lock_guard guard(written_stores_mutex);
    if (!known) {
        written_stores.erase(lock_key(path));
        return;
    }
    written->identity = identity_of(file);
    written_stores[lock_key(path)] = std::move(written);
}

// The file's bytes: the compact JSON object of the map, whose keys are in the map's order. A value
// that the last write held the same is not escaped again (a large login beside a small change).
// Its text of each value goes into `encoded`; empty when a value could not be written.
std::string encode_store(const StoreMap& map, const WrittenStore* previous, StoreMap& encoded) {
    std::string bytes = "{";
    for (const auto& [key, value] : map) {
        std::string text;
        if (previous != nullptr) {
            const auto before = previous->map.find(key);
            const auto before_text = previous->encoded.find(key);
            if (before != previous->map.end() && before->second == value &&
                before_text != previous->encoded.end()) {
                text = before_text->second;
            }
        }
        if (text.empty()) {
            text = dump_compact(json(value));
        }
        const std::string key_text = dump_compact(json(key));
        if (!text.starts_with('"') || !key_text.starts_with('"')) {
            return {};
        }
        if (bytes.size() > 1) {
            bytes += ',';
        }
        bytes += key_text;
        bytes += ':';
        bytes += text;
        encoded.emplace(key, std::move(text));
    }
    bytes += '}';
    return bytes;
}

std::atomic<std::uint64_t> disk_reads{0};

StoreRead read_store_classified(const std::filesystem::path& path, const std::string& read_code) {
    if (const auto written = written_file_in_place(path)) {
        return written->map;
    }
    disk_reads.fetch_add(1);
    const auto details = [&](const std::string& reason) {
        return json{{"path", path_to_string(path)}, {"reason", reason}};
    };
    auto content = read_data_file(path, k_data_file_cap);
    if (!content) {
        if (is_missing_file(content.error())) {
            return StoreMap{};
        }
        // No write of the client makes a file this large: it is damaged, not unreadable, so it is
        // moved aside rather than failing every read after it.
        if (content.error() == FileReadErrc::too_large) {
            return std::unexpected(
                StoreReadError{ReadFailure::damaged, app_error(read_code, "Failed to read store",
                                                               details(content.error().message()))});
        }
        return std::unexpected(
            StoreReadError{ReadFailure::io,
                           app_error(read_code, "Failed to read store", details(content.error().message()))});
    }
    const std::string& text = *content;
    if (!utf8_valid(text)) {
        return std::unexpected(
            StoreReadError{ReadFailure::damaged, app_error(read_code, "Failed to read store",
                                                           details("the file is not valid UTF-8 text"))});
    }
    auto parsed = parse_json_detailed(text);
    if (!parsed.value) {
        return std::unexpected(StoreReadError{ReadFailure::damaged,
                                              app_error(read_code, "Failed to parse store JSON",
                                                        details(parse_error_without_input(parsed.error)))});
    }
    StoreMap map;
    if (!parsed.value->is_object()) {
        return map;
    }
    for (const auto& [key, value] : parsed.value->items()) {
        if (value.is_string()) {
            map.emplace(key, value.get<std::string>());
        }
    }
    return map;
}

// Makes the rename itself durable. A failure here is only logged: the new file is already
// in place and readable, so reporting the write as failed would mislead the caller.
void sync_directory(const std::filesystem::path& dir) {
    const UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || ::fsync(directory.get()) != 0) {
        core_logger()->warn("[app] Failed to flush store directory {}: {}", path_to_string(dir),
                            errno_text(errno));
    }
}

// What a write or a damaged read leaves beside a store file: its temporary files (this
// version's "<file>.XXXXXX", and "<stem>.<ms>.tmp" of earlier ones) and, for a damaged
// store, the copies moved aside ("<stem>.corrupt-<ms>.json"). Only these exact names.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_temporary_name(const std::filesystem::path& store, std::string_view name) {
    const std::string file = store.filename().string() + ".";
    if (name.starts_with(file) && name.size() == file.size() + 6) {
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(file.size()), name.end(), [](char c) {
            return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
    }
    const std::string stem = store.stem().string() + ".";
    return name.starts_with(stem) && name.ends_with(".tmp") && name.size() > stem.size() + 4 &&
           is_digits(name.substr(stem.size(), name.size() - stem.size() - 4));
}

bool is_moved_aside_name(const std::filesystem::path& store, std::string_view name) {
    const std::string prefix = store.stem().string() + ".corrupt-";
    return name.starts_with(prefix) && name.ends_with(".json") && name.size() > prefix.size() + 5 &&
           is_digits(name.substr(prefix.size(), name.size() - prefix.size() - 5));
}

// Removes the leftovers `matches` names beside `store`; with `min_age`, only those not
// changed for that long (a younger one may still be written by a process of an older
// version, which takes no lock). Failures are only logged: nothing depends on the removal.
template <class Matches>
void remove_leftovers(const std::filesystem::path& store, Matches matches,
                      std::optional<std::filesystem::file_time_type::duration> min_age) {
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(store.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code entry_ec;
        if (!matches(store, name) || !entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) {
            continue;
        }
        if (min_age) {
            const auto changed = entry.last_write_time(entry_ec);
            if (entry_ec || now - changed < *min_age) {
                continue;
            }
        }
        if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
            core_logger()->warn("[app] Failed to remove leftover store file {}: {}",
                                path_to_string(entry.path()), errno_text(errno));
        }
    }
}

// Every change this process made (or began) to a store file: rewrites and damaged files moved
// aside.
std::atomic<std::uint64_t> store_changes{0};

// Moves a damaged "secure-store.json" aside as "secure-store.corrupt-<ms>.json". Called
// with the file's lock held.
void move_damaged_store_aside(const std::filesystem::path& path) {
    const std::uint64_t ms = now_ms();
    std::filesystem::path aside;
    std::error_code ec;
    // Two damaged files within one millisecond keep both copies.
    for (std::uint64_t n = 0; n < 1000; ++n) {
        aside = path.parent_path() / (path.stem().native() + ".corrupt-" + std::to_string(ms + n) + ".json");
        if (!std::filesystem::exists(aside, ec)) {
            break;
        }
    }
    const int renamed = ::rename(path.c_str(), aside.c_str());
    store_changes.fetch_add(1);
    if (renamed != 0) {
        core_logger()->warn(
            "[app] Store file {} is damaged and could not be moved aside ({}); using an empty store",
            path_to_string(path), errno_text(errno));
        return;
    }
    sync_directory(path.parent_path());
    core_logger()->warn(
        "[app] Store file {} is damaged; moved it aside as {} and started with an empty store",
        path_to_string(path), path_to_string(aside.filename()));
}

std::atomic<DamagedStore> damaged_store_handling{DamagedStore::move_aside};

// Reads the file; a damaged one is handed to `on_damaged` with its read error, an unreadable
// one fails.
template <class OnDamaged>
Result<StoreMap> read_or_recover(const std::filesystem::path& path, const std::string& read_code,
                                 OnDamaged on_damaged) {
    auto map = read_store_classified(path, read_code);
    if (map) {
        return std::move(*map);
    }
    if (map.error().kind == ReadFailure::io) {
        return fail(std::move(map.error().error));
    }
    return on_damaged(std::move(map.error().error));
}

// The secure store's content for a read-modify-write: called with the file's lock held.
Result<StoreMap> read_secure_store_locked(const std::filesystem::path& path) {
    return read_or_recover(path, k_store_read_failed, [&](AppError error) {
        if (damaged_store_handling.load() == DamagedStore::fail) {
            return Result<StoreMap>(fail(std::move(error)));
        }
        move_damaged_store_aside(path);
        return Result<StoreMap>(StoreMap{});
    });
}

// The secure store's content for a plain read: no lock, unless the file has to be moved aside.
Result<StoreMap> read_secure_store(const std::filesystem::path& path) {
    return read_or_recover(path, k_store_read_failed, [&](AppError error) {
        if (damaged_store_handling.load() == DamagedStore::fail) {
            return Result<StoreMap>(fail(std::move(error)));
        }
        // Read again under the lock: a writer may have replaced the file since, and only
        // the file that is still damaged is moved.
        StoreFileLock lock(path);
        if (lock.lock_across_processes(path, false) != 0) {
            return Result<StoreMap>(fail(std::move(error))); // never moved without the lock
        }
        return read_secure_store_locked(path);
    });
}

// The compact text of a document to store; documents always encode (invalid UTF-8 in a
// string is replaced), so the failure branch only guards against the impossible.
Result<std::string> encode_store_value(const std::string& key, const json& value) {
    std::string text = dump_compact(value);
    if (text == "null" && !value.is_null()) {
        return fail(app_error(k_store_write_failed, "Failed to encode store value",
                              json{{"key", key}, {"reason", "the value could not be written as JSON"}}));
    }
    return text;
}

// One read-modify-write of a store file under its lock: reads the file with `read_locked`, lets
// `change` edit the content, and writes it back when `change` says so. The lock creates a
// missing store directory when `create_directory`; without it, a missing directory holds no
// file and so nothing to change.
VoidResult update_store_locked(const std::filesystem::path& path, bool create_directory,
                               Result<StoreMap> (*read_locked)(const std::filesystem::path&),
                               const std::string& write_code,
                               const std::function<Result<bool>(StoreMap&)>& change) {
    StoreFileLock lock(path);
    if (const int error = lock.lock_across_processes(path, create_directory);
        error == ENOENT && !create_directory) {
        return {};
    } else if (error != 0) {
        return fail(store_lock_error(path, write_code, error));
    }
    auto map = TRY(read_locked(path));
    if (!TRY(change(map))) {
        return {};
    }
    return write_store(path, map, write_code);
}

// Removes `key` under the file's lock, reading the file with `read_locked`; writes only when
// the key was there. Most calls find nothing to remove (the legacy keys are looked for at every
// login-state access): a first read with `read` and no lock answers them, so that they need
// neither the lock nor a writable folder.
VoidResult remove_store_key(const std::filesystem::path& path, const std::string& key,
                            Result<StoreMap> (*read)(const std::filesystem::path&),
                            Result<StoreMap> (*read_locked)(const std::filesystem::path&),
                            const std::string& write_code) {
    if (const auto written = written_file_in_place(path)) {
        if (!written->map.contains(key)) {
            return {};
        }
    } else if (!TRY(read(path)).contains(key)) {
        return {};
    }
    return update_store_locked(path, false, read_locked, write_code,
                               [&key](StoreMap& map) -> Result<bool> { return map.erase(key) != 0; });
}

} // namespace

struct StoreFileHold::Held {
    explicit Held(const std::filesystem::path& path) : lock(path) {}
    ~Held() {
        if (registered) {
            auto it = held_by_this_thread.find(lock.key());
            if (--it->second == 0) {
                held_by_this_thread.erase(it);
            }
        }
    }
    StoreFileLock lock;
    bool registered = false;
};

StoreFileHold::StoreFileHold(std::unique_ptr<Held> held) : m_held(std::move(held)) {}
StoreFileHold::StoreFileHold(StoreFileHold&&) noexcept = default;
StoreFileHold& StoreFileHold::operator=(StoreFileHold&&) noexcept = default;
StoreFileHold::~StoreFileHold() = default;

Result<StoreFileHold> hold_store_file(const std::filesystem::path& path) {
    auto held = std::make_unique<StoreFileHold::Held>(path);
    if (const int error = held->lock.lock_across_processes(path, true); error != 0) {
        return fail(store_lock_error(path, k_store_write_failed, error));
    }
    ++held_by_this_thread[held->lock.key()];
    held->registered = true;
    return StoreFileHold(std::move(held));
}

void set_damaged_store_handling(DamagedStore handling) {
    damaged_store_handling.store(handling);
}

Result<std::filesystem::path> app_data_file(const App& app, std::string_view name) {
    if (app.paths.data_dir.empty()) {
        return fail(app_error(k_store_read_failed, "Failed to resolve app data directory",
                              json{{"reason", "the application data directory is unknown"}}));
    }
    return app.paths.data_dir / std::string(name);
}

Result<StoreMap> read_store(const std::filesystem::path& path, const std::string& read_code) {
    auto map = read_store_classified(path, read_code);
    if (!map) {
        return fail(std::move(map.error().error));
    }
    return std::move(*map);
}

VoidResult write_store(const std::filesystem::path& path, const StoreMap& map,
                       const std::string& write_code) {
    auto written = std::make_shared<WrittenStore>();
    const auto previous = last_written(path);
    const std::string bytes = encode_store(map, previous.get(), written->encoded);
    if (bytes.empty()) {
        return fail(app_error(write_code, "Failed to encode store JSON",
                              json{{"reason", "the store could not be written as JSON"}}));
    }
    // A store is never written larger than a read takes back; the old file stays.
    if (bytes.size() > k_data_file_cap) {
        return fail(app_error(write_code, "Failed to write store",
                              json{{"path", path_to_string(path)},
                                   {"reason", "the store would be larger than a read takes (" +
                                                  std::to_string(bytes.size()) + " bytes)"}}));
    }
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        return fail(app_error(write_code, "Store path has no parent directory",
                              json{{"path", path_to_string(path)}}));
    }
    // A unique temporary file per write ("secure-store.json.XXXXXX"): writers in two
    // processes never share one, even within the same millisecond.
    int error = create_private_directories(parent).value();
    if (error == 0) {
        error = replace_file_durably(path, bytes, &written->file);
        // Counted whatever the outcome: a failed replace may still have changed the file.
        store_changes.fetch_add(1);
    }
    if (error == 0) {
        written->map = map;
    } else {
        written.reset();
    }
    remember_written(path, std::move(written));
    if (error != 0) {
        return fail(app_error(write_code, "Failed to write store",
                              json{{"path", path_to_string(path)}, {"reason", errno_text(error)}}));
    }
    sync_directory(parent);
    // Writes cut off by a crash leave their temporary files, each a copy of the store.
    remove_leftovers(path, is_temporary_name, std::chrono::minutes(1));
    return {};
}

std::uint64_t store_change_count() {
    return store_changes.load();
}

std::uint64_t store_disk_reads_for_testing() {
    return disk_reads.load();
}

Result<json> parse_store_value(const std::string& key, const std::string& text) {
    auto parsed = parse_json_detailed(text);
    if (!parsed.value) {
        return fail(app_error(k_store_invalid_json, "Store value JSON is invalid",
                              json{{"key", key}, {"reason", parse_error_without_input(parsed.error)}}));
    }
    return std::move(*parsed.value);
}

Result<std::optional<std::string>> get_store_text(const std::filesystem::path& path, const std::string& key) {
    if (const auto written = written_file_in_place(path)) {
        const auto it = written->map.find(key);
        return it == written->map.end() ? std::optional<std::string>()
                                        : std::optional<std::string>(it->second);
    }
    auto map = TRY(read_secure_store(path));
    const auto it = map.find(key);
    if (it == map.end()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(it->second));
}

Result<std::optional<json>> get_store_json(const std::filesystem::path& path, const std::string& key) {
    auto text = TRY(get_store_text(path, key));
    if (!text) {
        return std::optional<json>();
    }
    auto value = TRY(parse_store_value(key, *text));
    return std::optional<json>(std::move(value));
}

VoidResult set_store_json(const std::filesystem::path& path, const std::string& key, const json& value) {
    return update_store_locked(path, true, read_secure_store_locked, k_store_write_failed,
                               [&](StoreMap& map) -> Result<bool> {
                                   auto text = TRY(encode_store_value(key, value));
                                   map[key] = std::move(text);
                                   return true;
                               });
}

Result<json> insert_store_json_if_absent(const std::filesystem::path& path, const std::string& key,
                                         const json& value) {
    // A key that is there already needs no write: it is answered without the lock, also from
    // a folder that cannot be written.
    if (const auto seen = TRY(get_store_text(path, key))) {
        return parse_store_value(key, *seen);
    }
    std::optional<json> found;
    TRY(update_store_locked(path, true, read_secure_store_locked, k_store_write_failed,
                            [&](StoreMap& map) -> Result<bool> {
                                if (const auto it = map.find(key); it != map.end()) {
                                    found = TRY(parse_store_value(key, it->second));
                                    return false;
                                }
                                auto text = TRY(encode_store_value(key, value));
                                map.emplace(key, std::move(text));
                                return true;
                            }));
    return found ? std::move(*found) : value;
}

VoidResult delete_store_key(const std::filesystem::path& path, const std::string& key) {
    return remove_store_key(path, key, read_secure_store, read_secure_store_locked, k_store_write_failed);
}

VoidResult prune_legacy_session_keys(const App& app) {
    auto path = TRY(app_data_file(app, k_secure_store_file));
    const auto legacy = [](const StoreMap& map) {
        return map.contains(k_legacy_session_key) || map.contains(k_legacy_credentials_key);
    };
    // One read answers for both keys; only a store that still holds one is locked and written.
    auto seen = TRY(read_secure_store(path));
    if (!legacy(seen)) {
        return {};
    }
    return update_store_locked(path, false, read_secure_store_locked, k_store_write_failed,
                               [&legacy](StoreMap& map) -> Result<bool> {
                                   const bool found = legacy(map);
                                   map.erase(k_legacy_session_key);
                                   map.erase(k_legacy_credentials_key);
                                   return found;
                               });
}

void remove_store_leftovers(const std::filesystem::path& path) {
    StoreFileLock lock(path);
    if (lock.lock_across_processes(path, false) != 0) {
        return; // no directory, or none that can hold anything
    }
    // Under the lock no write of this version is under way: every temporary file is a leftover.
    remove_leftovers(path, is_temporary_name, std::nullopt);
    remove_leftovers(path, is_moved_aside_name, std::nullopt);
}

namespace {

std::atomic<bool> g_credential_store_warned{false};

} // namespace

Result<StoreMap> read_credential_store(const std::filesystem::path& path) {
    return read_or_recover(path, k_credential_store_read_failed, [&](const AppError&) {
        if (!g_credential_store_warned.exchange(true)) {
            core_logger()->warn(
                "[app] Credential file {} is damaged; it is treated as holding no password and left as it is",
                path_to_string(path));
        }
        return Result<StoreMap>(StoreMap{});
    });
}

void reset_credential_store_warning_for_testing() {
    g_credential_store_warned.store(false);
}

VoidResult delete_credential_store_key(const std::filesystem::path& path, const std::string& key) {
    return remove_store_key(path, key, read_credential_store, read_credential_store,
                            k_credential_store_write_failed);
}

} // namespace tamri
