/*
 * Picks the relay URL and the web origin for this process from the environment, up to two settings
 * files and built-in defaults, and words a sentence for each value or line it turns down.
 * processSettingsSources gathers the raw text, resolveDeploymentSettings turns it into candidates
 * in order of priority, and choose takes the first that passes checkRelayURL or checkWebOrigin.
 * Both checks go through parseURL and rebuild the value from the parsed parts, so what comes out
 * is normalised. The result lives in one static object, which useDeploymentSettings replaces and
 * deploymentSettings hands out by reference without a lock.
 */
#include "shared/DeploymentSettings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <utility>
#include <variant>

#include "shared/BuildConstants.hpp"

namespace velmora {
namespace {

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes above 0x7F can be in a plain char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a view into `text`, so the caller's string must outlive it. A trailing \r goes too, so
// files with CRLF line ends read the same; blank input gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// The parts of an absolute URL that the checks look at.
struct URLParts {
    std::string scheme;
    // Only its presence is kept, because both checks refuse a URL that has it.
    bool hasUserInfo = false;
    std::string host;  // lower case, IPv6 without brackets
    // Tells hostForURL to put the brackets back.
    bool ipv6 = false;
    std::optional<unsigned> port;
    // Empty, or begins with "/"; its case is kept as written.
    std::string path;
    bool hasQueryOrFragment = false;
};

/// Splits `text`, or says why it is not an absolute URL with a host.
std::variant<URLParts, std::string> parseURL(std::string_view text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0)
        return std::string("it is not a URL");
    URLParts parts;
    parts.scheme = lowerAscii(text.substr(0, schemeEnd));
    if (!std::all_of(parts.scheme.begin(), parts.scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return std::string("it is not a URL");
    }
    std::string_view rest = text.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.hasUserInfo = true;
        authority = authority.substr(at + 1);
    }

    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::string("its host is not valid");
        parts.host = lowerAscii(authority.substr(1, close - 1));
        parts.ipv6 = true;
        in6_addr address{};
        // inet_pton decides what counts as an IPv6 address; empty brackets fail here as well.
        if (inet_pton(AF_INET6, parts.host.c_str(), &address) != 1) {
            return std::string("its host is not valid");
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::string("its host is not valid");
            portText = after.substr(1);
            if (portText.empty()) return std::string("its port is not valid");
        }
    } else {
        const auto colon = authority.find(':');
        parts.host = lowerAscii(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::string("its port is not valid");
        }
        const bool hostCharacters = std::all_of(parts.host.begin(), parts.host.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        });
        if (!hostCharacters) return std::string("its host is not valid");
    }
    if (parts.host.empty()) return std::string("it names no host");
    if (!portText.empty()) {
        // At most five digits keeps stoul from overflowing and throwing; the range check after it
        // turns away values such as 70000. Leading zeros pass, so 00443 becomes 443.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                                [](char c) { return c >= '0' && c <= '9'; })) {
            return std::string("its port is not valid");
        }
        const unsigned port = static_cast<unsigned>(std::stoul(std::string(portText)));
        if (port == 0 || port > 65535) return std::string("its port is not valid");
        parts.port = port;
    }
    const auto queryStart = tail.find_first_of("?#");
    parts.path = std::string(tail.substr(0, queryStart));
    parts.hasQueryOrFragment = queryStart != std::string_view::npos;
    return parts;
}

std::string hostForURL(const URLParts& parts) {
    return parts.ipv6 ? "[" + parts.host + "]" : parts.host;
}

bool ipv4InRange(std::uint32_t address, std::uint32_t network, int prefix) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == (network & mask);
}

// "built in" is a marker as well as wording: it must match the source that
// resolveDeploymentSettings gives the defaults, or the sentence would say "from built in".
std::string describeSource(const std::string& source) {
    return source == "built in" ? "built in" : "from " + source;
}

/// `text` as a refusal may quote it: a user name and password in it left out, control
/// characters made visible, and no longer than a line.
std::string quotable(std::string_view text) {
    std::string shown(text);
    if (const auto scheme = shown.find("://"); scheme != std::string::npos) {
        // The search for @ runs backwards from the end of the authority, so an @ in the path or
        // query is not taken for the end of a user name.
        const auto authorityEnd = shown.find_first_of("/?#", scheme + 3);
        const auto at =
            shown.rfind('@', authorityEnd == std::string::npos ? shown.size() - 1 : authorityEnd);
        if (at != std::string::npos && at > scheme) shown.replace(scheme + 3, at - scheme - 3, "…");
    }
    // Bytes of 0x80 and above are left alone, so UTF-8 text is not broken up by this step.
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    constexpr std::size_t longest = 120;
    if (shown.size() > longest) shown = shown.substr(0, longest) + "…";
    return shown;
}

/// One value found in a source, valid or not, for one setting.
struct Candidate {
    /// "VELMORA_RELAY_URL in the environment" or "<path>, line 3".
    std::string where;
    /// The source named in `ChosenSetting::source`.
    std::string source;
    std::string text;
    /// Where its line stands among all the sources' lines, for the order of refusals.
    std::size_t position;
};

/// Picks the first valid candidate; every invalid one becomes a refusal sentence naming what
/// is used instead.
ChosenSetting choose(const std::vector<Candidate>& candidates, const ChosenSetting& builtIn,
                     const std::function<CheckedValue(std::string_view)>& check,
                     std::string_view what,
                     std::vector<std::pair<std::size_t, std::string>>& refusals) {
    std::optional<ChosenSetting> chosen;
    std::vector<std::pair<std::size_t, std::string>> refused;  // position, partial sentence
    // Each candidate is checked even after one is chosen, so a bad value in a lower source is
    // still reported.
    for (const Candidate& candidate : candidates) {
        const CheckedValue checked = check(candidate.text);
        if (!checked.value) {
            refused.emplace_back(candidate.position,
                                 candidate.where + ": “" + quotable(candidate.text) +
                                     "” is not used as the " + std::string(what) + " (" +
                                     checked.problem + ")");
        } else if (!chosen) {
            chosen = ChosenSetting{*checked.value, candidate.source};
        }
    }
    // The default is used without being checked. The sentences can be finished only now, since
    // they name the value that won, which may come from a later candidate than the refused one.
    const ChosenSetting result = chosen.value_or(builtIn);
    for (auto& [index, sentence] : refused) {
        refusals.emplace_back(index, sentence + "; Velmora uses " + result.value + " (" +
                                         describeSource(result.source) + ").");
    }
    return result;
}

}  // namespace

bool isLocalOrPrivateHost(std::string_view hostText) {
    std::string host = lowerAscii(hostText);
    // A fully qualified name may end in a dot; "localhost." has to match like "localhost".
    if (endsWith(host, ".")) host.pop_back();
    if (host == "localhost" || endsWith(host, ".localhost") || endsWith(host, ".local") ||
        endsWith(host, ".lan") || endsWith(host, ".home.arpa") || endsWith(host, ".internal")) {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        // The table below is written in host byte order, while inet_pton gives network order.
        const std::uint32_t address = ntohl(v4.s_addr);
        static constexpr std::array<std::pair<std::uint32_t, int>, 6> ranges{{
            {0x7F000000u, 8},   // 127.0.0.0/8 loopback
            {0x0A000000u, 8},   // 10.0.0.0/8
            {0xAC100000u, 12},  // 172.16.0.0/12
            {0xC0A80000u, 16},  // 192.168.0.0/16
            {0xA9FE0000u, 16},  // 169.254.0.0/16 link-local
            {0x64400000u, 10},  // 100.64.0.0/10 carrier-grade NAT and overlay networks
        }};
        return std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) {
            return ipv4InRange(address, range.first, range.second);
        });
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        const unsigned char* b = v6.s6_addr;
        static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
        if (std::equal(loopback.begin(), loopback.end(), b)) return true;
        if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7 unique local
        // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does
        // not.
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
        return false;
    }
    return false;
}

CheckedValue checkRelayURL(std::string_view rawText) {
    const std::string_view text = trim(rawText);
    auto parsed = parseURL(text);
    if (auto* problem = std::get_if<std::string>(&parsed)) {
        return {std::nullopt, "a relay address is a ws:// or wss:// URL; " + *problem};
    }
    const URLParts& parts = std::get<URLParts>(parsed);
    if (parts.scheme != "ws" && parts.scheme != "wss") {
        return {std::nullopt, "a relay address is a ws:// or wss:// URL"};
    }
    if (parts.hasUserInfo || parts.hasQueryOrFragment) {
        return {std::nullopt, "a relay address has no user name, query or fragment"};
    }
    // parts.host carries no brackets, the form isLocalOrPrivateHost needs to recognise an IPv6
    // address.
    if (parts.scheme == "ws" && !isLocalOrPrivateHost(parts.host)) {
        return {std::nullopt,
                "plain ws:// is only for this computer and private networks; use wss://"};
    }
    std::string value = parts.scheme + "://" + hostForURL(parts);
    if (parts.port) value += ":" + std::to_string(*parts.port);
    value += parts.path;
    return {value, {}};
}

CheckedValue checkWebOrigin(std::string_view rawText) {
    const std::string_view text = trim(rawText);
    auto parsed = parseURL(text);
    if (auto* problem = std::get_if<std::string>(&parsed)) {
        return {std::nullopt, "a web origin is an http:// or https:// address; " + *problem};
    }
    const URLParts& parts = std::get<URLParts>(parsed);
    if (parts.scheme != "http" && parts.scheme != "https") {
        return {std::nullopt, "a web origin is an http:// or https:// address"};
    }
    // A lone "/" is accepted and then dropped, since the path is not added to the value below.
    if (parts.hasUserInfo || parts.hasQueryOrFragment ||
        (!parts.path.empty() && parts.path != "/")) {
        return {std::nullopt, "a web origin is only a scheme, a host and a port, with no path"};
    }
    if (parts.scheme == "http" && !isLocalOrPrivateHost(parts.host)) {
        return {std::nullopt,
                "plain http:// is only for this computer and private networks; use https://"};
    }
    // Browsers leave the default port out of the Origin they send.
    const unsigned defaultPort = parts.scheme == "https" ? 443 : 80;
    std::string value = parts.scheme + "://" + hostForURL(parts);
    if (parts.port && *parts.port != defaultPort) value += ":" + std::to_string(*parts.port);
    return {value, {}};
}

// Builds one candidate list per setting, highest priority first, and lets choose decide.
// `position` goes up by one for each candidate or refused line, so the numbers are unique and
// follow reading order across both settings.
DeploymentSettings resolveDeploymentSettings(const SettingsSources& sources) {
    std::vector<Candidate> relays;
    std::vector<Candidate> origins;
    // Refusals are reported in the order their lines appear, sources highest first.
    std::vector<std::pair<std::size_t, std::string>> refusals;
    std::size_t position = 0;

    const auto fromEnvironment = [&](const std::optional<std::string>& value, const char* name,
                                     std::vector<Candidate>& into) {
        // An empty variable is the same as none, as shells make it easy to set one empty.
        if (!value || trim(*value).empty()) return;
        into.push_back({std::string(name) + " in the environment",
                        "the environment (" + std::string(name) + ")", std::string(trim(*value)),
                        position++});
    };
    // These go in before the files' candidates, which is what gives the environment priority.
    fromEnvironment(sources.environmentRelayURL, relayURLEnvironmentVariable, relays);
    fromEnvironment(sources.environmentWebOrigin, webOriginEnvironmentVariable, origins);

    for (const SettingsFile& file : sources.files) {
        if (!file.text) {
            // A file that is simply missing has no readError and is passed over without a
            // sentence.
            if (!file.readError.empty()) {
                refusals.emplace_back(position++, file.path + " cannot be read (" + file.readError +
                                                      "); its settings are not used.");
            }
            continue;
        }
        // Within a file the last line for a key wins, as in most configuration files; the
        // candidates of one file are therefore taken last line first.
        std::vector<Candidate> fileRelays;
        std::vector<Candidate> fileOrigins;
        std::istringstream lines(*file.text);
        std::string line;
        for (int number = 1; std::getline(lines, line); ++number) {
            const std::string_view content = trim(line);
            // Only a whole line can be a comment; a # after a value stays part of that value.
            if (content.empty() || content.front() == '#') continue;
            const std::string where = file.path + ", line " + std::to_string(number);
            // The first = splits the line, so later ones belong to the value. A line without one
            // gets an empty key, which is refused below before `equals + 1` could wrap round to 0.
            const auto equals = content.find('=');
            const std::string key = equals == std::string_view::npos
                                        ? ""
                                        : std::string(trim(content.substr(0, equals)));
            if (key != relayURLKey && key != webOriginKey) {
                refusals.emplace_back(
                    position++, where + ": “" + quotable(content) +
                                    "” is not a Velmora setting (the settings are " +
                                    std::string(relayURLKey) + " = … and " +
                                    std::string(webOriginKey) + " = …); the line is not used.");
                continue;
            }
            // An empty value still becomes a candidate and is refused with a sentence, unlike an
            // empty environment variable.
            std::string_view value = trim(content.substr(equals + 1));
            // The size check keeps a single quote mark from counting as both the opening and the
            // closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            (key == relayURLKey ? fileRelays : fileOrigins)
                .push_back({where, file.path, std::string(value), position++});
        }
        relays.insert(relays.end(), fileRelays.rbegin(), fileRelays.rend());
        origins.insert(origins.end(), fileOrigins.rbegin(), fileOrigins.rend());
    }

    DeploymentSettings settings;
    settings.relayURL =
        choose(relays, {sources.builtInRelayURL, "built in"}, checkRelayURL, "relay", refusals);
    settings.webOrigin = choose(origins, {sources.builtInWebOrigin, "built in"}, checkWebOrigin,
                                "web origin", refusals);
    std::stable_sort(refusals.begin(), refusals.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, sentence] : refusals) settings.refusals.push_back(std::move(sentence));
    return settings;
}

SettingsFile readSettingsFile(const std::string& path) {
    SettingsFile file{path, std::nullopt, {}};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that part of the path is not a directory, so the file cannot exist there
        // either; both cases leave text and readError empty.
        if (errno != ENOENT && errno != ENOTDIR) file.readError = std::strerror(errno);
        return file;
    }
    struct stat status {};
    // Asking about the open descriptor rather than the path means the answer is about the very
    // file that will be read. Directories and devices stop here.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        file.readError = "it is not a file";
        ::close(fd);
        return file;
    }
    // A settings file is a few lines; anything far larger is not one.
    constexpr off_t largest = 64 * 1024;
    // The limit itself is allowed: 65536 bytes pass and 65537 do not.
    if (status.st_size > largest) {
        file.readError = "it is larger than 64 KiB";
        ::close(fd);
        return file;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it got any data, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is taken before close, which may change errno.
            file.readError = std::strerror(errno);
            ::close(fd);
            return file;
        }
        // read returns 0 at the end of the file. The running total is tested as well because the
        // size from fstat may be out of date by now.
        if (n == 0 || text.size() + static_cast<std::size_t>(n) > largest) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Set only on this path, so after any failure text stays none and the caller goes by
    // readError.
    file.text = std::move(text);
    return file;
}

SettingsSources processSettingsSources() {
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        // Copied at once, since a later change to the environment may invalidate the pointer from
        // getenv.
        return std::string(value);
    };
    SettingsSources sources;
    sources.environmentRelayURL = variable(relayURLEnvironmentVariable);
    sources.environmentWebOrigin = variable(webOriginEnvironmentVariable);
    std::string userConfig;
    // A relative XDG_CONFIG_HOME is ignored and HOME is tried instead. With neither usable,
    // userConfig stays empty and only the system's file is read.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        userConfig = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
        userConfig = std::string(home) + "/.config";
    }
    if (!userConfig.empty())
        sources.files.push_back(readSettingsFile(userConfig + "/velmora/velmora.conf"));
    // Added after the user's file because the order in `files` is the order of priority.
    sources.files.push_back(readSettingsFile("/etc/velmora/velmora.conf"));
    sources.builtInRelayURL = build_constants::relayURL;
    sources.builtInWebOrigin = build_constants::webOrigin;
    return sources;
}

namespace {

// Created on first use, which the language makes safe between threads; later assignments to it
// have no such protection.
DeploymentSettings& processSettings() {
    static DeploymentSettings settings{
        {build_constants::relayURL, "built in"}, {build_constants::webOrigin, "built in"}, {}};
    return settings;
}

}  // namespace

const DeploymentSettings& deploymentSettings() { return processSettings(); }

// Assigns into the same object, so references already handed out by deploymentSettings stay valid
// and show the new values.
void useDeploymentSettings(DeploymentSettings settings) { processSettings() = std::move(settings); }

}  // namespace velmora
