#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/// Maps a GET's target to a file under the web root. Pure except for reading the file system;
/// callable from any thread (a connection serves files on its own strand).
namespace velmora {

/// The file-relative path a target names: the query is cut, "%XX" decoded, "/" is
/// "index.html", "/join" is "join.html", a folder's "/" its "index.html". None for any
/// target that could leave the root: "..", ".", an empty segment, a backslash, a NUL or a
/// bad escape, or anything not starting with "/".
std::optional<std::string> webRelativePath(std::string_view target);

/// The regular file under `root` the target names, after following symbolic links, only
/// when it lies inside the root's own real path.
std::optional<std::filesystem::path> resolveWebFile(const std::filesystem::path& root,
                                                    std::string_view target);

/// The Content-Type for a file name's extension ("application/octet-stream" when unknown).
std::string_view contentTypeFor(const std::filesystem::path& file);

/// The page served for "/" and "/join" while the web root has none.
std::string placeholderPage(std::string_view target);

/// Every page of the web root, read once (at start and on SIGHUP) so that a GET never waits on
/// the disk on an I/O thread. Dotfiles and anything whose real path leaves the root are left
/// out; so is what lies past the size limits. Immutable once loaded; any thread.
class WebPages {
public:
    struct File {
        std::string body;
        std::string_view contentType;
    };

    static constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;
    static constexpr std::size_t maxTotalBytes = 64 * 1024 * 1024;

    /// What the root holds now; `skipped` (when given) gets a line for each file left out for
    /// its size. A missing root gives no pages.
    static std::shared_ptr<const WebPages> load(const std::filesystem::path& root,
                                                std::vector<std::string>* skipped = nullptr);

    /// The file a GET's target names, or none.
    const File* find(std::string_view target) const;
    std::size_t fileCount() const { return files_.size(); }

private:
    std::unordered_map<std::string, File> files_;
};

}  // namespace velmora
