/*
 * Checks the bridge's text layer without a socket: raw bytes go through the request parser, and
 * responses are built and compared as strings. Parsing ends in one of three outcomes: Close drops
 * the connection without a reply, Answer is a finished reply such as a 403, and Route hands
 * method, path and optional origin on to be served. The tables compare whole outcomes, so a wrong
 * alternative fails as surely as a wrong field. The allowed origins and hosts are constants shared
 * by the parser and response tests, and no test depends on another having run.
 */
#include <gtest/gtest.h>

#include "host/bridge/BridgeRequest.hpp"
#include "host/bridge/BridgeResponse.hpp"

namespace {

using namespace velmora;
using Route = BridgeRequest::Route;
using Answer = BridgeRequest::Answer;
using Close = BridgeRequest::Close;

const std::set<std::string> origins{"https://web.example"};
const std::set<std::string> hosts = bridgeHostsForPort(bridgePort);

// Fixes the allowed origins and hosts, so a case varies only in its bytes.
BridgeRequest parse(std::string_view bytes) { return parseBridgeRequest(bytes, origins, hosts); }

// The refusal carries no origin, even when the request named one.
const Answer forbidden{403, std::nullopt, R"({"error":"Forbidden"})"};
const Answer badRequest{400, std::nullopt, R"({"error":"Bad request"})"};

TEST(BridgeRequestTest, AllowedHostsNameTheBridgePort) {
    EXPECT_EQ(hosts, (std::set<std::string>{"127.0.0.1:43117", "localhost:43117"}));
}

TEST(BridgeRequestTest, TargetLosesItsQueryAndEmptyPieces) {
    struct Case {
        const char* target;
        const char* path;
    };
    const Case cases[] = {
        {"/status", "/status"},
        {"/status?x=1", "/status"},
        {"?", "/"},
        {"?/status", "/status"},
        {"/a?b?c", "/a"},
        {"/status/", "/status/"},
        {"??x", "?x"},
        {"/a?", "/a"},
        {"*", "*"},
    };
    for (const auto& c : cases) {
        const auto request =
            parse(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: localhost:43117\r\n\r\n");
        EXPECT_EQ(request.outcome, (BridgeRequest{Route{"GET", c.path, {}}}).outcome) << c.target;
    }
}

// Runs of spaces count as one separator and a tab as none, so "GET\t/status" is a single piece and
// gets a 400. Two pieces are enough: the version may be missing and further pieces are ignored.
// The method keeps its case and need not be a known one. The Host is valid throughout, so the
// outcome rests on the request line alone.
TEST(BridgeRequestTest, RequestLineSplitsAtSpacesOnly) {
    struct Case {
        const char* requestLine;
        std::variant<Close, Answer, Route> outcome;
    };
    const Case cases[] = {
        {"GET", badRequest},
        {"", badRequest},
        {"GET\t/status", badRequest},
        {"   GET    /status   ", Route{"GET", "/status", {}}},
        {"GET /status extra pieces here", Route{"GET", "/status", {}}},
        {"get /status HTTP/1.1", Route{"get", "/status", {}}},
        {"BREW /pot", Route{"BREW", "/pot", {}}},
    };
    for (const auto& c : cases) {
        const auto request =
            parse(std::string(c.requestLine) + "\r\nHost: localhost:43117\r\n\r\n");
        EXPECT_EQ(request.outcome, c.outcome) << c.requestLine;
    }
}

// A name ends at the first colon and is trimmed and case-folded, and a repeated field replaces the
// earlier one. Host must match with its port but in any case, while Origin must match exactly. A
// missing Origin is accepted here, yet an empty one is refused. The head ends at the empty line or
// where the bytes stop, so fields after the empty line do not count.
TEST(BridgeRequestTest, HeaderFieldsHostAndOriginRules) {
    struct Case {
        const char* name;
        const char* headers;  // the lines after "GET /status HTTP/1.1\r\n"
        std::variant<Close, Answer, Route> outcome;
    };
    const Route plain{"GET", "/status", {}};
    const Route withOrigin{"GET", "/status", "https://web.example"};
    const Case cases[] = {
        {"no header at all", "\r\n", forbidden},
        {"only lines without a colon", "Host localhost\r\n\r\n", forbidden},
        {"no host", "Accept: */*\r\n\r\n", forbidden},
        {"host without port", "Host: localhost\r\n\r\n", forbidden},
        {"ip without port", "Host: 127.0.0.1\r\n\r\n", forbidden},
        {"ipv6 loopback", "Host: [::1]:43117\r\n\r\n", forbidden},
        {"other port", "Host: localhost:43118\r\n\r\n", forbidden},
        {"ip host", "Host: 127.0.0.1:43117\r\n\r\n", plain},
        {"host value folded", "Host: LOCALHOST:43117\r\n\r\n", plain},
        {"name folded and trimmed", " \tHOST\t : \t localhost:43117 \t\r\n\r\n", plain},
        {"later field replaces", "Host: evil.example\r\nHost: localhost:43117\r\n\r\n", plain},
        {"later field replaces back", "Host: localhost:43117\r\nHost: evil.example\r\n\r\n",
         forbidden},
        {"value keeps its inner colons", "Host:localhost:43117\r\n\r\n", plain},
        {"bare LF does not split", "Host: localhost:43117\nOrigin: https://evil.example\r\n\r\n",
         forbidden},
        {"allowed origin", "Origin: https://web.example\r\nHost: localhost:43117\r\n\r\n",
         withOrigin},
        {"origin trimmed", "oRiGiN:  https://web.example\t\r\nHost: localhost:43117\r\n\r\n",
         withOrigin},
        {"origin case differs", "Origin: https://WEB.example\r\nHost: localhost:43117\r\n\r\n",
         forbidden},
        {"origin trailing slash", "Origin: https://web.example/\r\nHost: localhost:43117\r\n\r\n",
         forbidden},
        {"empty origin", "Origin:\r\nHost: localhost:43117\r\n\r\n", forbidden},
        {"origin after the empty line is body",
         "Host: localhost:43117\r\n\r\nOrigin: https://evil.example\r\n", plain},
        {"host after the empty line is body", "Accept: */*\r\n\r\nHost: localhost:43117\r\n",
         forbidden},
        {"head cut short", "Host: localhost:43117", plain},
        {"head cut inside a name", "Ho", forbidden},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(std::string("GET /status HTTP/1.1\r\n") + c.headers).outcome, c.outcome)
            << c.name;
    }
}

// OPTIONS is answered with 204 for any path, echoing an allowed origin, but a foreign origin still
// gets 403. POST without an Origin is refused before its path matters, so /nowhere gives 403 as
// well. Both rules match the method in capitals only: "options" and "post" come out as plain
// routes.
TEST(BridgeRequestTest, OptionsAnswersAtOnceAndPostNeedsTheOrigin) {
    struct Case {
        const char* request;
        std::variant<Close, Answer, Route> outcome;
    };
    const Case cases[] = {
        {"OPTIONS /anything HTTP/1.1\r\nHost: localhost:43117\r\nOrigin: https://web.example\r\n",
         Answer{204, "https://web.example", "{}"}},
        {"OPTIONS /anything HTTP/1.1\r\nHost: localhost:43117\r\n", Answer{204, {}, "{}"}},
        {"OPTIONS / HTTP/1.1\r\nHost: localhost:43117\r\nOrigin: https://evil.example\r\n",
         forbidden},
        {"options / HTTP/1.1\r\nHost: localhost:43117\r\n", Route{"options", "/", {}}},
        {"POST /start HTTP/1.1\r\nHost: localhost:43117\r\n", forbidden},
        {"POST /nowhere HTTP/1.1\r\nHost: localhost:43117\r\n", forbidden},
        {"POST /start HTTP/1.1\r\nHost: localhost:43117\r\n\r\nOrigin: https://web.example\r\n",
         forbidden},
        {"POST /start HTTP/1.1\r\nHost: localhost:43117\r\nOrigin: https://web.example\r\n",
         Route{"POST", "/start", "https://web.example"}},
        {"post /start HTTP/1.1\r\nHost: localhost:43117\r\n", Route{"post", "/start", {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.request).outcome, c.outcome) << c.request;
}

TEST(BridgeRequestTest, BytesThatAreNotUTF8AreClosedWithoutAnswer) {
    // Complete and acceptable except for the value of X, so a Close can only come from the bytes
    // placed there.
    const std::string head = "GET /status HTTP/1.1\r\nHost: localhost:43117\r\nX: ";
    const char* invalid[] = {
        "\x80",         "\xC0\xAF",         "\xC1\xBF",         "\xE0\x80\xAF",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
        "\xE2\x80",     "\xF0\x9F\x98",
    };
    for (const char* bytes : invalid) {
        EXPECT_EQ(parse(head + bytes + "\r\n\r\n").outcome, BridgeRequest{Close{}}.outcome)
            << testing::PrintToString(std::string(bytes));
    }
    // Empty input is closed too, unlike an empty request line, which gets a 400.
    EXPECT_EQ(parse("").outcome, BridgeRequest{Close{}}.outcome);

    const char* valid[] = {"’", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"};
    for (const char* bytes : valid) {
        EXPECT_EQ(parse(head + bytes + "\r\n\r\n").outcome,
                  (BridgeRequest{Route{"GET", "/status", {}}}).outcome);
    }
    // Built with an explicit length because a C string would end at the zero byte. A NUL is valid
    // UTF-8, so the request is still routed.
    EXPECT_EQ(parse(head + std::string(1, '\0') + "\r\n\r\n").outcome,
              (BridgeRequest{Route{"GET", "/status", {}}}).outcome);
}

TEST(BridgeResponseTest, HeadLinesInTheirOrder) {
    EXPECT_EQ(bridgeResponse(200, "https://web.example", R"({"a":1})", origins),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 7\r\n"
              "Access-Control-Allow-Origin: https://web.example\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n"
              "Access-Control-Allow-Private-Network: true\r\n"
              "Vary: Origin\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "\r\n"
              R"({"a":1})");
    // Without an origin the Access-Control lines disappear but Vary: Origin stays, since the
    // answer still depends on that header and a cache must not mix the two forms.
    EXPECT_EQ(bridgeResponse(404, std::nullopt, R"({"error":"Not found"})", origins),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 21\r\n"
              "Vary: Origin\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "\r\n"
              R"({"error":"Not found"})");
}

// The response checks the origin against the set itself instead of relying on the parser. An empty
// string counts as an origin that is not allowed.
TEST(BridgeResponseTest, CrossOriginHeadersOnlyForAnAllowedOrigin) {
    for (const char* origin : {"https://evil.example", "https://web.example/", ""}) {
        EXPECT_EQ(bridgeResponse(204, origin, "{}", origins).find("Access-Control"),
                  std::string::npos)
            << origin;
    }
}

// Codes without a phrase of their own, here 400 and 500, share "Error".
TEST(BridgeResponseTest, ReasonPhrasesAndContentLengthInBytes) {
    const std::pair<int, const char*> reasons[] = {
        {200, "OK"},        {202, "Accepted"}, {204, "No Content"}, {403, "Forbidden"},
        {404, "Not Found"}, {400, "Error"},    {500, "Error"}};
    for (const auto& [code, reason] : reasons) EXPECT_EQ(reasonPhrase(code), reason);
    // The quotation mark is one character but three bytes in UTF-8. Counting characters would
    // announce 1 and make the client cut the body short.
    EXPECT_NE(bridgeResponse(200, {}, "’", origins).find("Content-Length: 3\r\n"),
              std::string::npos);
}

TEST(BridgeResponseTest, ErrorBodyIsOneCompactObject) {
    EXPECT_EQ(errorBody("Not found"), R"({"error":"Not found"})");
    EXPECT_EQ(errorBody("say \"hi\""), R"({"error":"say \"hi\""})");
    // Text that is not valid UTF-8 cannot be written as JSON, so the body falls back to an empty
    // object and stays parseable.
    EXPECT_EQ(errorBody("\xFF"), "{}");
}

}  // namespace
