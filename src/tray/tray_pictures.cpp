/*
 * Writes a built-in tray picture into a folder only when the file there is missing or differs,
 * then gives its path. own_tray_picture finds the picture by name among the embedded ones and
 * compares the file on disk through holds. Only on a mismatch does it create the folder and
 * replace the file.
 */
#include "tray/tray_pictures.h"

#include <string>

#include "common/file_read.h"
#include "common/file_write.h"

namespace tamri {

namespace {

// Whether `path` names a regular file (not a link) holding exactly `bytes`.
bool holds(const std::filesystem::path& path, std::string_view bytes) {
    const auto content = read_data_file(path, bytes.size());
    return content && *content == bytes;
}

} // namespace

std::optional<std::filesystem::path> own_tray_picture(const std::filesystem::path& dir,
                                                      std::string_view file) {
    for (const EmbeddedTrayPicture& picture : embedded_tray_pictures()) {
        if (picture.name != file) {
            continue;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(picture.bytes.data()),
                                     picture.bytes.size());
        const std::filesystem::path path = dir / file;
        if (holds(path, bytes)) {
            return path;
        }
        // Either step failing gives nothing: a truthy result from the folder step, or a nonzero
        // one from the write.
        if (create_private_directories(dir) || replace_file_durably(path, bytes) != 0) {
            return std::nullopt;
        }
        return path;
    }
    return std::nullopt;
}

} // namespace tamri
