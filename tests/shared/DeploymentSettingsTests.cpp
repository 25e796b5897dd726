// Where the app's relay and web origin come from: the environment over the user's file over the
// system's file over the built-in values, each refused value said in one sentence that names
// where it was and what is used instead.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared/DeploymentSettings.hpp"

namespace velmora {
namespace {

constexpr const char* userFile = "/home/ana/.config/velmora/velmora.conf";
constexpr const char* systemFile = "/etc/velmora/velmora.conf";
constexpr const char* builtInRelay = "wss://relay.velmora.app";
constexpr const char* builtInOrigin = "https://velmora.app";

struct SourcesCase {
    const char* name;
    std::optional<std::string> environmentRelay;
    std::optional<std::string> environmentOrigin;
    std::optional<std::string> user;
    std::optional<std::string> system;
    std::string relay;
    std::string relaySource;
    std::string origin;
    std::string originSource;
    std::vector<std::string> refusals;
};

TEST(DeploymentSettings, EachValueComesFromTheFirstSourceThatGivesAValidOne) {
    const std::vector<SourcesCase> cases = {
        {"nothing set", {}, {}, {}, {}, builtInRelay, "built in", builtInOrigin, "built in", {}},
        {"the system's file",
         {},
         {},
         {},
         "relay-url = wss://relay.example.org\nweb-origin = https://example.org\n",
         "wss://relay.example.org",
         systemFile,
         "https://example.org",
         systemFile,
         {}},
        {"the user's file over the system's, key by key",
         {},
         {},
         "# mine\n\nrelay-url=wss://mine.example.org\n",
         "relay-url = wss://relay.example.org\nweb-origin = https://example.org\n",
         "wss://mine.example.org",
         userFile,
         "https://example.org",
         systemFile,
         {}},
        {"the environment over both files",
         "ws://192.168.1.20:8787",
         "http://192.168.1.20:8787",
         "relay-url = wss://mine.example.org\nweb-origin = https://mine.example.org\n",
         {},
         "ws://192.168.1.20:8787",
         "the environment (VELMORA_RELAY_URL)",
         "http://192.168.1.20:8787",
         "the environment (VELMORA_WEB_ORIGIN)",
         {}},
        {"an empty variable is none",
         "",
         "  ",
         "relay-url = wss://mine.example.org\n",
         {},
         "wss://mine.example.org",
         userFile,
         builtInOrigin,
         "built in",
         {}},
        {"within a file the last line wins",
         {},
         {},
         "relay-url = wss://first.example.org\nrelay-url = \"wss://second.example.org\"\n",
         {},
         "wss://second.example.org",
         userFile,
         builtInOrigin,
         "built in",
         {}},
        {"a bad environment value falls to the user's file",
         "https://relay.example.org",
         {},
         "relay-url = wss://mine.example.org\n",
         {},
         "wss://mine.example.org",
         userFile,
         builtInOrigin,
         "built in",
         {"VELMORA_RELAY_URL in the environment: “https://relay.example.org” is not used as the "
          "relay (a relay address is a ws:// or wss:// URL); Velmora uses wss://mine.example.org "
          "(from /home/ana/.config/velmora/velmora.conf)."}},
        {"bad lines in both files fall to the built-in values, each named by its line",
         {},
         {},
         "relay-url = ws://relay.example.org\n\nweb-origin = https://example.org/join\n",
         "# system\nweb-origin = http://example.org\n",
         builtInRelay,
         "built in",
         builtInOrigin,
         "built in",
         {"/home/ana/.config/velmora/velmora.conf, line 1: “ws://relay.example.org” is not used "
          "as the relay (plain ws:// is only for this computer and private networks; use "
          "wss://); Velmora uses wss://relay.velmora.app (built in).",
          "/home/ana/.config/velmora/velmora.conf, line 3: “https://example.org/join” is not used "
          "as the web origin (a web origin is only a scheme, a host and a port, with no path); "
          "Velmora uses https://velmora.app (built in).",
          "/etc/velmora/velmora.conf, line 2: “http://example.org” is not used as the web origin "
          "(plain http:// is only for this computer and private networks; use https://); "
          "Velmora uses https://velmora.app (built in)."}},
        {"unknown keys and lines without a value are refused, the rest is used",
         {},
         {},
         "relay = wss://typo.example.org\nrelay-url wss://nospace.example.org\n"
         "web-origin = https://example.org\n",
         {},
         builtInRelay,
         "built in",
         "https://example.org",
         userFile,
         {"/home/ana/.config/velmora/velmora.conf, line 1: “relay = wss://typo.example.org” is "
          "not a Velmora setting (the settings are relay-url = … and web-origin = …); the line "
          "is not used.",
          "/home/ana/.config/velmora/velmora.conf, line 2: “relay-url wss://nospace.example.org” "
          "is not a Velmora setting (the settings are relay-url = … and web-origin = …); the "
          "line is not used."}},
        {"a refusal never repeats a password, a control character or a whole long line",
         "wss://ana:hunter2@relay.example.org",
         {},
         "secret = wss://bo:pa55@relay.example.org\nweb-origin = https://" + std::string(200, 'a') +
             ".example.org/x\x1b[2J\n",
         {},
         builtInRelay,
         "built in",
         builtInOrigin,
         "built in",
         {"VELMORA_RELAY_URL in the environment: “wss://…@relay.example.org” is not used as the "
          "relay (a relay address has no user name, query or fragment); Velmora uses "
          "wss://relay.velmora.app (built in).",
          "/home/ana/.config/velmora/velmora.conf, line 1: “secret = wss://…@relay.example.org” is "
          "not a Velmora setting (the settings are relay-url = … and web-origin = …); the line is "
          "not used.",
          "/home/ana/.config/velmora/velmora.conf, line 2: “https://" + std::string(112, 'a') +
              "…” is not used as the web origin (a web origin is only a scheme, a host and a port, "
              "with no path); Velmora uses https://velmora.app (built in)."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSources sources;
        sources.environmentRelayURL = c.environmentRelay;
        sources.environmentWebOrigin = c.environmentOrigin;
        sources.files = {{userFile, c.user, {}}, {systemFile, c.system, {}}};
        sources.builtInRelayURL = builtInRelay;
        sources.builtInWebOrigin = builtInOrigin;
        const DeploymentSettings settings = resolveDeploymentSettings(sources);
        EXPECT_EQ(settings.relayURL.value, c.relay);
        EXPECT_EQ(settings.relayURL.source, c.relaySource);
        EXPECT_EQ(settings.webOrigin.value, c.origin);
        EXPECT_EQ(settings.webOrigin.source, c.originSource);
        EXPECT_EQ(settings.refusals, c.refusals);
    }
}

TEST(DeploymentSettings, ValuesAreCheckedAndWrittenTheWayTheyAreUsed) {
    struct Case {
        std::string text;
        std::optional<std::string> relay;   // none: refused as a relay
        std::optional<std::string> origin;  // none: refused as an origin
    };
    const std::vector<Case> cases = {
        {"wss://Relay.Example.org", "wss://relay.example.org", std::nullopt},
        {"wss://relay.example.org:8443/velmora", "wss://relay.example.org:8443/velmora",
         std::nullopt},
        {"ws://127.0.0.1:8787", "ws://127.0.0.1:8787", std::nullopt},
        {"ws://localhost:8787", "ws://localhost:8787", std::nullopt},
        {"ws://[::1]:8787", "ws://[::1]:8787", std::nullopt},
        {"ws://[fd12:3456::7]:8787", "ws://[fd12:3456::7]:8787", std::nullopt},
        {"ws://10.1.2.3", "ws://10.1.2.3", std::nullopt},
        {"ws://172.31.255.1", "ws://172.31.255.1", std::nullopt},
        {"ws://172.32.0.1", std::nullopt, std::nullopt},
        {"ws://192.168.0.9", "ws://192.168.0.9", std::nullopt},
        {"ws://studio.local:8787", "ws://studio.local:8787", std::nullopt},
        {"ws://8.8.8.8", std::nullopt, std::nullopt},
        {"ws://[2001:db8::1]", std::nullopt, std::nullopt},
        {"wss://user:secret@relay.example.org", std::nullopt, std::nullopt},
        {"wss://relay.example.org/?room=1", std::nullopt, std::nullopt},
        {"wss://relay.example.org:0", std::nullopt, std::nullopt},
        {"wss://relay.example.org:99999", std::nullopt, std::nullopt},
        {"wss://", std::nullopt, std::nullopt},
        {"wss://rel ay.example.org", std::nullopt, std::nullopt},
        {"relay.example.org", std::nullopt, std::nullopt},
        {"https://Example.org", std::nullopt, "https://example.org"},
        {"https://example.org/", std::nullopt, "https://example.org"},
        {"https://example.org:443", std::nullopt, "https://example.org"},
        {"https://example.org:8443", std::nullopt, "https://example.org:8443"},
        {"http://192.168.1.20:8787", std::nullopt, "http://192.168.1.20:8787"},
        {"http://127.0.0.1:80", std::nullopt, "http://127.0.0.1"},
        {"http://example.org", std::nullopt, std::nullopt},
        {"https://example.org/join", std::nullopt, std::nullopt},
        {"https://example.org#x", std::nullopt, std::nullopt},
        {"ftp://example.org", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CheckedValue relay = checkRelayURL(c.text);
        EXPECT_EQ(relay.value, c.relay);
        EXPECT_EQ(relay.problem.empty(), relay.value.has_value()) << relay.problem;
        const CheckedValue origin = checkWebOrigin(c.text);
        EXPECT_EQ(origin.value, c.origin);
        EXPECT_EQ(origin.problem.empty(), origin.value.has_value()) << origin.problem;
    }
}

TEST(DeploymentSettings, AFileThatCannotBeReadIsSaidAndSkipped) {
    char directoryTemplate[] = "/tmp/velmora-settings-XXXXXX";
    const std::string directory = mkdtemp(directoryTemplate);
    const std::string missing = directory + "/missing.conf";
    const std::string readable = directory + "/velmora.conf";
    std::ofstream(readable) << "relay-url = wss://file.example.org\n";

    EXPECT_FALSE(readSettingsFile(missing).text.has_value());
    EXPECT_TRUE(readSettingsFile(missing).readError.empty());
    ASSERT_EQ(readSettingsFile(readable).text, "relay-url = wss://file.example.org\n");

    // A folder where the file should be is no file (root would read a file whatever its mode).
    const std::string folder = directory + "/folder.conf";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    SettingsSources sources;
    sources.files = {readSettingsFile(folder), readSettingsFile(readable)};
    sources.builtInRelayURL = builtInRelay;
    sources.builtInWebOrigin = builtInOrigin;
    const DeploymentSettings settings = resolveDeploymentSettings(sources);
    EXPECT_EQ(settings.relayURL.value, "wss://file.example.org");
    ASSERT_EQ(settings.refusals.size(), 1u);
    EXPECT_EQ(settings.refusals[0].rfind(folder + " cannot be read (", 0), 0u)
        << settings.refusals[0];

    rmdir(folder.c_str());
    unlink(readable.c_str());
    rmdir(directory.c_str());
}

}  // namespace
}  // namespace velmora
