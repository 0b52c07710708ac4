/*
 * Serves the page files built into the executable and hands their memory back to the system. A
 * request path is first turned into a table key by resolve_request_path, which refuses anything
 * that could name a file outside the table. The key is then looked up with AssetTable::find, a
 * binary search that holds only while the table stays strictly sorted, as is_sorted checks.
 * decompress_asset expands the stored Brotli bytes, and mime_type_for_path picks a content type
 * from the extension. The two release functions drop read-only pages with madvise, so they come
 * back from the file on their next read.
 */
#include "viewhost/embedded_assets.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <brotli/decode.h>

namespace viewhost {

namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, which
// percent_decode treats as a broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes each "%XY" into one byte and copies every other character as it is. Decoded bytes are
// never decoded again, so "%252E" becomes "%2E", not ".".
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the '%': for "ab%4" the '%' is at 2 and the size is
        // 4, so 2 + 2 >= 4 refuses it.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

} // namespace

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    // lower_bound gives the first entry whose path is not less than the key, so a hit still needs
    // the exact comparison below. A key past every path gives end().
    const auto it = std::lower_bound(m_assets.begin(), m_assets.end(), path,
                                     [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == m_assets.end() || std::string_view(it->path) != path) {
        return nullptr;
    }
    return &*it;
}

bool AssetTable::is_sorted() const {
    for (std::size_t i = 1; i < m_assets.size(); ++i) {
        // Equal neighbours also fail, so a duplicate path makes the table unsorted.
        if (!(std::string_view(m_assets[i - 1].path) < std::string_view(m_assets[i].path))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> resolve_request_path(std::string_view raw_path) {
    // Query and fragment are cut before decoding, so an escaped "%3F" stays part of the path.
    const std::size_t cut = raw_path.find_first_of("?#");
    if (cut != std::string_view::npos) {
        raw_path = raw_path.substr(0, cut);
    }
    // The segment checks below run on decoded text: "/%2E%2E/x" decodes to "/../x" and is refused,
    // and a decoded "%2F" acts as a separator.
    auto decoded = percent_decode(raw_path);
    if (!decoded || decoded->empty() || decoded->front() != '/') {
        return std::nullopt;
    }
    // "/" is answered before the segment walk, which would otherwise see its empty segment and
    // refuse it.
    if (*decoded == "/") {
        return std::string("/index.html");
    }
    if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
        return std::nullopt;
    }
    std::size_t start = 1;
    // Walks the segments between slashes. For "/a/" the first pass finds "a" and sets start to 3;
    // since 3 <= 3 there is a second pass, which finds the empty segment and refuses the path. A
    // trailing slash and "//" are both refused this way.
    while (start <= decoded->size()) {
        std::size_t end = decoded->find('/', start);
        if (end == std::string::npos) {
            end = decoded->size();
        }
        const std::string_view segment(decoded->data() + start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
        start = end + 1;
    }
    return decoded;
}

void release_asset_pages(const AssetTable& table) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const EmbeddedAsset& asset : table.assets()) {
        const auto begin = reinterpret_cast<std::uintptr_t>(asset.data);
        // Whole pages inside the file's bytes only: the pages at either end may hold others.
        const std::uintptr_t first = (begin + page - 1) / page * page;
        const std::uintptr_t last = (begin + asset.size) / page * page;
        // With pages of 4096, begin 5000 and size 10000: first = 9095 / 4096 * 4096 = 8192 and
        // last = 15000 / 4096 * 4096 = 12288, so only the one page from 8192 is released. A file
        // smaller than a page usually releases nothing.
        if (last > first) {
            // Read-only bytes of the executable: the next read fetches them again.
            (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
        }
    }
}

void release_program_pages() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) -> int {
            // The first object is the program itself; its name is empty.
            const auto page = static_cast<ElfW(Addr)>(sysconf(_SC_PAGESIZE));
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                // Only what was never written: a writable segment holds relocated and changed
                // data that the file does not have.
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) {
                    continue;
                }
                // dlpi_addr is the load offset of the object, so adding p_vaddr gives the
                // segment's address in memory.
                const ElfW(Addr) begin = info->dlpi_addr + segment.p_vaddr;
                const ElfW(Addr) first = (begin + page - 1) / page * page;
                const ElfW(Addr) last = (begin + segment.p_memsz) / page * page;
                if (last > first) {
                    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
                }
            }
            // A non-zero return stops dl_iterate_phdr after this call, so only the first object,
            // the program itself, is visited and its shared libraries are left alone.
            return 1;
        },
        nullptr);
}

tamri::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    // The output is sized from the recorded size. A stream that decodes to more bytes cannot fit
    // the buffer and fails, and one that decodes to fewer fails the size comparison.
    std::string out(asset.original_size, '\0');
    std::size_t decoded_size = asset.original_size;
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(asset.size, reinterpret_cast<const std::uint8_t*>(asset.data), &decoded_size,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.original_size) {
        return tamri::fail(tamri::app_error("VIEWHOST_ASSET_DECODE_FAILED",
                                            "Failed to decode an embedded page file",
                                            tamri::json{{"path", asset.path}}));
    }
    return out;
}

const char* mime_type_for_path(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, const char*>, 14> k_types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension and
    // gets application/octet-stream.
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    // The extension keeps its dot and is lowercased, so "/a/B.JS" matches ".js". It is then
    // compared in full, so ".woff2" never matches ".woff".
    std::string extension(name.substr(dot));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const auto& [ext, type] : k_types) {
        if (ext == extension) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace viewhost
