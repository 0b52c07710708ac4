#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/file_write.h"
#include "lib/kernel/app.h"

// The key-value store files in the application data directory. A file holds one compact
// JSON object whose keys are in ascending byte order and whose values are strings, each the
// compact JSON text of one stored document. Every change reads the whole file, changes one
// key and writes the whole file again through a temporary file of its own that is flushed
// and renamed over the target, so a reader (or a crash) sees either the old or the new file.
//
// This process keeps the content of the last file it wrote to each store name, with the file
// held open: while the name leads to that same file with the same size and times, reads take the
// content from there instead of the disk. A file that another process put at the name (renamed
// over it: another inode, which the held file keeps from being reused) or wrote in place (another
// size or time) is read from the disk.
//
// All functions are plain blocking calls, safe from any thread. Each read-modify-write of a
// file runs under that file's lock, taken and released inside the call: a process-wide lock
// and an flock on "<file>.lock" beside it, so that threads and processes (a second client,
// the developer tools) never lose each other's updates. A caller whose change spans a read
// and a write (a record's load, merge and save) holds the same lock throughout with
// hold_store_file. A lock that is not taken within 2 s, or whose file cannot be opened, fails
// the change with the caller's write code, "Failed to write store" and the lock file as
// "path" (the reason "store is locked by another process" when it stayed taken).
namespace tamri {

inline constexpr const char* k_secure_store_file = "secure-store.json";
inline constexpr const char* k_credential_store_file = "credential-store.json";

inline constexpr const char* k_store_read_failed = "APP_STORE_READ_FAILED";
inline constexpr const char* k_store_write_failed = "APP_STORE_WRITE_FAILED";
inline constexpr const char* k_store_invalid_json = "APP_STORE_INVALID_JSON";
inline constexpr const char* k_credential_store_read_failed = "CREDENTIAL_STORE_READ_FAILED";
inline constexpr const char* k_credential_store_write_failed = "CREDENTIAL_STORE_WRITE_FAILED";

// The key of the password that an earlier installation kept in "credential-store.json".
inline constexpr const char* k_legacy_password_key = "auth.login.password";

// Key to document text; std::map keeps the keys in ascending byte order.
using StoreMap = std::map<std::string, std::string>;

// The file `name` in the application data directory. Creates nothing.
Result<std::filesystem::path> app_data_file(const App& app, std::string_view name);

// The whole file as a map: a missing file is empty, a root that is not an object is empty,
// values that are not strings are left out. An unreadable file, content that is not UTF-8
// and text that is not one JSON document fail with `read_code`.
Result<StoreMap> read_store(const std::filesystem::path& path, const std::string& read_code);

// Writes the map as the whole file (mode 0600) through a flushed temporary file of its own
// beside it ("<file>.XXXXXX") and a rename; the directory is created 0700 when missing. Failures carry
// `write_code` and leave the target as it was. Callers that read first hold the file's lock (see below).
VoidResult write_store(const std::filesystem::path& path, const StoreMap& map, const std::string& write_code);

// A store file's lock held until the hold ends: the process-wide lock and the flock shared
// with other processes, the same lock that every change of the file takes. A caller that
// loads a document, changes it and saves it holds it throughout, so that no other thread or
// process writes the file in between and none of its changes is lost to this one's save.
// The store calls that the holding thread makes meanwhile run under the hold instead of
// waiting for it; other threads and processes wait. A hold belongs to the thread that took
// it and ends on that thread. A missing store directory is created 0700.
class StoreFileHold;

// How many changes this process has made to store files so far (each rewrite, whatever its
// outcome, and each damaged file moved aside). A reader that keeps what it read takes the count
// before its read and reads again once the count has moved. Any thread.
std::uint64_t store_change_count();

// Tests only: how many times this process has read a store file from the disk.
std::uint64_t store_disk_reads_for_testing();

// Takes the lock of the store file `path`; "APP_STORE_WRITE_FAILED" when it cannot be taken.
Result<StoreFileHold> hold_store_file(const std::filesystem::path& path);

class StoreFileHold {
public:
    StoreFileHold(StoreFileHold&&) noexcept;
    StoreFileHold& operator=(StoreFileHold&&) noexcept;
    ~StoreFileHold();

private:
    struct Held;
    explicit StoreFileHold(std::unique_ptr<Held> held);
    friend Result<StoreFileHold> hold_store_file(const std::filesystem::path& path);

    std::unique_ptr<Held> m_held;
};

// The following four serve "secure-store.json" and carry the "APP_STORE_" codes. A file
// whose content is damaged (not UTF-8, or not one JSON document) is moved aside as
// "secure-store.corrupt-<ms>.json" with a warning and they go on with an empty store, so one
// damaged file never blocks settings and sign-in for good.

// How this process treats a damaged "secure-store.json". The client moves it aside; a tool
// that only reads fails with the read error instead, leaving the folder as it found it.
enum class DamagedStore { move_aside, fail };
void set_damaged_store_handling(DamagedStore handling);

// The text stored under `key` as it is (not parsed), or none when absent. Writes nothing unless
// the file has to be moved aside.
Result<std::optional<std::string>> get_store_text(const std::filesystem::path& path, const std::string& key);

// The document that `text`, stored under `key`, holds; "APP_STORE_INVALID_JSON" when it is not JSON.
Result<json> parse_store_value(const std::string& key, const std::string& text);

// The parsed document under `key`, or none when absent; "APP_STORE_INVALID_JSON" when the
// stored text is not JSON. Writes nothing unless the file has to be moved aside.
Result<std::optional<json>> get_store_json(const std::filesystem::path& path, const std::string& key);

// Stores the compact text of `value` under `key`, keeping every other key as read.
VoidResult set_store_json(const std::filesystem::path& path, const std::string& key, const json& value);

// Stores `value` under `key` only when the key is absent at the moment the file's lock is
// held, and gives the document stored there afterwards (the existing one or `value`). A
// first-start default written this way never replaces a change saved meanwhile.
Result<json> insert_store_json_if_absent(const std::filesystem::path& path, const std::string& key,
                                         const json& value);

// Removes `key`; writes nothing when it was absent (a missing file stays missing).
VoidResult delete_store_key(const std::filesystem::path& path, const std::string& key);

// Removes the keys "auth.session" and "auth.credentials" that older versions kept.
VoidResult prune_legacy_session_keys(const App& app);

// Removes what earlier writes and damaged reads left beside the store file: its temporary
// files and the copies moved aside, which may hold the login cache. Called at sign-out;
// failures are logged, never returned. (Each write already removes temporary files left
// for more than a minute.)
void remove_store_leftovers(const std::filesystem::path& path);

// "credential-store.json", which the client never writes a password to but still reads, to
// move a password left by an earlier installation into the secret store. Codes are the
// "CREDENTIAL_STORE_" ones. A file that is damaged counts as holding nothing: a warning is
// logged once per process and the file is never rewritten.
Result<StoreMap> read_credential_store(const std::filesystem::path& path);

// Tests only: the process has not warned of a damaged credential file yet.
void reset_credential_store_warning_for_testing();

// Removes `key` from "credential-store.json" under that file's lock; no write when absent.
VoidResult delete_credential_store_key(const std::filesystem::path& path, const std::string& key);

} // namespace tamri
