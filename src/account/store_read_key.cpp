/*
 * Fills a StoreReadKey from the app's paths and passwords, this process's change counters and the
 * store file's stat fields.
 */
#include "account/store_read_key.h"

#include <sys/stat.h>

#include "account/login_state.h"
#include "account/store_file.h"

namespace tamri {

StoreReadKey store_read_key(const App& app) {
    StoreReadKey key;
    key.data_dir = app.paths.data_dir;
    key.passwords = app.passwords;
    key.store_changes = store_change_count();
    key.password_changes = password_change_count();
    struct stat file {};
    // If stat fails, as when the file is absent, device and inode stay 0 and size and time stay
    // -1.
    if (::stat((app.paths.data_dir / k_secure_store_file).c_str(), &file) == 0) {
        key.device = file.st_dev;
        key.inode = file.st_ino;
        key.size = file.st_size;
        key.modified_ns =
            static_cast<std::int64_t>(file.st_mtim.tv_sec) * 1'000'000'000 + file.st_mtim.tv_nsec;
    }
    return key;
}

} // namespace tamri
