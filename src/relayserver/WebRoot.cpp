/*
 * Turns request targets into files under a web root, or into pages held in memory. A target is
 * first reduced to a plain relative name; that name is then either resolved on disk, with links
 * followed and checked against the root, or looked up among pages loaded earlier. Loading sends
 * each file it finds through the same resolution, so both ways apply the same name rules. A
 * fallback page and a table of content types complete the answers.
 */
#include "relayserver/WebRoot.hpp"

#include <array>
#include <fstream>
#include <utility>

namespace velmora {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so "%252e" becomes "%2e" and not a dot. A percent sign without two hex
// digits after it fails the whole text.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<std::string> webRelativePath(std::string_view target) {
    // The query is cut before decoding, so an encoded "%3F" stays part of the name.
    if (const auto query = target.find_first_of("?#"); query != std::string_view::npos) {
        target = target.substr(0, query);
    }
    // Decoding comes before the segment checks, so "/%2e%2e/x" is judged as "../x" and refused.
    auto decoded = percentDecoded(target);
    if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
    std::string path = decoded->substr(1);
    if (path.empty()) return std::string("index.html");
    if (path == "join") return std::string("join.html");
    if (path.back() == '/') path += "index.html";

    // Every segment must be an ordinary name: nothing that climbs, nothing the file system
    // would read specially.
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        // Empty segments are refused below, so "//etc/x" cannot leave "/etc/x", an absolute path
        // that would replace the root when joined to it.
        const std::string_view segment(path.data() + start, end - start);
        // A leading dot also keeps out what editors, version control and certificate tools
        // leave beside the pages (.git, .htpasswd, .well-known).
        if (segment.empty() || segment.front() == '.') return std::nullopt;
        for (char c : segment) {
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there and count as control characters.
            if (c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        }
        start = end + 1;
    }
    return path;
}

std::optional<std::filesystem::path> resolveWebFile(const std::filesystem::path& root,
                                                    std::string_view target) {
    namespace fs = std::filesystem;
    const auto relative = webRelativePath(target);
    if (!relative) return std::nullopt;
    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    if (error) return std::nullopt;
    // Canonical form resolves every link and fails for a missing file, so the comparison below
    // sees the real location.
    const fs::path file = fs::canonical(realRoot / *relative, error);
    if (error || !fs::is_regular_file(file, error)) return std::nullopt;
    // A symbolic link inside the root may point anywhere: only what really lies inside counts.
    const auto rootText = realRoot.native();
    const auto& fileText = file.native();
    // The separator check stops a sibling from matching by prefix: with root /srv/web, the file
    // /srv/web2/a shares the text but has '2' where '/' must be.
    if (fileText.size() <= rootText.size() || fileText.compare(0, rootText.size(), rootText) != 0 ||
        fileText[rootText.size()] != '/') {
        return std::nullopt;
    }
    return file;
}

std::string_view contentTypeFor(const std::filesystem::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webmanifest", "application/manifest+json"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
    }};
    const auto extension = file.extension().string();
    // The comparison is case-sensitive, so ".HTML" falls through to the generic binary type.
    for (const auto& [suffix, type] : types) {
        if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

// The target only selects the text and is never copied into the HTML, so nothing needs escaping.
std::string placeholderPage(std::string_view target) {
    const bool join = target.starts_with("/join");
    return std::string(
               "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<title>Velmora relay</title></head><body><h1>Velmora relay</h1><p>") +
           (join ? "The listening page is not installed on this relay yet. Open the invite in "
                   "the Velmora app to listen."
                 : "This relay carries Velmora rooms. Hosts connect to / and listeners to "
                   "/listen over WebSocket; /healthz reports the load.") +
           "</p></body></html>\n";
}

// Reads the tree once; later changes on disk do not show in the returned pages. A root that cannot
// be resolved gives an empty set, not a null pointer.
std::shared_ptr<const WebPages> WebPages::load(const std::filesystem::path& root,
                                               std::vector<std::string>* skipped) {
    namespace fs = std::filesystem;
    auto pages = std::make_shared<WebPages>();
    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    if (error) return pages;
    std::size_t total = 0;
    fs::recursive_directory_iterator it(realRoot, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const auto name = it->path().filename().native();
        if (name.starts_with('.')) {
            // Skipping a hidden directory's entry alone would still let the walk descend into it.
            if (it->is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        const auto relative = it->path().lexically_relative(realRoot).generic_string();
        // Names a target would have to escape are not served; the pages have none.
        if (relative.find_first_of("%?#\\") != std::string::npos) continue;
        // A directory yields no file here, but the walk still enters it.
        const auto file = resolveWebFile(realRoot, "/" + relative);
        if (!file) continue;
        const auto size = fs::file_size(*file, error);
        if (error) {
            error.clear();
            continue;
        }
        // The total counts only files actually kept, so a smaller file can still fit after a
        // larger one was skipped.
        if (size > maxFileBytes || total + size > maxTotalBytes) {
            if (skipped) skipped->push_back(relative + " (" + std::to_string(size) + " bytes)");
            continue;
        }
        std::ifstream in(*file, std::ios::binary);
        std::string body(size, '\0');
        // A file that became shorter since its size was taken fails this read and is left out,
        // without an entry in the skipped list.
        if (!in.read(body.data(), static_cast<std::streamsize>(size))) continue;
        total += size;
        // The key is the name as found in the tree, while the type comes from the resolved file,
        // so a link takes its target's type.
        pages->files_.emplace(relative, File{std::move(body), contentTypeFor(*file)});
    }
    return pages;
}

// Keys have the form webRelativePath returns, so "/" finds "index.html" and "/join" finds
// "join.html". The pointer refers into this object, so the caller must keep the pages alive while
// using it.
const WebPages::File* WebPages::find(std::string_view target) const {
    const auto relative = webRelativePath(target);
    if (!relative) return nullptr;
    const auto it = files_.find(*relative);
    return it == files_.end() ? nullptr : &it->second;
}

}  // namespace velmora
