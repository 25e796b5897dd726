// GET on the relay's port: health for operators and the web pages, with no way out of the
// web root.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>

#include "relayserver/RelayServerHarness.hpp"
#include "relayserver/WebRoot.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

// Makes one blocking request on a connection of its own. The Beast and Asio calls used here throw
// on failure, so a refused connection or broken answer ends the test instead of returning an empty
// response.
http::response<http::string_body> get(std::uint16_t port, const std::string& target,
                                      http::verb verb = http::verb::get) {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Beast writes HTTP/1.1 as 11. The target goes out exactly as given: "..", percent escapes and
    // backslashes reach the relay without the tidying a browser or URL library would do first.
    http::request<http::empty_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
}

// Gives each test a fresh tree and its own relay. The web root is base/web, and secret.txt lies
// one level above it, so a single ".." that got through would reach a real file.
class RelayServerWeb : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at once apart. Tests within one process
        // share the path, so leftovers are removed before the tree is built.
        base = fs::temp_directory_path() / ("velmora-relay-web-" + std::to_string(::getpid()));
        fs::remove_all(base);
        writeTextFile(base / "web" / "index.html", "<p>index</p>");
        writeTextFile(base / "web" / "join.html", "<p>join</p>");
        writeTextFile(base / "web" / "app" / "listen.js", "listen();");
        writeTextFile(base / "secret.txt", "secret");
        // The link has an ordinary name inside the root but points outside it, so checking the
        // request's text alone can't catch it.
        fs::create_symlink(base / "secret.txt", base / "web" / "escape.txt");
        auto options = testRelayOptions();
        options.webRoot = (base / "web").string();
        // The relay reads its pages when it starts, so the tree must be complete before this line.
        // Files written later need a reload().
        relay = std::make_unique<InProcessRelay>(options);
    }
    void TearDown() override {
        // The relay goes first, so it is no longer running when its web root is deleted.
        relay.reset();
        fs::remove_all(base);
    }

    fs::path base;
    std::unique_ptr<InProcessRelay> relay;
};

TEST_F(RelayServerWeb, ServesPagesAndHealthAndNothingOutsideTheRoot) {
    // For refused targets `body` and `type` stay empty and are not compared.
    struct Case {
        std::string target;
        http::status status;
        std::string body;
        std::string type;
    };
    // Escapes count as the characters they stand for: %6C is "l", so "/app/%6Cisten.js" is
    // listen.js, while "/app/..%2f..%2fsecret.txt" becomes "/app/../../secret.txt". "/app/" is not
    // found because that directory has no index.html.
    const Case cases[] = {
        {"/", http::status::ok, "<p>index</p>", "text/html; charset=utf-8"},
        {"/join?code=ABC123", http::status::ok, "<p>join</p>", "text/html; charset=utf-8"},
        {"/app/listen.js", http::status::ok, "listen();", "text/javascript; charset=utf-8"},
        {"/app/%6Cisten.js", http::status::ok, "listen();", "text/javascript; charset=utf-8"},
        {"/../secret.txt", http::status::not_found, "", ""},
        {"/app/../../secret.txt", http::status::not_found, "", ""},
        {"/%2e%2e/secret.txt", http::status::not_found, "", ""},
        {"/app/..%2f..%2fsecret.txt", http::status::not_found, "", ""},
        {"/escape.txt", http::status::not_found, "", ""},
        {"/app\\..\\..\\secret.txt", http::status::not_found, "", ""},
        {"/nothing-here", http::status::not_found, "", ""},
        {"/app/", http::status::not_found, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = get(relay->port(), c.target);
        EXPECT_EQ(response.result(), c.status);
        if (c.status == http::status::ok) {
            EXPECT_EQ(response.body(), c.body);
            EXPECT_EQ(response[http::field::content_type], c.type);
        }
        // Checked for refusals too. Several refused targets contain the word "secret", so an error
        // page that repeated the target would also fail here.
        EXPECT_EQ(response.body().find("secret"), std::string::npos);
    }
    const auto health = get(relay->port(), "/healthz");
    EXPECT_EQ(health.result(), http::status::ok);
    EXPECT_EQ(health[http::field::content_type], "application/json");
    const auto json = nlohmann::json::parse(health.body());
    for (const char* key : {"rooms", "listeners", "framesIn", "framesOut", "framesDropped"}) {
        EXPECT_TRUE(json.contains(key)) << key;
    }
    // GET on this same target succeeds above, so the refusal comes from the method and not the
    // path.
    EXPECT_EQ(get(relay->port(), "/", http::verb::post).result(), http::status::method_not_allowed);
}

TEST_F(RelayServerWeb, PagesCarryTheirSecurityHeadersAndDotfilesAreNotServed) {
    writeTextFile(base / "web" / ".env", "secret=1");
    writeTextFile(base / "web" / ".git" / "config", "secret");
    writeTextFile(base / "web" / "app" / ".hidden.js", "secret");
    // The reload runs on the relay's own thread: a page added with the dotfiles shows it done.
    writeTextFile(base / "web" / "added.txt", "added");
    relay->reload();
    // Makes at most 100 tries, 20 ms apart. Before the reload is done, a 404 for a dotfile could
    // just mean that the old set of pages is still being served.
    for (int i = 0; i < 100 && get(relay->port(), "/added.txt").result() != http::status::ok; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // "/%2eenv" is "/.env" once decoded, so the dot has to be looked for after decoding.
    for (const char* target : {"/.env", "/.git/config", "/app/.hidden.js", "/%2eenv"}) {
        const auto response = get(relay->port(), target);
        EXPECT_EQ(response.result(), http::status::not_found) << target;
        EXPECT_EQ(response.body().find("secret"), std::string::npos) << target;
    }
    // One target for each kind of answer: a page, a page with a query, a 404 and the health JSON.
    // All must carry the same headers.
    for (const char* target : {"/", "/join?code=ABC123", "/nothing-here", "/healthz"}) {
        SCOPED_TRACE(target);
        const auto response = get(relay->port(), target);
        // A missing header reads as an empty string, so the searches for required directives fail
        // on it.
        const std::string policy(response["Content-Security-Policy"]);
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
        EXPECT_EQ(response["X-Frame-Options"], "DENY");
        // Plain HTTP: a browser would ignore it, and it must not pin a relay to HTTPS here.
        EXPECT_EQ(response.count("Strict-Transport-Security"), 0u);
    }
}

TEST_F(RelayServerWeb, PagesAreReadAtStartAndAgainOnlyOnReload) {
    writeTextFile(base / "web" / "join.html", "<p>changed on disk</p>");
    // Asked before reload(), this must still give the text from SetUp although the file has
    // already changed.
    EXPECT_EQ(get(relay->port(), "/join").body(), "<p>join</p>");
    relay->reload();
    std::string body;
    // `body` keeps the last answer, so if the new page never shows up the check below prints what
    // was served instead.
    for (int i = 0; i < 100 && body != "<p>changed on disk</p>"; ++i) {
        body = get(relay->port(), "/join").body();
        if (body != "<p>changed on disk</p>")
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(body, "<p>changed on disk</p>");
}

TEST(RelayServerWebPlaceholder, WithoutPagesTheRootAndJoinAnswerWithAPlaceholder) {
    InProcessRelay relay;  // its web root does not exist
    for (const char* target : {"/", "/join?code=ABC123"}) {
        const auto response = get(relay.port(), target);
        EXPECT_EQ(response.result(), http::status::ok) << target;
        EXPECT_NE(response.body().find("Velmora relay"), std::string::npos) << target;
    }
    // The placeholder stands in for the two pages only; other paths are still not found.
    EXPECT_EQ(get(relay.port(), "/app.js").result(), http::status::not_found);
}

TEST(WebRootPaths, OnlyOrdinaryNamesUnderTheRootResolve) {
    struct Case {
        const char* target;
        // std::nullopt means the target is refused, which differs from a path whose file doesn't
        // exist.
        std::optional<std::string> path;
    };
    // The query and fragment are cut off, so the %2F in "?code=A%2FB" does no harm, while
    // "/%2e%2e%2fx" decodes to "/../x" and is refused. "//etc/passwd" matters because dropping one
    // slash leaves an absolute path, and std::filesystem lets an absolute right-hand side replace
    // the root it is joined to. Also refused are an encoded NUL, and escapes that are cut short or
    // not hexadecimal.
    const Case cases[] = {
        {"/", "index.html"},
        {"/join", "join.html"},
        {"/join?code=A%2FB", "join.html"},
        {"/a/b.css#x", "a/b.css"},
        {"/a/", "a/index.html"},
        {"/%41.txt", "A.txt"},
        {"", std::nullopt},
        {"relative", std::nullopt},
        {"/..", std::nullopt},
        {"/a/./b", std::nullopt},
        {"//etc/passwd", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/%zz", std::nullopt},
        {"/%4", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/%2e%2e%2fx", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webRelativePath(c.target), c.path) << c.target;
    }
}

}  // namespace
}  // namespace velmora::test
