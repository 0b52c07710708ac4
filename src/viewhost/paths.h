#pragma once

#include <filesystem>
#include <string>

// Where an application keeps its files, after the XDG base directories. Any thread.
namespace viewhost {

struct AppDirectories {
    std::filesystem::path data;      // $XDG_DATA_HOME/<identifier>
    std::filesystem::path cache;     // $XDG_CACHE_HOME/<identifier>
    std::filesystem::path log;       // <data>/logs
    std::filesystem::path resources; // the folder of the executable; empty when unknown
};

AppDirectories resolve_app_directories(const std::string& identifier);

} // namespace viewhost
