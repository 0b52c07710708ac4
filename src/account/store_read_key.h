#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "account/secret_store.h"
#include "lib/kernel/app.h"

// What a reader that keeps what it read from "secure-store.json" and the stored password
// compares to know that it may keep it. Any thread.
namespace tamri {

// This process's changes of the store and of the password, and the store file as the file
// system shows it (another process may have replaced it).
struct StoreReadKey {
    std::filesystem::path data_dir;
    const PasswordStore* passwords = nullptr;
    std::uint64_t store_changes = 0;
    std::uint64_t password_changes = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified_ns = -1;

    bool operator==(const StoreReadKey&) const = default;
};

// Taken before the store is read: a change made meanwhile leaves a key that the next look no
// longer matches, so it reads again.
StoreReadKey store_read_key(const App& app);

} // namespace tamri
