#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

// The tray pictures that the program carries inside itself. The tray icon takes a picture file,
// so a picture is written out to a folder of the user's when it is first needed.
namespace tamri {

struct EmbeddedTrayPicture {
    std::string_view name; // such as "mode.smart.off.png"
    std::span<const unsigned char> bytes;
};

// Every picture of the tray, built in from resources/tray. Any thread.
std::span<const EmbeddedTrayPicture> embedded_tray_pictures();

// The built-in picture named `file`, written to `dir` when the file there is missing or differs
// from it; gives its path, or nothing when the program has no such picture or it cannot be
// written. Any thread: a reader never sees a part-written file.
std::optional<std::filesystem::path> own_tray_picture(const std::filesystem::path& dir,
                                                      std::string_view file);

} // namespace tamri
