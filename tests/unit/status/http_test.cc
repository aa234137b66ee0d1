/*
 * Checks the text side of the status page without opening a socket: raw bytes become a parsed
 * request, a parsed request picks a page, and a status code or a JSON document becomes the text to
 * send back. Parsing and routing are tested apart, so the routing rows fill in the request by
 * hand. The table tests name the row in a trace and use non-fatal checks, so one wrong row does
 * not hide those after it. The tests share no state and can run in any order.
 */
#include "status/http.h"

#include <gtest/gtest.h>

#include <string>

#include "status/page.h"

namespace qn {
namespace {

// The cap counts the whole head, line ends and closing blank line included. The request line with
// its line end is 16 bytes, "X: " is 3 and the two final line ends are 4, so kRequestMax - 23
// letters make exactly kRequestMax bytes, which still parse; one letter more is too_large.
TEST(StatusHttp, RequestHeads) {
  struct Row {
    const char* name;
    std::string bytes;
    RequestParse result;
    std::string method, path, host;
  } rows[] = {
      // clang-format off
      {"browser GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8738\r\nAccept: */*\r\n\r\n",
       RequestParse::complete, "GET", "/", "127.0.0.1:8738"},
      {"bare LF lines", "GET /status.json HTTP/1.0\nhost:localhost\n\n", RequestParse::complete, "GET",
       "/status.json", "localhost"},
      {"query string dropped", "GET /status.json?t=17 HTTP/1.1\r\n\r\n", RequestParse::complete, "GET",
       "/status.json", ""},
      {"header name in any case, value trimmed", "GET / HTTP/1.1\r\nhOsT: \t127.0.0.1 \r\n\r\n",
       RequestParse::complete, "GET", "/", "127.0.0.1"},
      {"blank line before the request line", "\r\nGET / HTTP/1.1\r\n\r\n", RequestParse::complete, "GET",
       "/", ""},
      {"other method is still a request", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       RequestParse::complete, "POST", "/", ""},
      {"nothing yet", "", RequestParse::incomplete, "", "", ""},
      {"head not ended", "GET / HTTP/1.1\r\nHost: x\r\n", RequestParse::incomplete, "", "", ""},
      {"only blank lines so far", "\r\n\r\n", RequestParse::incomplete, "", "", ""},
      {"version missing", "GET /\r\n\r\n", RequestParse::bad, "", "", ""},
      {"HTTP/2 text", "GET / HTTP/2.0\r\n\r\n", RequestParse::bad, "", "", ""},
      {"target not absolute path", "GET http://x/ HTTP/1.1\r\n\r\n", RequestParse::bad, "", "", ""},
      {"extra blank in request line", "GET  / HTTP/1.1\r\n\r\n", RequestParse::bad, "", "", ""},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\n\r\n", RequestParse::bad, "", "", ""},
      {"header without colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", RequestParse::bad, "", "", ""},
      {"blank in header name", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", RequestParse::bad, "", "", ""},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", RequestParse::bad, "", "", ""},
      {"a phone's line", "HELLO abc 0123\n\n", RequestParse::bad, "", "", ""},
      {"head at the cap", "GET / HTTP/1.1\r\nX: " + std::string(kRequestMax - 23, 'a') + "\r\n\r\n",
       RequestParse::complete, "GET", "/", ""},
      {"head one byte over the cap", "GET / HTTP/1.1\r\nX: " + std::string(kRequestMax - 22, 'a') + "\r\n\r\n",
       RequestParse::too_large, "", "", ""},
      {"cap reached without an end", "GET / HTTP/1.1\r\nX: " + std::string(kRequestMax, 'a'),
       RequestParse::too_large, "", "", ""},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HttpRequest req;
    const RequestParse got = parse_request(r.bytes, req);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(r.result));
    // The fields are compared only for a complete head. The empty strings in the other rows
    // therefore say nothing about what req holds after a bad, incomplete or too large one.
    if (got == RequestParse::complete) {
      EXPECT_EQ(req.method, r.method);
      EXPECT_EQ(req.path, r.path);
      EXPECT_EQ(req.host, r.host);
    }
  }
}

// The host is judged before the method: POST with host "evil" is bad_host, while POST with an
// accepted host is not_allowed. Methods are matched by exact case, so "get" is refused, but
// "LOCALHOST:8738" passes as a host.
TEST(StatusHttp, Routes) {
  struct Row {
    const char* method;
    const char* path;
    const char* host;  // null: no Host header
    StatusPage page;
  } rows[] = {
      // clang-format off
      {"GET", "/", "127.0.0.1:8738", StatusPage::index},
      {"GET", "/", "LOCALHOST:8738", StatusPage::index},
      {"GET", "/", "localhost", StatusPage::index},
      {"GET", "/", nullptr, StatusPage::index},
      {"GET", "/status.json", "127.0.0.1", StatusPage::json},
      {"GET", "/favicon.ico", "127.0.0.1:8738", StatusPage::favicon},
      {"GET", "/sendling.apk", "127.0.0.1:8738", StatusPage::not_found},
      {"GET", "/status.json/", "127.0.0.1:8738", StatusPage::not_found},
      {"HEAD", "/", "127.0.0.1:8738", StatusPage::index},
      {"HEAD", "/status.json", "127.0.0.1:8738", StatusPage::json},
      {"GET", "/thumb/7", "127.0.0.1:8738", StatusPage::thumb},
      {"GET", "/image/7", "127.0.0.1:8738", StatusPage::image},
      {"HEAD", "/thumb/7", "evil", StatusPage::bad_host},
      {"get", "/", "127.0.0.1:8738", StatusPage::not_allowed},
      {"POST", "/status.json", "127.0.0.1:8738", StatusPage::not_allowed},
      // A name someone pointed at 127.0.0.1, another port, another loopback spelling.
      {"GET", "/status.json", "attacker.example:8738", StatusPage::bad_host},
      {"GET", "/status.json", "127.0.0.1:8737", StatusPage::bad_host},
      {"GET", "/status.json", "127.0.0.1:87380", StatusPage::bad_host},
      {"GET", "/status.json", "127.0.0.2:8738", StatusPage::bad_host},
      {"GET", "/status.json", "", StatusPage::bad_host},
      {"POST", "/", "evil", StatusPage::bad_host},
  };
  // clang-format on
  for (const Row& r : rows) {
    // A null host must be replaced before it is appended, since building a std::string from a null
    // pointer is undefined.
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " host " + (r.host ? r.host : "(none)"));
    HttpRequest req;
    req.method = r.method;
    req.path = r.path;
    // A missing header and an empty one both leave req.host empty, so only has_host tells them
    // apart: without the header "/" gives index, with an empty value the answer is bad_host.
    req.has_host = r.host != nullptr;
    req.host = r.host ? r.host : "";
    // 8738 is the port a Host value has to name if it names one. The row with 87380 fails any
    // comparison that stops after the expected digits.
    EXPECT_EQ(static_cast<int>(route_request(req, 8738)), static_cast<int>(r.page));
  }
}

TEST(StatusHttp, ReplyIsHttp11WithLengthAndClose) {
  // The whole reply is compared, so the order of the headers counts too. The body "no\n" is three
  // bytes, hence Content-Length: 3.
  EXPECT_EQ(http_reply(404, "Not Found", "text/plain", "no\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
            "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'\r\n"
            "Connection: close\r\n\r\nno\n");
  const std::string empty = http_reply(204, "No Content", "", "");
  // The colon keeps this search from hitting X-Content-Type-Options, which is still sent when the
  // type is empty.
  EXPECT_EQ(empty.find("\r\nContent-Type:"), std::string::npos);
  EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(StatusPage, TemplateLoadsNothingFromOutside) {
  const std::string page(status_page_template());
  // This is a plain text search, so even a harmless use of one of these strings in the page, such
  // as a link to an anchor, fails the test.
  for (const char* outside : {"http:", "https:", "//", "src=", "href=", "@import", "url(", "<link",
                              "<iframe", "<img", "ws:"}) {
    SCOPED_TRACE(outside);
    // "//" may appear only in the script's own comments, and it has none.
    EXPECT_EQ(page.find(outside), std::string::npos);
  }
  EXPECT_NE(page.find("fetch(\"/status.json\""), std::string::npos);
  EXPECT_NE(page.find("setTimeout(refresh, 1000)"), std::string::npos);
  // The style and the script files were spliced in where page.html marks them.
  EXPECT_EQ(page.find("@PAGE_"), std::string::npos);
  EXPECT_NE(page.find("<style>\n:root {"), std::string::npos);
  // "use strict" takes effect only ahead of the script's other statements, so the spliced script
  // has to begin with it.
  EXPECT_NE(page.find("<script>\n\"use strict\";"), std::string::npos);
}

TEST(StatusPage, DataGoesIntoTheScriptElementOnce) {
  const std::string json = "{\"x\":\"\\u003c/script\\u003e\"}";
  const std::string page = status_page(json);
  const std::size_t at = page.find("<script id=\"initial\" type=\"application/json\">");
  // Fatal, because the searches below start at this position.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.find("@STATUS_JSON@"), std::string::npos);
  // The first closing tag after the opening one must follow the JSON's last byte directly, which
  // shows that the data went in whole and inside this element.
  EXPECT_EQ(page.find("</script>", at), page.find(json, at) + json.size());
}

}  // namespace
}  // namespace qn
