#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velmora
