#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

// The page files compiled into the executable, each stored Brotli-compressed and keyed by its
// path from the page root ("/index.html"). The table is generated at build time, sorted by
// path. Nothing here touches the file system, so a request can never reach outside the table.
// Safe to call from any thread.
namespace viewhost {

struct EmbeddedAsset {
    const char* path;      // "/assets/index-abc.js"
    const char* mime_type; // "text/javascript"
    const char* data;
    std::size_t size;          // compressed bytes
    std::size_t original_size; // bytes once decompressed
};

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::span<const EmbeddedAsset> assets) : m_assets(assets) {}

    // Exact, byte-for-byte lookup of a page path.
    const EmbeddedAsset* find(std::string_view path) const;
    std::span<const EmbeddedAsset> assets() const { return m_assets; }

    // Whether the paths are strictly ascending, which lookup relies on.
    bool is_sorted() const;

private:
    std::span<const EmbeddedAsset> m_assets;
};

// Maps the path of a request to a table path: percent-decoded, "/" read as "/index.html",
// query and fragment dropped. Gives none for a path that is not absolute, carries a "." or
// ".." segment, an empty segment, a backslash, a NUL or a broken percent escape.
std::optional<std::string> resolve_request_path(std::string_view raw_path);

// The decompressed bytes; fails when the data does not decode to exactly its recorded size.
tamri::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// Gives the pages that hold the table's compressed files back to the system while no page is
// shown; a later read brings them back from the executable.
void release_asset_pages(const AssetTable& table);

// The same for the program's own code and read-only data (the segments that are never written,
// relocated data excluded): behind the tray little of it runs, and what runs comes back from
// the executable's file at its next use.
void release_program_pages();

// The content type the build gives a file, by its extension ("application/octet-stream" for
// an unknown one).
const char* mime_type_for_path(std::string_view path);

} // namespace viewhost
