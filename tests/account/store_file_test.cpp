/*
 * Tests the store file layer: a JSON object whose values are strings, each the compact text of a
 * JSON document, with a sibling .lock file beside it. read_store parses leniently into a StoreMap,
 * and the get, set, delete and insert calls read, change and rewrite that map through a temporary
 * file under an flock on the lock file. hold_store_file extends that lock across several calls
 * made by one thread. A damaged secure store is moved aside as secure-store.corrupt-*.json, while
 * a damaged credential store reads as empty and is never rewritten. After this process's own
 * write, reads are served from memory until another writer changes or removes the file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/store_file.h"
#include "common/file_read.h"
#include "fixtures/file_facts.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"

namespace tamri {
namespace {

using test::inode_of;
using test::mode_of;
using test::read_file;
using test::replace_as_another_process;
using test::Sandbox;
using test::write_file;

namespace fs = std::filesystem;

// Names in `dir` other than `keep` and its lock file, sorted.
std::vector<std::string> other_files(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != keep && entry.path().filename() != keep + ".lock") {
            names.push_back(entry.path().filename().string());
        }
    }
    // Sorted because directory_iterator yields names in an unspecified order.
    std::sort(names.begin(), names.end());
    return names;
}

// Each value is the dumped document stored as a JSON string, so its text is encoded twice in the
// file.
TEST(StoreFileTest, WritesTheExactCompactDoublyEncodedFormat) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    // The inner keys z and a are given out of order to show sorting at the inner level.
    ASSERT_TRUE(set_store_json(path, "user.settings", json{{"z", 1}, {"a", json::array({true, nullptr})}}));
    ASSERT_TRUE(set_store_json(path, "auth.login.cache", json{{"name", "é\u2028\x01\"\\"}, {"n", 1.5}}));
    // Keys sorted at both levels; only the quotation mark, the reverse solidus and control
    // characters escaped; non-ASCII (U+2028 included) raw; no line break at the end.
    EXPECT_EQ(R"({"auth.login.cache":"{\"n\":1.5,\"name\":\"é)"
              "\u2028"
              R"(\\u0001\\\"\\\\\"}","user.settings":"{\"a\":[true,null],\"z\":1}"})",
              read_file(path));
    // Reading back decodes both layers and returns the original characters, including the raw
    // control byte.
    auto cache = get_store_json(path, "auth.login.cache");
    // The outer check is the call's success and the inner one is whether the key exists.
    ASSERT_TRUE(cache && *cache);
    EXPECT_EQ("é\u2028\x01\"\\", (**cache)["name"]);
}

// A read of a missing file reports an absent key and creates nothing; the first write creates each
// missing directory with mode 0700 and the file with 0600.
TEST(StoreFileTest, FirstWriteCreatesPrivateDirectoriesAndFileWithOnlyThatKey) {
    Sandbox sandbox;
    const auto dir = sandbox / "data" / "com.tamri.desktop";
    const auto path = dir / "secure-store.json";
    auto missing = get_store_json(path, "user.settings");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(fs::exists(sandbox / "data")) << "a read creates nothing";

    ASSERT_TRUE(set_store_json(path, "k", "v"));
    // The string v is stored as its JSON text "v", quoted once more inside the outer string.
    EXPECT_EQ(R"({"k":"\"v\""})", read_file(path));
    EXPECT_EQ(0700u, mode_of(sandbox / "data"));
    EXPECT_EQ(0700u, mode_of(dir));
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_TRUE(other_files(dir, "secure-store.json").empty()) << "no temporary file is left behind";

    // A file that an older version left readable by others is tightened at its next write.
    ::chmod(path.c_str(), 0644);
    // Rewriting any key sets the file's permission back to 0600.
    ASSERT_TRUE(set_store_json(path, "k", "w"));
    EXPECT_EQ(0600u, mode_of(path));
}

// Any valid JSON is accepted: surrounding white space, a leading UTF-8 byte order mark, non-object
// roots (read as empty) and non-string members (dropped).
TEST(StoreFileTest, ReaderIsLenientAboutWhatItAccepts) {
    struct Case {
        const char* name;
        std::string content;
        StoreMap expected;
    };
    const Case cases[] = {
        {"white space around and inside", " \n{ \"b\" : \"1\" ,\t\"a\":\"2\" }\n", {{"a", "2"}, {"b", "1"}}},
        {"root is an array", "[]", {}},
        {"root is a string", "\"x\"", {}},
        {"values that are not strings are dropped", R"({"n":1,"o":{},"s":"{}","z":null})", {{"s", "{}"}}},
        {"byte order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        Sandbox sandbox;
        const auto path = sandbox / "secure-store.json";
        write_file(path, c.content);
        // read_store takes the error code to report, so the same reader serves both the secure and
        // the credential store.
        auto map = read_store(path, k_store_read_failed);
        ASSERT_TRUE(map) << c.name;
        EXPECT_EQ(c.expected, *map) << c.name;
    }

    // The next write keeps only what was read.
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    write_file(path, R"({"n":1,"s":"2"})");
    ASSERT_TRUE(set_store_json(path, "k", true));
    // n was dropped on read, so the rewrite leaves only s and the new k, with true stored as its
    // JSON text.
    EXPECT_EQ(R"({"k":"true","s":"2"})", read_file(path));
}

// Failures carry the caller's code, a fixed message, and details holding the path and a reason;
// parse errors and invalid UTF-8 get different messages.
TEST(StoreFileTest, ReadStoreReportsUnreadableAndDamagedFilesWithTheCallersCode) {
    struct Case {
        const char* name;
        std::string content; // empty name of a directory case below
        const char* message;
    };
    const Case cases[] = {
        {"empty file", "", "Failed to parse store JSON"},
        {"truncated", "{\"a\":\"", "Failed to parse store JSON"},
        {"trailing content", "{} {}", "Failed to parse store JSON"},
        {"nested deeper than the limit", std::string(600, '[') + std::string(600, ']'),
         "Failed to parse store JSON"},
        {"not UTF-8", "{\"a\":\"\xff\"}", "Failed to read store"},
    };
    for (const auto& c : cases) {
        Sandbox sandbox;
        const auto path = sandbox / "credential-store.json";
        write_file(path, c.content);
        auto map = read_store(path, k_credential_store_read_failed);
        ASSERT_FALSE(map) << c.name;
        EXPECT_EQ(k_credential_store_read_failed, map.error().code) << c.name;
        EXPECT_EQ(c.message, map.error().message) << c.name;
        EXPECT_EQ(path.string(), map.error().details->at("path")) << c.name;
        EXPECT_TRUE(map.error().details->contains("reason")) << c.name;
    }

    // A directory at the store path is a read failure whose reason is the system's error text.
    Sandbox sandbox;
    fs::create_directory(sandbox / "secure-store.json");
    auto map = read_store(sandbox / "secure-store.json", k_store_read_failed);
    ASSERT_FALSE(map);
    EXPECT_EQ(
        (AppError{k_store_read_failed, "Failed to read store",
                  json{{"path", (sandbox / "secure-store.json").string()}, {"reason", "Is a directory"}}}),
        map.error());
}

// For each kind of damage and each operation, the file is renamed to
// secure-store.corrupt-<suffix>.json with its bytes intact, one warning is logged, and the call
// proceeds as if the store were empty.
TEST(StoreFileTest, DamagedSecureStoreIsMovedAsideAndTheCallIsServed) {
    const std::string damaged[] = {"", "{\"user.settings\":\"{", "{\"a\":\"\xc3\"}",
                                   std::string(513, '[') + std::string(513, ']')};
    for (const auto& content : damaged) {
        for (const char* operation : {"get", "set", "delete"}) {
            Sandbox sandbox;
            const auto path = sandbox / "secure-store.json";
            write_file(path, content);
            test::LogCapture log;
            if (std::string(operation) == "get") {
                auto value = get_store_json(path, "user.settings");
                ASSERT_TRUE(value) << operation;
                // The get succeeds with no value rather than an error.
                EXPECT_FALSE(*value);
                EXPECT_FALSE(fs::exists(path)) << "moved aside, nothing written in its place";
            } else if (std::string(operation) == "set") {
                ASSERT_TRUE(set_store_json(path, "k", 1)) << operation;
                // The set starts from an empty map, so only k remains.
                EXPECT_EQ(R"({"k":"1"})", read_file(path));
            } else {
                ASSERT_TRUE(delete_store_key(path, "k")) << operation;
                // Deleting from what is now an empty store writes nothing, so no file appears at
                // the path.
                EXPECT_FALSE(fs::exists(path));
            }
            const auto others = other_files(sandbox.path(), "secure-store.json");
            ASSERT_EQ(1u, others.size()) << operation;
            EXPECT_TRUE(others[0].starts_with("secure-store.corrupt-") && others[0].ends_with(".json"))
                << others[0];
            EXPECT_EQ(content, read_file(sandbox / others[0])) << "the damaged bytes are kept for inspection";
            EXPECT_EQ(1u, log.count_warnings_starting_with("[app] Store file ")) << operation;
        }
    }
}

// A value whose text is not JSON fails only that key with k_store_invalid_json; the details name
// the key but never include the stored text.
TEST(StoreFileTest, ValueThatIsNotJsonFailsOnlyItsKeyWithoutEchoingIt) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    write_file(path, R"({"auth.login.cache":"{\"uuid\":\"node-secret-77","user.settings":"{"})");
    auto settings = get_store_json(path, "user.settings");
    ASSERT_FALSE(settings);
    EXPECT_EQ(k_store_invalid_json, settings.error().code);
    EXPECT_EQ("Store value JSON is invalid", settings.error().message);
    EXPECT_EQ("user.settings", settings.error().details->at("key"));
    auto cache = get_store_json(path, "auth.login.cache");
    ASSERT_FALSE(cache);
    // The cache value is cut off mid-string, and none of its text may appear in the error details.
    EXPECT_EQ(std::string::npos, cache.error().details->dump().find("node-secret"))
        << cache.error().details->dump();
    // Other keys stay readable and writable; the file is not treated as damaged.
    ASSERT_TRUE(set_store_json(path, "user.selection", json::object()));
    EXPECT_EQ(json::object(), **get_store_json(path, "user.selection"));
    // No moved-aside copy is made: a bad value does not count as file damage.
    EXPECT_TRUE(other_files(sandbox.path(), "secure-store.json").empty());
}

// The file is rewritten only when a key is actually removed; an unchanged inode shows the file was
// not replaced.
TEST(StoreFileTest, DeleteAndPruneWriteOnlyWhenSomethingIsRemoved) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    ASSERT_TRUE(delete_store_key(path, "k"));
    EXPECT_FALSE(fs::exists(path)) << "a missing file stays missing";

    write_file(path, R"({"auth.login.cache":"{}","user.settings":"{}"})");
    const ino_t before = inode_of(path);
    ASSERT_TRUE(delete_store_key(path, "absent"));
    BridgeState state(nullptr);
    // prune_legacy_session_keys finds the store through the App's data directory, here the sandbox
    // itself.
    App app{state, {}, {sandbox.path(), {}, {}, {}}};
    ASSERT_TRUE(prune_legacy_session_keys(app));
    EXPECT_EQ(before, inode_of(path)) << "not rewritten";

    write_file(path, R"({"auth.credentials":"{}","auth.login.cache":"{}","auth.session":"1"})");
    // auth.credentials and auth.session are removed, while auth.login.cache stays.
    ASSERT_TRUE(prune_legacy_session_keys(app));
    EXPECT_EQ(R"({"auth.login.cache":"{}"})", read_file(path));
    write_file(path, R"({"auth.login.cache":"{}","auth.session":"1"})");
    ASSERT_TRUE(prune_legacy_session_keys(app));
    EXPECT_EQ(R"({"auth.login.cache":"{}"})", read_file(path)) << "one old key alone is removed too";
    ASSERT_TRUE(delete_store_key(path, "auth.login.cache"));
    // Removing the last key leaves an empty object rather than deleting the file.
    EXPECT_EQ("{}", read_file(path));
}

// The call returns the stored document: the given one when it inserted, otherwise the existing
// one, whose file it leaves byte- and inode-identical.
TEST(StoreFileTest, InsertIfAbsentNeverReplacesAStoredDocument) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    auto inserted = insert_store_json_if_absent(path, "user.settings", json{{"theme", "system"}});
    ASSERT_TRUE(inserted);
    EXPECT_EQ((json{{"theme", "system"}}), *inserted);

    ASSERT_TRUE(set_store_json(path, "user.settings", json{{"theme", "dark"}}));
    const std::string bytes = read_file(path);
    const ino_t before = inode_of(path);
    auto existing = insert_store_json_if_absent(path, "user.settings", json{{"theme", "system"}});
    ASSERT_TRUE(existing);
    EXPECT_EQ((json{{"theme", "dark"}}), *existing);
    EXPECT_EQ(bytes, read_file(path));
    EXPECT_EQ(before, inode_of(path));
}

// Covers three failure points of write_store: creating the directory, replacing the target, and a
// path with no parent. Each reports the caller's code and leaves no temporary file.
TEST(StoreFileTest, FailedWritesLeaveTheTargetAndNoTemporaryFile) {
    Sandbox sandbox;
    // Parent is a regular file: the directory cannot be created.
    write_file(sandbox / "file", "x");
    auto blocked =
        write_store(sandbox / "file" / "secure-store.json", {{"a", "1"}}, k_credential_store_write_failed);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(k_credential_store_write_failed, blocked.error().code);
    EXPECT_EQ("Failed to write store", blocked.error().message);
    EXPECT_EQ((sandbox / "file" / "secure-store.json").string(), blocked.error().details->at("path"));

    // The rename fails: the target is a directory that is not empty.
    const auto target = sandbox / "secure-store.json";
    // Renaming a file onto a non-empty directory fails, so the final replacement step fails.
    write_file(target / "inside", "keep");
    auto renamed = set_store_json(target, "k", 1);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(k_store_read_failed, renamed.error().code) << "the read before the write already fails";
    // write_store does no read first, so this call reaches the replacement step itself.
    auto direct = write_store(target, {{"k", "1"}}, k_store_write_failed);
    ASSERT_FALSE(direct);
    EXPECT_EQ("Failed to write store", direct.error().message);
    EXPECT_EQ("keep", read_file(target / "inside"));
    // Only the earlier "file" remains: the temporary made for the failed replacement was removed.
    EXPECT_EQ(std::vector<std::string>{"file"}, other_files(sandbox.path(), "secure-store.json"));

    // A bare file name has no parent directory; this gets its own message, with only the path in
    // the details.
    auto no_parent = write_store("secure-store.json", {}, k_store_write_failed);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ((AppError{k_store_write_failed, "Store path has no parent directory",
                        json{{"path", "secure-store.json"}}}),
              no_parent.error());
}

// A store is never written larger than a read takes back: at the cap it is written and read,
// one byte over it the write fails and the old file stays whole. A file over the cap (another
// writer's) is damaged: moved aside, and the next write starts afresh.
TEST(StoreFileTest, AStoreIsNeverWrittenPastWhatAReadTakesBack) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    // {"k":"..."}: eight bytes around the value.
    const std::string at_cap(k_data_file_cap - 8, 'a');
    ASSERT_TRUE(write_store(path, {{"k", at_cap}}, k_store_write_failed));
    EXPECT_EQ(k_data_file_cap, fs::file_size(path));
    auto read_back = read_store(path, k_store_read_failed);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(at_cap, read_back->at("k"));

    ASSERT_TRUE(write_store(path, {{"k", "old"}}, k_store_write_failed));
    const std::string old_bytes = read_file(path);
    // One byte over the cap must fail without touching the file: the old bytes stay and no
    // temporary remains.
    auto over = write_store(path, {{"k", at_cap + "a"}}, k_store_write_failed);
    ASSERT_FALSE(over);
    EXPECT_EQ(k_store_write_failed, over.error().code);
    EXPECT_EQ("Failed to write store", over.error().message);
    EXPECT_EQ(old_bytes, read_file(path));
    EXPECT_EQ(std::vector<std::string>{}, other_files(sandbox.path(), "secure-store.json"));
    // An escaped value counts as written: each control byte takes six.
    EXPECT_FALSE(write_store(path, {{"k", std::string(k_data_file_cap / 6, '\x01')}}, k_store_write_failed));
    EXPECT_EQ(old_bytes, read_file(path));

    // A file one byte over the cap, written directly, is treated as damaged on read.
    write_file(path, "{\"k\":\"" + at_cap + "a\"}");
    test::LogCapture log;
    auto value = get_store_json(path, "k");
    // debug_form prints the error if the call unexpectedly fails.
    ASSERT_TRUE(value) << debug_form(value.error());
    EXPECT_FALSE(*value);
    EXPECT_FALSE(fs::exists(path));
    const auto others = other_files(sandbox.path(), "secure-store.json");
    ASSERT_EQ(1u, others.size());
    EXPECT_TRUE(others[0].starts_with("secure-store.corrupt-")) << others[0];
    EXPECT_EQ(1u, log.count_warnings_starting_with("[app] Store file "));
    // The next write starts from an empty map.
    ASSERT_TRUE(set_store_json(path, "k", 1));
    EXPECT_EQ(R"({"k":"1"})", read_file(path));
}

// Every key must end at its last round and no temporary may remain, which holds only if each
// read-modify-write runs under the lock.
TEST(StoreFileTest, ConcurrentUpdatesOfDifferentKeysAllSurvive) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    constexpr int k_threads = 16;
    constexpr int k_rounds = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 1; round <= k_rounds; ++round) {
                EXPECT_TRUE(set_store_json(path, "key" + std::to_string(t), round));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto map = read_store(path, k_store_read_failed);
    ASSERT_TRUE(map);
    // Exactly one entry per thread: no update lost another thread's key.
    ASSERT_EQ(static_cast<std::size_t>(k_threads), map->size());
    for (const auto& [key, value] : *map) {
        EXPECT_EQ(std::to_string(k_rounds), value) << key;
    }
    EXPECT_TRUE(other_files(sandbox.path(), "secure-store.json").empty());
}

// While a hold lives, this thread's own store calls proceed and may nest, and another thread's
// write waits until the hold is destroyed.
TEST(StoreFileTest, AHoldKeepsOtherWritersOutUntilItEnds) {
    Sandbox sandbox;
    const auto path = sandbox / "data" / "secure-store.json";
    std::atomic<bool> other_wrote{false};
    std::thread other;
    {
        auto hold = hold_store_file(path);
        ASSERT_TRUE(hold) << debug_form(hold.error());
        // The holder's own calls run under its hold; a nested hold is no second lock.
        ASSERT_TRUE(set_store_json(path, "a", 1));
        // A second hold on the same thread succeeds at once instead of deadlocking; its result is
        // a temporary, so it ends at this line while the outer hold remains.
        ASSERT_TRUE(hold_store_file(path));
        ASSERT_TRUE(delete_store_key(path, "a"));
        // a was just deleted, so the insert stores 2.
        ASSERT_TRUE(insert_store_json_if_absent(path, "a", 2));
        other = std::thread([&] {
            EXPECT_TRUE(set_store_json(path, "b", 3));
            other_wrote = true;
        });
        // The sleep gives the other thread time to reach the lock; other_wrote staying false shows
        // it is blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(other_wrote.load());
        // b is absent because the waiting writer has not run.
        EXPECT_EQ((StoreMap{{"a", "2"}}), read_store(path, k_store_read_failed).value());
    }
    // Joined after the scope, so the end of the hold is what releases the waiting writer.
    other.join();
    EXPECT_EQ((StoreMap{{"a", "2"}, {"b", "3"}}), read_store(path, k_store_read_failed).value());
    // Once the hold has ended, the same thread takes the lock like any other.
    EXPECT_TRUE(set_store_json(path, "c", 4));
}

// Another process that keeps the store's lock (here a second open of the lock file, which an
// flock keeps apart like another process) fails each change after a bounded wait with the write
// error that names the lock; a lock file that cannot be opened fails the same way, and calls
// that need no write pass without the lock.
TEST(StoreFileTest, AStoreLockThatCannotBeTakenFailsTheWriteNamingTheLock) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    const auto lock_path = sandbox / "secure-store.json.lock";
    ASSERT_TRUE(set_store_json(path, "present", 1));
    ASSERT_TRUE(set_store_json(path, "gone", 1));
    const std::string before = read_file(path);
    {
        // A second open file description of the lock file; flock locks belong to the description,
        // so this lock conflicts with the store's own.
        const int other = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_LE(0, other);
        ASSERT_EQ(0, ::flock(other, LOCK_EX));
        const AppError locked{
            k_store_write_failed, "Failed to write store",
            json{{"path", lock_path.string()}, {"reason", "store is locked by another process"}}};
        // A change, a delete and a hold each fail with details naming the lock file, not the
        // store.
        const auto set = set_store_json(path, "k", 1);
        ASSERT_FALSE(set);
        EXPECT_EQ(locked, set.error());
        const auto deleted = delete_store_key(path, "gone");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(locked, deleted.error());
        const auto held = hold_store_file(path);
        ASSERT_FALSE(held);
        EXPECT_EQ(locked, held.error());
        // Nothing to write: no lock needed.
        EXPECT_TRUE(delete_store_key(path, "absent"));
        // present exists, so the insert returns the stored 1 and writes nothing.
        EXPECT_EQ(json(1), insert_store_json_if_absent(path, "present", 2).value());
        EXPECT_EQ(json(1), get_store_json(path, "present").value());
        ::close(other);
    }
    // None of the refused changes reached the file.
    EXPECT_EQ(before, read_file(path));

    // The lock file cannot be opened (a directory in its place stands in for a folder that
    // cannot be written): the write's error, never a failed read.
    fs::remove(lock_path);
    // A directory at the lock path makes opening it fail, giving the directory error text as the
    // reason.
    fs::create_directory(lock_path);
    const auto set = set_store_json(path, "k", 1);
    ASSERT_FALSE(set);
    EXPECT_EQ((AppError{k_store_write_failed, "Failed to write store",
                        json{{"path", lock_path.string()}, {"reason", "Is a directory"}}}),
              set.error());
    // Deleting an absent key still succeeds, because it has nothing to write.
    EXPECT_TRUE(delete_store_key(path, "absent"));
    const auto credential = delete_credential_store_key(sandbox / "credential-store.json", "x");
    EXPECT_TRUE(credential) << "a missing credential file holds nothing to remove";
    EXPECT_EQ(before, read_file(path));
}

// A write removes this store's stale temporaries (the store name plus a six-character suffix, or a
// digits-only .tmp name); fresh ones and moved-aside copies are left to remove_store_leftovers.
// Names that only resemble these patterns, or that belong to another store, are never touched.
TEST(StoreFileTest, LeftoversOfCutOffWritesAndDamagedStoresAreRemoved) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    // Writes a small store document under name and sets its modification time old seconds in the
    // past.
    const auto age = [&](const std::string& name, std::chrono::seconds old) {
        write_file(sandbox / name, R"({"auth.login.cache":"{}"})");
        fs::last_write_time(sandbox / name, fs::file_time_type::clock::now() - old);
    };
    // For a write's cleanup, 120 s counts as stale and 5 s as fresh.
    const std::chrono::seconds stale(120), fresh(5);
    age("secure-store.json.aB3xY9", stale);       // cut off by a crash
    age("secure-store.1796000000000.tmp", stale); // left by an earlier version
    age("secure-store.json.Qq7Rr2", fresh);       // may still be written by an earlier version
    age("secure-store.corrupt-1796000000000.json", stale);
    // Near misses: a five-character suffix, a non-digit or empty stamp, another store's temporary,
    // an empty corrupt stamp, and an unrelated .tmp file.
    for (const char* other : {"secure-store.json.aB3xY", "secure-store.17x.tmp", "secure-store..tmp",
                              "credential-store.json.aB3xY9", "secure-store.corrupt-.json", "notes.tmp"}) {
        age(other, stale);
    }
    const std::vector<std::string> others = {"credential-store.json.aB3xY9",
                                             "notes.tmp",
                                             "secure-store..tmp",
                                             "secure-store.17x.tmp",
                                             "secure-store.corrupt-.json",
                                             "secure-store.json.aB3xY"};

    ASSERT_TRUE(set_store_json(path, "k", 1));
    std::vector<std::string> expected = others;
    // The write keeps the moved-aside copy and the fresh temporary.
    expected.push_back("secure-store.corrupt-1796000000000.json");
    expected.push_back("secure-store.json.Qq7Rr2");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, other_files(sandbox.path(), "secure-store.json"))
        << "a write removes stale temporaries";

    // Sign-out removes every temporary file and moved-aside copy, and nothing else.
    remove_store_leftovers(path);
    EXPECT_EQ(others, other_files(sandbox.path(), "secure-store.json"));
    EXPECT_EQ(R"({"k":"1"})", read_file(path));
    // On a missing directory it removes nothing and creates nothing.
    remove_store_leftovers(sandbox / "missing" / "secure-store.json");
    EXPECT_FALSE(fs::exists(sandbox / "missing"));
}

// After this process's own write, reads (of the large login beside a small change) come from what
// it wrote, not the disk; whatever another writer put at the name is read from the disk.
TEST(StoreFileTest, WhatThisProcessWroteIsReadFromMemoryUntilAnotherWriterChangesTheFile) {
    Sandbox sandbox;
    const auto path = sandbox / "secure-store.json";
    ASSERT_TRUE(set_store_json(path, "auth.login.cache", json{{"user", "alice"}}));
    ASSERT_TRUE(set_store_json(path, "user.selection", json{{"modeKey", "mode.smart"}}));
    // Counts reads of the file from disk; an unchanged count shows that both reads came from
    // memory.
    const std::uint64_t reads = store_disk_reads_for_testing();
    EXPECT_EQ(R"({"user":"alice"})", *get_store_text(path, "auth.login.cache").value());
    EXPECT_EQ(json({{"modeKey", "mode.smart"}}), *get_store_json(path, "user.selection").value());
    EXPECT_EQ(reads, store_disk_reads_for_testing()) << "this process's selection write keeps the login";

    struct Case {
        const char* name;
        std::function<void()> write;
        std::optional<std::string> login; // as read afterwards
    };
    // The same size and modification time as the file this process wrote, on another inode.
    const auto renamed_over = [&] {
        std::string text = read_file(path);
        // bobby has as many bytes as alice, so the file size stays the same.
        text.replace(text.find("alice"), 5, "bobby");
        ASSERT_TRUE(replace_as_another_process(path, text));
    };
    const auto written_in_place = [&] {
        // Rewritten in place, so the inode is kept, but user.selection is dropped, so the content
        // and size change.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << R"({"auth.login.cache":"{\"user\":\"carol\"}"})";
    };
    const Case cases[] = {
        {"renamed over with the same size and time", renamed_over, R"({"user":"bobby"})"},
        {"written in place", written_in_place, R"({"user":"carol"})"},
        {"removed", [&] { fs::remove(path); }, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case first makes this process the last writer, so the in-memory copy is in place.
        ASSERT_TRUE(set_store_json(path, "auth.login.cache", json{{"user", "alice"}})) << c.name;
        c.write();
        const std::uint64_t before = store_disk_reads_for_testing();
        const auto login = get_store_text(path, "auth.login.cache");
        ASSERT_TRUE(login) << c.name;
        EXPECT_EQ(c.login, *login) << c.name;
        // The disk read count rises: a change by another writer is not served from memory.
        EXPECT_LT(before, store_disk_reads_for_testing()) << c.name;
        // The next change keeps what the other writer left.
        ASSERT_TRUE(set_store_json(path, "user.selection", json{{"modeKey", "mode.global"}})) << c.name;
        EXPECT_EQ(c.login, get_store_text(path, "auth.login.cache").value()) << c.name;
    }
}

// Joins the App's data directory with a file name; an App without a data directory fails with a
// read code.
TEST(StoreFileTest, AppDataFileJoinsTheDataDirectory) {
    BridgeState state(nullptr);
    App app{state, {}, {"/data/dir", {}, {}, {}}};
    EXPECT_EQ(fs::path("/data/dir/secure-store.json"), *app_data_file(app, k_secure_store_file));
    // The third argument is default-constructed, so no data directory is set.
    App unresolved{state, {}, {}};
    auto missing = app_data_file(unresolved, k_secure_store_file);
    ASSERT_FALSE(missing);
    EXPECT_EQ(k_store_read_failed, missing.error().code);
    EXPECT_EQ("Failed to resolve app data directory", missing.error().message);
}

// A damaged credential store reads as empty, is never moved aside or rewritten even by a delete,
// and warns once per process; the warning latch is reset first so that an earlier test cannot hide
// the warning.
TEST(CredentialStoreTest, DamagedFileHoldsNothingIsNeverRewrittenAndWarnsOnce) {
    Sandbox sandbox;
    const auto path = sandbox / "credential-store.json";
    write_file(path, "");
    reset_credential_store_warning_for_testing();
    test::LogCapture log;
    for (int i = 0; i < 2; ++i) {
        auto map = read_credential_store(path);
        ASSERT_TRUE(map);
        EXPECT_TRUE(map->empty());
    }
    // The empty reading holds no such key, so nothing is removed and the empty file stays as it
    // was.
    ASSERT_TRUE(delete_credential_store_key(path, k_legacy_password_key));
    EXPECT_EQ("", read_file(path));
    EXPECT_TRUE(other_files(sandbox.path(), "credential-store.json").empty());
    // Once per process: two reads and a removal over the same damaged file warn once.
    EXPECT_EQ(1u, log.count_warnings_starting_with("[app] Credential file "));

    fs::remove(path);
    // A directory at the path is a read failure, not damage.
    fs::create_directory(path);
    auto unreadable = read_credential_store(path);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(k_credential_store_read_failed, unreadable.error().code);
    EXPECT_EQ("Failed to read store", unreadable.error().message);
}

// Values come back as their stored JSON text, not decoded. Deleting the legacy key rewrites the
// file with mode 0600, and deleting it a second time writes nothing.
TEST(CredentialStoreTest, ReadsTheLegacyPasswordAndRemovesOnlyThatKey) {
    Sandbox sandbox;
    const auto path = sandbox / "credential-store.json";
    write_file(path, R"({"auth.login.password":"\" pass word \"","other":"1"})");
    auto map = read_credential_store(path);
    ASSERT_TRUE(map);
    EXPECT_EQ("\" pass word \"", map->at(k_legacy_password_key)) << "the stored JSON text, as stored";

    ASSERT_TRUE(delete_credential_store_key(path, k_legacy_password_key));
    EXPECT_EQ(R"({"other":"1"})", read_file(path));
    EXPECT_EQ(0600u, mode_of(path));
    const ino_t before = inode_of(path);
    ASSERT_TRUE(delete_credential_store_key(path, k_legacy_password_key));
    // The second delete removes nothing, so the inode is unchanged.
    EXPECT_EQ(before, inode_of(path));
}

} // namespace
} // namespace tamri
