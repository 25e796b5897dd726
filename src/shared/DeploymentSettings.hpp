#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Where this computer's sound goes (the relay) and where listeners open the invite link (the
/// web origin, also the one origin the control bridge trusts). Each comes from the first source
/// that gives a valid value: the environment for one run, the user's settings file, the
/// system's settings file, then the values built into the executable. A value that is not valid
/// is refused with one sentence naming where it was, and the next source down is used.
namespace velmora {

/// The environment variables read for one run; the host also hands its relay to its worker
/// through the first one, so both use the same relay whatever the files say by then.
inline constexpr const char* relayURLEnvironmentVariable = "VELMORA_RELAY_URL";
inline constexpr const char* webOriginEnvironmentVariable = "VELMORA_WEB_ORIGIN";

/// The keys of a settings file ("relay-url = wss://relay.example.org").
inline constexpr std::string_view relayURLKey = "relay-url";
inline constexpr std::string_view webOriginKey = "web-origin";

/// One settings file as read from disk.
struct SettingsFile {
    std::string path;
    /// The file's text; none when it does not exist or could not be read.
    std::optional<std::string> text;
    /// Why an existing file could not be read ("Permission denied"); empty otherwise.
    std::string readError;
};

/// Everything the settings are chosen from, highest priority first.
struct SettingsSources {
    std::optional<std::string> environmentRelayURL;
    std::optional<std::string> environmentWebOrigin;
    /// The user's file, then the system's.
    std::vector<SettingsFile> files;
    std::string builtInRelayURL;
    std::string builtInWebOrigin;
};

/// One chosen value and where it came from ("the environment (VELMORA_RELAY_URL)", a file's
/// path, or "built in").
struct ChosenSetting {
    std::string value;
    std::string source;
};

struct DeploymentSettings {
    ChosenSetting relayURL;
    ChosenSetting webOrigin;
    /// One sentence for each value or line that was refused, in the order of the sources.
    std::vector<std::string> refusals;
};

/// A relay URL in the form the app uses it (scheme and host in lower case), or why it is not
/// one: a ws:// or wss:// URL with a host, no user name, query or fragment; plain ws:// only
/// for loopback and private-network hosts.
struct CheckedValue {
    std::optional<std::string> value;
    std::string problem;
};
CheckedValue checkRelayURL(std::string_view text);
/// A web origin as browsers send it (lower case, no default port, no trailing slash), or why
/// it is not one: http:// or https:// with a host and no path; plain http:// only for loopback
/// and private-network hosts.
CheckedValue checkWebOrigin(std::string_view text);

/// Whether `host` (a name, an IPv4 address or a bracketless IPv6 address) is this machine or
/// on a private network, where plain ws:// and http:// are accepted.
bool isLocalOrPrivateHost(std::string_view host);

/// Chooses both values. Pure; any thread.
DeploymentSettings resolveDeploymentSettings(const SettingsSources& sources);

/// Reads one settings file; a missing file is no error.
SettingsFile readSettingsFile(const std::string& path);

/// This process's sources: its environment, `$XDG_CONFIG_HOME/velmora/velmora.conf` (or
/// `~/.config/...`), `/etc/velmora/velmora.conf` and the built-in values.
SettingsSources processSettingsSources();

/// The settings the process uses. Until `useDeploymentSettings` is called these are the
/// built-in values; read-only afterwards, so callable from any thread.
const DeploymentSettings& deploymentSettings();

/// Sets the process's settings. Called once by the process entry, before any other thread
/// starts and before anything reads them.
void useDeploymentSettings(DeploymentSettings settings);

}  // namespace velmora
