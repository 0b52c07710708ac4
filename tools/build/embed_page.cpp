// Build step: compresses every file of a built page folder with Brotli and writes a C++ source
// holding them, the manifest text and the content security policy, so that the executable
// serves its page from memory.
//
//   embed-page --dist DIR --manifest FILE --constants FILE --out FILE [--function NAME]
//
// The source defines `const viewhost::GeneratedContext& NAME()` (generated_context by default).
// The policy is the manifest's "security"."csp" directives with three placeholders filled in:
// "$INLINE_STYLE_HASHES" (a 'sha256-...' source per <style> element of /index.html, so the
// policy follows any change of the start-up style), "$TAG_PICTURE_ORIGIN" and "$AVATAR_ORIGIN"
// (origins of the build constants; left out when a constant is empty).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "viewhost/embedded_assets.h"

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

[[noreturn]] void die(const std::string& message) {
    std::cerr << "embed-page: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        die("cannot read " + path.string());
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct PageFile {
    std::string path; // "/assets/x.js"
    fs::path source;
};

bool hidden_component(const fs::path& relative) {
    return std::any_of(relative.begin(), relative.end(),
                       [](const fs::path& part) { return part.string().starts_with("."); });
}

std::vector<PageFile> list_page_files(const fs::path& dist) {
    std::vector<PageFile> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dist, ec), end; it != end; it.increment(ec)) {
        if (ec) {
            die("cannot list " + dist.string() + ": " + ec.message());
        }
        if (!it->is_regular_file()) {
            continue;
        }
        const fs::path relative = fs::relative(it->path(), dist);
        if (hidden_component(relative)) {
            continue;
        }
        files.push_back(PageFile{"/" + relative.generic_string(), it->path()});
    }
    if (ec) {
        die("cannot list " + dist.string() + ": " + ec.message());
    }
    std::sort(files.begin(), files.end(),
              [](const PageFile& a, const PageFile& b) { return a.path < b.path; });
    return files;
}

std::string compress(const std::string& bytes, const std::string& mime_type) {
    BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
    if (mime_type.starts_with("font/")) {
        mode = BROTLI_MODE_FONT;
    } else if (mime_type.starts_with("text/") || mime_type == "image/svg+xml" ||
               mime_type == "application/json") {
        mode = BROTLI_MODE_TEXT;
    }
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) {
        size = bytes.size() + 1024;
    }
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        die("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

// The exact text of every <style> element, in document order.
std::vector<std::string> inline_styles(const std::string& html) {
    std::vector<std::string> styles;
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    std::size_t at = 0;
    while ((at = lower.find("<style", at)) != std::string::npos) {
        const char after = at + 6 < lower.size() ? lower[at + 6] : '\0';
        if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') {
            at += 6;
            continue;
        }
        const std::size_t open_end = lower.find('>', at);
        if (open_end == std::string::npos) {
            break;
        }
        const std::size_t close = lower.find("</style", open_end + 1);
        if (close == std::string::npos) {
            die("/index.html has an unclosed <style> element");
        }
        styles.push_back(html.substr(open_end + 1, close - open_end - 1));
        at = close;
    }
    return styles;
}

std::string sha256_source(const std::string& text) {
    g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_autofree gchar* encoded = g_base64_encode(digest, length);
    return std::string("'sha256-") + encoded + "'";
}

// "https://host:port" of an http(s) address; empty for an empty text. Anything that could
// break out of a policy source list is refused.
std::string origin_of(const std::string& url, const std::string& what) {
    if (url.empty()) {
        return {};
    }
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        die(what + " is not an absolute http(s) address: " + url);
    }
    std::string scheme = url.substr(0, scheme_end);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (scheme != "http" && scheme != "https") {
        die(what + " must use http or https: " + url);
    }
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t authority_end = url.find_first_of("/?#", authority_start);
    const std::string authority =
        url.substr(authority_start,
                   authority_end == std::string::npos ? std::string::npos : authority_end - authority_start);
    if (authority.empty() || authority.find_first_of(" \t\r\n;,'\"@\\") != std::string::npos) {
        die(what + " has no usable host: " + url);
    }
    return scheme + "://" + authority;
}

std::string build_policy(const ordered_json& manifest, const std::vector<std::string>& style_hashes,
                         const std::string& tag_origin, const std::string& avatar_origin) {
    const auto security = manifest.find("security");
    if (security == manifest.end() || !security->contains("csp") || !(*security)["csp"].is_object()) {
        die("the manifest has no security.csp directives");
    }
    std::string policy;
    for (const auto& [directive, sources] : (*security)["csp"].items()) {
        std::vector<std::string> expanded;
        const auto add = [&](const std::string& source) {
            if (!source.empty() && std::find(expanded.begin(), expanded.end(), source) == expanded.end()) {
                expanded.push_back(source);
            }
        };
        for (const auto& source : sources) {
            const std::string text = source.get<std::string>();
            if (text == "$INLINE_STYLE_HASHES") {
                for (const std::string& hash : style_hashes) {
                    add(hash);
                }
            } else if (text == "$TAG_PICTURE_ORIGIN") {
                add(tag_origin);
            } else if (text == "$AVATAR_ORIGIN") {
                add(avatar_origin);
            } else {
                add(text);
            }
        }
        if (expanded.empty()) {
            expanded.push_back("'none'");
        }
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive;
        for (const std::string& source : expanded) {
            policy += " " + source;
        }
    }
    return policy;
}

// A C++ string literal of arbitrary bytes, split over lines. Octal escapes always take three
// digits, so a following digit can never extend them.
std::string literal(const std::string& bytes) {
    std::string out = "\"";
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 100) {
            out += "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            column += 1;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
            column += 4;
        }
    }
    out += "\"";
    return out;
}

} // namespace

int main(int argc, char** argv) {
    fs::path dist;
    fs::path manifest_path;
    fs::path constants_path;
    fs::path out_path;
    std::string function = "generated_context";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--dist") {
            dist = argv[i + 1];
        } else if (name == "--manifest") {
            manifest_path = argv[i + 1];
        } else if (name == "--constants") {
            constants_path = argv[i + 1];
        } else if (name == "--out") {
            out_path = argv[i + 1];
        } else if (name == "--function") {
            function = argv[i + 1];
        } else {
            die("unknown option " + name);
        }
    }
    if (dist.empty() || manifest_path.empty() || out_path.empty()) {
        die("usage: embed-page --dist DIR --manifest FILE [--constants FILE] --out FILE");
    }

    const std::string manifest_text = read_file(manifest_path);
    ordered_json manifest = ordered_json::parse(manifest_text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        die("the manifest is not a JSON object");
    }
    std::string tag_origin;
    std::string avatar_origin;
    if (!constants_path.empty()) {
        const ordered_json constants = ordered_json::parse(read_file(constants_path), nullptr, false);
        if (constants.is_discarded() || !constants.is_object()) {
            die("the build constants are not a JSON object");
        }
        tag_origin = origin_of(constants.value("tagPictureHost", ""), "the tag-picture host");
        avatar_origin = origin_of(constants.value("avatarBaseUrl", ""), "the avatar service address");
    }

    const std::vector<PageFile> files = list_page_files(dist);
    const auto index =
        std::find_if(files.begin(), files.end(), [](const PageFile& f) { return f.path == "/index.html"; });
    if (index == files.end()) {
        die(dist.string() + " has no index.html");
    }
    std::vector<std::string> style_hashes;
    for (const std::string& style : inline_styles(read_file(index->source))) {
        style_hashes.push_back(sha256_source(style));
    }
    const std::string policy = build_policy(manifest, style_hashes, tag_origin, avatar_origin);

    std::string source;
    source += "// Generated by embed-page from " + dist.generic_string() + "; do not edit.\n";
    source += "#include \"viewhost/manifest.h\"\n\nnamespace {\n\n";
    source += "const char k_manifest[] = " + literal(manifest_text) + ";\n\n";
    source += "const char k_policy[] = " + literal(policy) + ";\n\n";
    source += "const char* const k_style_hashes[] = {\n";
    for (const std::string& hash : style_hashes) {
        source += "    " + literal(hash) + ",\n";
    }
    source += "    nullptr};\n\n";
    // Highest-quality Brotli is slow on large pictures: compress the files side by side.
    std::vector<std::future<std::pair<std::size_t, std::string>>> jobs;
    for (const PageFile& file : files) {
        jobs.push_back(std::async(std::launch::async, [&file] {
            const std::string bytes = read_file(file.source);
            return std::make_pair(bytes.size(), compress(bytes, viewhost::mime_type_for_path(file.path)));
        }));
        if (jobs.size() % 8 == 0) {
            jobs[jobs.size() - 8].wait();
        }
    }
    std::string table;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const char* mime_type = viewhost::mime_type_for_path(files[i].path);
        const auto [original_size, packed] = jobs[i].get();
        source += "const char k_file_" + std::to_string(i) + "[] = " + literal(packed) + ";\n\n";
        table += "    {" + literal(files[i].path) + ", " + literal(mime_type) + ", k_file_" +
                 std::to_string(i) + ", " + std::to_string(packed.size()) + ", " +
                 std::to_string(original_size) + "},\n";
    }
    source += "const viewhost::EmbeddedAsset k_assets[] = {\n" + table + "};\n\n} // namespace\n\n";
    source += "namespace viewhost {\n\nconst GeneratedContext& " + function + "();\n\n";
    source += "const GeneratedContext& " + function + "() {\n";
    source += "    static const GeneratedContext context{\n";
    source += "        std::string_view(k_manifest, sizeof k_manifest - 1),\n";
    source += "        std::string_view(k_policy, sizeof k_policy - 1),\n";
    source += "        std::span<const char* const>(k_style_hashes, " + std::to_string(style_hashes.size()) +
              "),\n";
    source += "        std::span<const EmbeddedAsset>(k_assets, " + std::to_string(files.size()) + ")};\n";
    source += "    return context;\n}\n\n} // namespace viewhost\n";

    std::error_code ec;
    fs::create_directories(out_path.parent_path(), ec);
    const fs::path temporary = out_path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out) {
            die("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, out_path, ec);
    if (ec) {
        die("cannot write " + out_path.string() + ": " + ec.message());
    }
    std::cout << "embed-page: " << files.size() << " files from " << dist.generic_string() << "\n";
    return 0;
}
