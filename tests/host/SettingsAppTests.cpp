// The real velmora executable choosing its relay and web origin: from its environment, the
// user's settings file or its built-in values, refusals said on standard error, and its control
// bridge trusting exactly the origin it chose. The bridge's port is fixed, so this suite holds
// the lock of every suite that uses it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worker/TestChild.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Taken from macros and not written out here, so the expectations below change along with the
// values the macros hold.
constexpr const char* builtInRelay = VELMORA_BUILT_IN_RELAY;
constexpr const char* builtInOrigin = VELMORA_BUILT_IN_ORIGIN;

/// A home of its own for one run of the app: settings, runtime folder (its single-instance
/// socket) and no session bus of the person running the tests.
class AppHome {
public:
    // mkdtemp writes the final name into the array it is given, so the pattern has to be a
    // writable array and not a string literal. The runtime folder gets mode 0700 because the XDG
    // rules require it to be open to its owner alone.
    AppHome() {
        char pattern[] = "/tmp/velmora-settings-app-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ / "config" / "velmora");
        fs::create_directories(root_ / "runtime");
        chmod((root_ / "runtime").c_str(), 0700);
    }
    ~AppHome() {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Must match the XDG_CONFIG_HOME given in environment(). The constructor makes the folder but
    // not the file, so a case that writes nothing runs without user settings.
    std::string userFile() const {
        return (root_ / "config" / "velmora" / "velmora.conf").string();
    }

    std::vector<std::string> environment(const std::optional<std::string>& relay,
                                         const std::optional<std::string>& origin) const {
        // Nothing creates “no-bus”, so the bus address leads nowhere. Order matters in this list:
        // the Velmora variables come first as bare names, so that a value from the person running
        // the tests does not leak in, and a case's own value is appended after them and takes
        // over.
        std::vector<std::string> variables = {
            "QT_QPA_PLATFORM=offscreen",
            "HOME=" + root_.string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
            "VELMORA_RELAY_URL",
            "VELMORA_WEB_ORIGIN",
        };
        if (relay) variables.push_back("VELMORA_RELAY_URL=" + *relay);
        if (origin) variables.push_back("VELMORA_WEB_ORIGIN=" + *origin);
        return variables;
    }

private:
    fs::path root_;
};

/// The HTTP status code the bridge answers GET /status with, sent by curl with `origin` (none:
/// no Origin header, as a local tool sends it); 0 when nothing answers.
int bridgeStatusCode(const std::optional<std::string>& origin) {
    // The body is thrown away and curl writes only the status code, so the output is a short
    // number such as “403”. The Host header is set by hand because the URL addresses the bridge by
    // its IP address. The 5 seconds given to curl are less than the 10 seconds allowed for
    // reading, so curl gives up first.
    std::vector<std::string> command = {
        "/usr/bin/curl", "-s",         "-o", "/dev/null", "-w",
        "%{http_code}",  "--max-time", "5",  "-H",        "Host: localhost:43117"};
    if (origin) {
        command.push_back("-H");
        command.push_back("Origin: " + *origin);
    }
    command.push_back("http://127.0.0.1:43117/status");
    TestChild curl(command);
    if (!curl.started() || !curl.readToEnd(10s)) return 0;
    const std::string& output = curl.output();
    // With no HTTP answer curl writes “000”, which atoi turns into the same 0 as an empty output.
    return output.empty() ? 0 : std::atoi(output.c_str());
}

/// The "settings ..." line the app prints at start.
std::string settingsLine(const std::string& output) {
    const auto start = output.find("settings relay=");
    if (start == std::string::npos) return {};
    // The line feed is left out of the result. If the line has none yet, find gives npos and
    // substr cuts the huge length down to what is left of the output.
    return output.substr(start, output.find('\n', start) - start);
}

TEST(SettingsApp, TheAppUsesTheFirstValidSourceSaysWhatItRefusedAndItsBridgeTrustsThatOrigin) {
    // An empty optional means the source is absent. The expected texts may hold a placeholder for
    // the path of the user's file, which is not known until the home for that case exists.
    struct Case {
        const char* name;
        std::optional<std::string> environmentRelay;
        std::optional<std::string> environmentOrigin;
        std::optional<std::string> userFile;
        std::string relay;
        std::string relaySource;  // "user" for the user's file
        std::string origin;
        std::string originSource;
        std::vector<std::string> refusals;
    };
    const std::vector<Case> cases = {
        {"nothing set: the built-in values",
         {},
         {},
         {},
         builtInRelay,
         "built in",
         builtInOrigin,
         "built in",
         {}},
        {"the user's file",
         {},
         {},
         "relay-url = ws://127.0.0.1:48001\nweb-origin = http://127.0.0.1:48001\n",
         "ws://127.0.0.1:48001",
         "user",
         "http://127.0.0.1:48001",
         "user",
         {}},
        {"the environment over the user's file",
         "ws://192.168.77.5:8787",
         "http://192.168.77.5:8787",
         "relay-url = ws://127.0.0.1:48001\nweb-origin = http://127.0.0.1:48001\n",
         "ws://192.168.77.5:8787",
         "the environment (VELMORA_RELAY_URL)",
         "http://192.168.77.5:8787",
         "the environment (VELMORA_WEB_ORIGIN)",
         {}},
        {"bad values fall to the next source down, each said once",
         "ws://relay.example.org",
         {},
         "relay-url = wss://mine.example.org\nweb-origin = https://example.org/join\n",
         "wss://mine.example.org",
         "user",
         builtInOrigin,
         "built in",
         {"velmora: VELMORA_RELAY_URL in the environment: “ws://relay.example.org” is not used "
          "as the relay (plain ws:// is only for this computer and private networks; use "
          "wss://); Velmora uses wss://mine.example.org (from {user}).",
          "velmora: {user}, line 2: “https://example.org/join” is not used as the web origin (a "
          "web origin is only a scheme, a host and a port, with no path); Velmora uses " +
              std::string(builtInOrigin) + " (built in)."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHome home;
        // The temporary stream closes at the end of this statement, so the settings are on disk
        // before the app starts.
        if (c.userFile) std::ofstream(home.userFile()) << *c.userFile;
        // A source that is exactly “user” becomes the path itself; inside a refusal each “{user}”,
        // 6 characters long, is replaced until none is left.
        const auto named = [&](std::string text) {
            if (text == "user") return home.userFile();
            for (auto at = text.find("{user}"); at != std::string::npos; at = text.find("{user}"))
                text.replace(at, 6, home.userFile());
            return text;
        };
        // The port must be silent beforehand, or the answers checked further down could come from
        // another process.
        ASSERT_EQ(bridgeStatusCode(std::nullopt), 0) << "something already answers on 43117";

        TestChild app({VELMORA_EXECUTABLE},
                      {.environment = home.environment(c.environmentRelay, c.environmentOrigin)});
        ASSERT_TRUE(app.started());
        ASSERT_TRUE(app.readUntil("settings relay=", 20s)) << app.output();
        ASSERT_TRUE(app.readUntil("\n", 5s));
        EXPECT_EQ(settingsLine(app.output()),
                  "settings relay=" + c.relay + " relaySource=\"" + named(c.relaySource) +
                      "\" webOrigin=" + c.origin + " webOriginSource=\"" + named(c.originSource) +
                      "\"");
        for (const auto& refusal : c.refusals) {
            EXPECT_NE(app.output().find(named(refusal) + "\n"), std::string::npos)
                << named(refusal) << "\nin:\n"
                << app.output();
        }
        if (c.refusals.empty()) {
            EXPECT_EQ(app.output().find("velmora: "), std::string::npos) << app.output();
        }

        // The bridge answers once the app has finished launching.
        int plain = 0;
        // Up to 100 tries with 100 ms between them give the app about ten seconds to open the
        // port, plus the time curl takes.
        for (int attempt = 0; attempt < 100 && plain == 0; ++attempt) {
            plain = bridgeStatusCode(std::nullopt);
            if (plain == 0) std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(plain, 200);
        EXPECT_EQ(bridgeStatusCode(c.origin), 200);
        // Choosing another origin replaces the built-in one instead of adding to it. The condition
        // is needed because in the remaining cases the built-in origin is the chosen one and has
        // just been answered with 200.
        if (c.origin != builtInOrigin) {
            EXPECT_EQ(bridgeStatusCode(builtInOrigin), 403);
        }
        EXPECT_EQ(bridgeStatusCode("https://evil.example.org"), 403);

        // The app has to be gone before the next case, which begins by checking that the port is
        // silent.
        app.signal(SIGTERM);
        ASSERT_TRUE(app.readToEnd(15s)) << app.output();
        EXPECT_TRUE(app.exitedWith(0));
    }
}

TEST(SettingsApp, VersionIsPrintedWithoutADisplayAndWithoutStartingTheApp) {
    AppHome home;
    std::vector<std::string> environment = home.environment(std::nullopt, std::nullopt);
    // Added last, as bare names, to undo the offscreen platform set by environment() and leave the
    // app without a display of either kind. Printing the version must not need one.
    environment.push_back("QT_QPA_PLATFORM");
    environment.push_back("DISPLAY");
    environment.push_back("WAYLAND_DISPLAY");
    TestChild app({VELMORA_EXECUTABLE, "--version"}, {.environment = environment});
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.readToEnd(10s));
    EXPECT_TRUE(app.exitedWith(0));
    EXPECT_EQ(app.output(),
              std::string("velmora ") + VELMORA_VERSION + " (" + VELMORA_BUILD + ")\n");
}

}  // namespace
}  // namespace velmora::testing
