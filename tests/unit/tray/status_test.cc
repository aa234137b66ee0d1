/*
 * Checks how the tray turns the page's JSON into a ServiceStatus and that into the words of its
 * tooltip, hints and notices, and how it gets the status port from configuration text and the body
 * from an HTTP answer. Some tests write the JSON with status_json and read it back with
 * read_status_json, so a change to one side that the other does not follow shows here.
 * Hand-written samples cover wrong types, absent fields and cut text.
 */
#include "tray/status.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "status/json.h"
#include "tray/source.h"

namespace qn {
namespace {

// The page's own writer, so the tray is checked against what the service really serves.
std::string page_json(int uploads, int saves) {
  StatusView v;
  v.version = "1.0.0";
  v.listen_ip = "0.0.0.0";
  v.port = 8737;
  v.status_port = 8738;
  // The backslashes have to be escaped in the JSON and come back single.
  v.folder = "C:\\Users\\Public\\Pictures\\quill_nest";
  v.free_bytes = 1000;
  StatusPhoneView p;
  p.name = "Pixel-7";
  p.last_time = "2026-12-20 10:00:00";
  v.phones.push_back(p);
  p.name = "Caf\xC3\xA9";
  // p is used again, so the first phone's time is cleared; this phone has none.
  p.last_time.clear();
  v.phones.push_back(p);
  for (int i = 0; i < uploads; ++i) {
    StatusUploadView u;
    u.phone = "Pixel-7";
    u.file = "IMG_" + std::to_string(i) + ".jpg";
    // 420 of 1000 bytes is the 42% the tooltips below expect.
    u.received = 420;
    u.size = 1000;
    u.rate = 12.5;
    v.uploads.push_back(u);
  }
  for (int i = 0; i < saves; ++i) {
    StatusEvent e;
    // The index becomes the last digit of the seconds, so more than ten saves would give a
    // malformed time.
    e.time = "2026-12-20 10:00:0" + std::to_string(i);
    e.phone = "Pixel-7";
    e.name = "saved \xE2\x82\xAC" + std::to_string(i) + ".jpg";
    e.size = 100 + i;
    // Only the second save is a duplicate, so a reader that gave every entry the same flag would
    // be caught.
    e.duplicate = i == 1;
    v.saves.push_back(e);
  }
  return status_json(v);
}

TEST(TrayStatus, ReadsWhatThePageWrites) {
  std::optional<ServiceStatus> s = read_status_json(page_json(0, 2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, ServiceMode::listening);
  EXPECT_EQ(s->version, "1.0.0");
  EXPECT_EQ(s->listen_ip, "0.0.0.0");
  EXPECT_EQ(s->port, 8737);
  EXPECT_EQ(s->status_port, 8738);
  EXPECT_EQ(s->folder, "C:\\Users\\Public\\Pictures\\quill_nest");
  // The page escapes every non-ASCII character; the tray gets UTF-8 back.
  EXPECT_EQ(s->phones, (std::vector<std::string>{"Pixel-7", "Caf\xC3\xA9"}));
  ASSERT_EQ(s->recent.size(), 2u);
  // The literal is split because a hex escape takes in every hex digit that follows: "\xAC0" would
  // be one escape, too large for a char.
  EXPECT_EQ(s->recent[0].name,
            "saved \xE2\x82\xAC"
            "0.jpg");
  EXPECT_EQ(s->recent[0].time, "2026-12-20 10:00:00");
  EXPECT_EQ(s->recent[0].size, 100);
  EXPECT_FALSE(s->recent[0].duplicate);
  EXPECT_TRUE(s->recent[1].duplicate);
  EXPECT_EQ(tray_tooltip(*s), "quill_nest: listening on 0.0.0.0:8737");

  s = read_status_json(page_json(1, 0));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, ServiceMode::receiving);
  EXPECT_EQ(tray_tooltip(*s), "quill_nest: receiving IMG_0.jpg from Pixel-7, 42%");
  s = read_status_json(page_json(3, 0));
  ASSERT_TRUE(s);
  // The tooltip names the first upload and counts the others: three uploads give "+2 more".
  EXPECT_EQ(tray_tooltip(*s), "quill_nest: receiving IMG_0.jpg from Pixel-7, 42% (+2 more)");
}

// The page's hints reach the tray with their causes; a cause the tray does not know, or a
// hint without words, is passed over.
TEST(TrayStatus, ReadsTheHintsAndPicksThePublicNetworks) {
  StatusView v;
  v.port = 8737;
  v.reach_hints = {{ReachCause::public_network, public_network_text("Home")},
                   {ReachCause::listen_loopback, "listen_ip = 127.0.0.1 ..."},
                   {ReachCause::public_network, public_network_text("Caf\xC3\xA9")}};
  v.networks = {{"Home", NetCategory::public_net}};
  std::optional<ServiceStatus> s = read_status_json(status_json(v));
  ASSERT_TRUE(s);
  // Every hint comes back with its cause and text, in the page's order.
  EXPECT_EQ(s->hints, v.reach_hints);
  // Only the public_network hints are picked, still in order; the loopback hint between them drops
  // out.
  EXPECT_EQ(
      public_network_notices(*s),
      (std::vector<std::string>{public_network_text("Home"), public_network_text("Caf\xC3\xA9")}));

  // Of five entries one is kept. The others have an unknown cause, an empty text, no text at all,
  // or are a number where an object belongs; none of them spoils the rest of the answer.
  s = read_status_json(R"({"service":{"reach_hints":[{"cause":"gremlins","text":"x"},)"
                       R"({"cause":"tcp_blocked","text":""},{"cause":"udp_blocked"},7,)"
                       R"({"cause":"tcp_blocked","text":"TCP"}]}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hints, (std::vector<ReachHint>{{ReachCause::tcp_blocked, "TCP"}}));
  EXPECT_TRUE(public_network_notices(*s).empty());
}

// A network that blocks phones is named in the tooltip whatever the service does; other
// causes are the page's to explain.
TEST(TrayStatus, TooltipSaysWhenAPublicNetworkBlocksPhones) {
  const std::string pub = R"({"cause":"public_network","text":"Windows treats ..."})";
  const std::string tcp = R"({"cause":"tcp_blocked","text":"TCP"})";
  // 1 of 4 bytes, thus 25%. The fragment has no comma before it, so a row that uses it adds one to
  // follow the service object.
  const std::string upload = R"("uploads":[{"phone":"P","file":"f","received":1,"size":4}])";
  struct Row {
    const char* what;
    std::string hints, uploads;
    std::string tooltip;
  } rows[] = {
      // clang-format off
      {"listening, no hints", "", "", "quill_nest: listening on 10.0.0.2:9000"},
      {"listening, a Public network", pub, "",
       "quill_nest: listening on 10.0.0.2:9000; a Public network blocks phones"},
      {"two Public networks: said once", pub + "," + pub, "",
       "quill_nest: listening on 10.0.0.2:9000; a Public network blocks phones"},
      {"another cause is not said", tcp, "", "quill_nest: listening on 10.0.0.2:9000"},
      {"behind another cause", tcp + "," + pub, "",
       "quill_nest: listening on 10.0.0.2:9000; a Public network blocks phones"},
      {"receiving from another network", pub, "," + upload,
       "quill_nest: receiving f from P, 25%; a Public network blocks phones"},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string json = R"({"service":{"listen_ip":"10.0.0.2","port":9000,"reach_hints":[)" +
                             r.hints + "]}" + r.uploads + "}";
    std::optional<ServiceStatus> s = read_status_json(json);
    ASSERT_TRUE(s) << json;
    EXPECT_EQ(tray_tooltip(*s), r.tooltip);
  }
}

TEST(TrayStatus, HintLinesEndAtSentencesAndColons) {
  struct Row {
    const char* text;
    std::vector<std::string> lines;
  } rows[] = {
      {"", {}},
      {"One line", {"One line"}},
      {"First. Second", {"First.", "Second"}},
      {"Why: a firewall may block TCP port 8737.", {"Why:", "a firewall may block TCP port 8737."}},
      {"listen_ip = 127.0.0.1 stays whole.", {"listen_ip = 127.0.0.1 stays whole."}},
      {"Ends with a blank. ", {"Ends with a blank."}},
  };
  for (const Row& r : rows) EXPECT_EQ(hint_lines(r.text), r.lines) << r.text;
  // This also fixes the wording of public_network_text: its two sentences must stay two lines, so
  // a change of the text there needs one here.
  EXPECT_EQ(hint_lines(public_network_text("Home")),
            (std::vector<std::string>{
                "Windows treats the network \"Home\" as Public, so it blocks phones.",
                "Make it Private in Settings, or allow quill_nest on public networks"}));
}

TEST(TrayStatus, ServiceStatesFromSamples) {
  // An answer counts as a status only if it is whole JSON, an object, and has a service object.
  // Past that, a missing or mistyped field reads as empty: the address shows as "?" and the port
  // as 0. Real numbers are taken as well: 2.5e2 of 1e3 is 250 of 1000, thus 25%.
  struct Row {
    const char* name;
    std::string json;
    std::optional<ServiceMode> mode;  // nothing: not read as a status at all
    std::string tooltip;
  } rows[] = {
      // clang-format off
      {"empty answer", "", std::nullopt, ""},
      {"not JSON", "<html>busy</html>", std::nullopt, ""},
      {"cut short", R"({"service":{"port":8737)", std::nullopt, ""},
      {"an array", R"([{"service":{}}])", std::nullopt, ""},
      {"no service object", R"({"phones":[]})", std::nullopt, ""},
      {"service of another type", R"({"service":"up"})", std::nullopt, ""},
      {"service alone, nothing in it", R"({"service":{}})", ServiceMode::listening,
       "quill_nest: listening on ?:0"},
      {"wrong types read as empty", R"({"service":{"listen_ip":7,"port":"8737"},"uploads":{}})",
       ServiceMode::listening, "quill_nest: listening on ?:0"},
      {"new fields are passed over",
       R"({"service":{"listen_ip":"10.0.0.2","port":9000,"mood":"fine"},"later":[1,2]})",
       ServiceMode::listening, "quill_nest: listening on 10.0.0.2:9000"},
      {"an upload without a size is done",
       R"({"service":{},"uploads":[{"phone":"P","file":"a.mp4","received":5}]})",
       ServiceMode::receiving, "quill_nest: receiving a.mp4 from P, 100%"},
      {"an upload that is not an object is no upload",
       R"({"service":{"port":1},"uploads":[3,"x"]})", ServiceMode::listening,
       "quill_nest: listening on ?:1"},
      {"sizes as real numbers", R"({"service":{},"uploads":[{"phone":"P","file":"f",
        "received":2.5e2,"size":1e3}]})", ServiceMode::receiving,
       "quill_nest: receiving f from P, 25%"},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<ServiceStatus> s = read_status_json(r.json);
    // An ASSERT, since the checks below dereference both s and the row's mode.
    ASSERT_EQ(s.has_value(), r.mode.has_value());
    // Refused answers have no tooltip to compare, which is why their rows leave it empty.
    if (!s) continue;
    EXPECT_EQ(s->mode, *r.mode);
    EXPECT_EQ(tray_tooltip(*s), r.tooltip);
  }
  // A ServiceStatus nobody filled in means not running, whereas an empty service object that was
  // read means listening.
  EXPECT_EQ(tray_tooltip(ServiceStatus{}), "quill_nest: not running");
}

TEST(TrayStatus, UploadPercent) {
  // The percent is rounded down, so 999 of 1000 is 99 and 100 is not shown before the last byte. A
  // size of 0 counts as done, and results are held within 0 to 100. In the last row, 100 times the
  // received bytes is about 1.1e14, far beyond 32 bits.
  struct Row {
    std::int64_t received, size;
    int percent;
  } rows[] = {{0, 1000, 0},
              {999, 1000, 99},
              {1000, 1000, 100},
              {5, 0, 100},
              {-3, 10, 0},
              {20, 10, 100},
              {(1LL << 40) - 1, 1LL << 40, 99}};
  for (const Row& r : rows) {
    UploadNow u;
    u.received = r.received;
    u.size = r.size;
    EXPECT_EQ(u.percent(), r.percent) << r.received << "/" << r.size;
  }
}

std::string many_phones(int n) {
  std::string text;
  // The names count from p0, so with n = 33 the last section is p32, the first one past the 32
  // that are kept.
  for (int i = 0; i < n; ++i) text += "[phone p" + std::to_string(i) + "]\nkey = ff\n";
  return text;
}

TEST(TrayStatus, StatusPortFromTheConfiguration) {
  // Without a status_port setting the answer is the phone port plus one, wherever the port line
  // stands; 0 means no page. 74273 - 65536 = 8737, so that row gives 8738, while 65535 + 1 is no
  // valid port and gives 0. A status_port that is out of range or no number turns the page off and
  // does not fall back to the default.
  struct Row {
    const char* name;
    std::string text;
    int port;
  } rows[] = {
      // clang-format off
      {"empty: the default phone port plus one", "", 8738},
      {"a phone port", "port = 9000\n", 9001},
      {"a status port", "port = 9000\nstatus_port = 7000\n", 7000},
      {"the status port first", "status_port = 7000\r\nport = 9000\r\n", 7000},
      {"status page off", "status_port = 0\n", 0},
      {"out of range is off", "status_port = 70000\n", 0},
      {"not a number is off", "status_port = soon\n", 0},
      {"the phone port's low 16 bits", "port = 74273\n", 8738},
      {"a phone port at the top leaves none", "port = 65535\n", 0},
      {"comments and blanks", "\xEF\xBB\xBF; status_port = 1\n  port\t= 9000 ; mine\n", 9001},
      {"a phone section ends the settings", "port = 9000\n[phone A]\nstatus_port = 5\n", 9001},
      {"a line without = is passed over", "status_port\nport = 9000\n", 9001},
      // The service takes a setting below a section that is no phone's, and below the 33rd
      // phone's (it keeps 32), as its own; so does the tray.
      {"below another section: the service's", "port = 8737\n[misc]\nstatus_port = 9000\n", 9000},
      {"below the 33rd phone: the service's", many_phones(33) + "status_port = 7000\n", 7000},
      {"a phone's id and key are no settings", "[phone a]\nid = 1\nkey = 2\n[x]\nport = 9000\n", 9001},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(status_port_from_config(r.text), r.port);
  }
}

TEST(TrayStatus, StatusPortLeavesNoPhoneKeyBehind) {
  ServerConfig cfg;
  read_config_text("status_port = 7000\n[phone a]\nid = abc\nkey = secret\n", cfg, nullptr);
  // Shows that the key was really read first; otherwise the checks for empty fields below would
  // prove nothing.
  ASSERT_EQ(cfg.phones[0].key, "secret");
  // The call changes the configuration it is given: besides returning the port it empties the
  // phones' ids and keys, so a caller that needs them must not pass its only copy.
  EXPECT_EQ(status_port_of(cfg), 7000);
  EXPECT_EQ(cfg.phones[0].id, "");
  EXPECT_EQ(cfg.phones[0].key, "");
}

TEST(TrayStatus, HttpBodyOnlyOfAWholeOkAnswer) {
  // A body is given only for status 200, matched as a whole number, after a complete head. With a
  // Content-Length the body must have all its bytes: 10 announced and 2 received gives nothing,
  // not a partial text. Without one, all that follows the blank line is the body.
  struct Row {
    const char* name;
    std::string answer;
    std::optional<std::string> body;
  } rows[] = {
      // clang-format off
      {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", "{}"},
      {"ok without a length", "HTTP/1.0 200 OK\r\n\r\n{}", "{}"},
      {"ok without a reason", "HTTP/1.1 200\r\n\r\n{}", "{}"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", std::nullopt},
      {"a bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n{}", std::nullopt},
      {"not found", "HTTP/1.1 404 Not Found\r\n\r\n{}", std::nullopt},
      {"2000 is not 200", "HTTP/1.1 2000 OK\r\n\r\n{}", std::nullopt},
      {"no end of head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", std::nullopt},
      {"not HTTP", "SSH-2.0\r\n\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(http_ok_body(r.answer), r.body);
  }
}

}  // namespace
}  // namespace qn
