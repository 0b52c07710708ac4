#include "tray/tray_pictures.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "common/file_write.h"

namespace tamri {

namespace {

bool holds(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != bytes.size() || ec) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.good() || in.eof() ? content == bytes : false;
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
        if (create_private_directories(dir) || replace_file_durably(path, bytes) != 0) {
            return std::nullopt;
        }
        return path;
    }
    return std::nullopt;
}

} // namespace tamri
