/*
 * Pins down the JSON that the status page reads, from single strings up to the whole document, and
 * the speed and time left worked out for an upload. Document rows start from one common view,
 * change only the part they are about, and are compared as complete text, so key order, spacing
 * and the choice between null, zero and a left-out key are all part of what is tested. A change to
 * the output format therefore has to be made in these literals as well.
 */
#include "status/json.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

TEST(StatusJson, StringsAreEscapedToAscii) {
  struct Row {
    const char* name;
    // A std::string with an explicit length, because a C string would end at the NUL in "a\0b".
    // Literals such as "\x9F" "e" are split since a hex escape would otherwise swallow the letter
    // after it.
    std::string text;
    std::string json;
  } rows[] = {
      // clang-format off
      {"plain", "IMG_0001.jpg", R"("IMG_0001.jpg")"},
      {"empty", "", R"("")"},
      {"quotes", R"(say "cheese".jpg)", R"("say \"cheese\".jpg")"},
      {"backslashes", R"(D:\Photos\a)", R"("D:\\Photos\\a")"},
      {"newline, return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other control characters", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
      {"two-byte UTF-8", "Gr\xC3\xBC\xC3\x9F" "e", R"("Gr\u00fc\u00dfe")"},
      {"three-byte UTF-8", "\xE2\x82\xAC", R"("\u20ac")"},
      {"above the BMP: a surrogate pair", "\xF0\x9F\x93\xB7", R"("\ud83d\udcf7")"},
      {"ill-formed UTF-8 becomes U+FFFD", "a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"markup cannot end a script element", "</script><b>&", R"("\u003c/script\u003e\u003cb\u003e\u0026")"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(json_string(r.text), r.json);
  }
}

// The common starting view. It leaves free_bytes unset and the lists empty, and its values have to
// agree with those spelled out in kService.
StatusView service_only() {
  StatusView v;
  v.version = "1.0.0";
  v.listen_ip = "0.0.0.0";
  v.port = 8737;
  v.status_port = 8738;
  v.uptime_s = 61;
  v.folder = "/srv/photos";
  return v;
}

// Stops right after the free_bytes key, so each row goes on with the value, null or a number, and
// then closes the service object itself.
const std::string kService =
    R"({"service":{"version":"1.0.0","listen_ip":"0.0.0.0","port":8737,"status_port":8738,)"
    R"("uptime_s":61,"folder":"/srv/photos","free_bytes":)";

TEST(StatusJson, WholeDocumentPerView) {
  struct Row {
    const char* name;
    StatusView view;
    std::string json;
  };
  std::vector<Row> rows;

  rows.push_back({"no phones, free space unknown", service_only(),
                  kService + R"(null},"phones":[],"uploads":[],"recent":[],"refusals":[]})"});

  {
    StatusView v = service_only();
    // Larger than 32 bits can hold, so a narrowed size would show up here.
    v.free_bytes = 5'000'000'000;
    // Only the name is set. The 24-hour counts then come out as 0, but the totals and
    // last_connection as null, which keeps "not known" apart from "none".
    StatusPhoneView idle;
    idle.name = "tablet";
    StatusPhoneView busy;
    busy.name = "Pixel-7";
    busy.last_time = "2026-12-20 10:00:00";
    busy.last_peer = "192.168.1.20";
    busy.received_24h = 3;
    busy.bytes_24h = 3000;
    busy.received_total = 120;
    busy.bytes_total = 120000;
    busy.partial_files = 2;
    busy.partial_bytes = 4096;
    v.phones = {idle, busy};
    rows.push_back(
        {"phones with and without activity", v,
         kService +
             R"(5000000000},"phones":[)"
             R"({"name":"tablet","last_connection":null,"received_24h":0,"bytes_24h":0,)"
             R"("received_total":null,"bytes_total":null,)"
             R"("partial_files":0,"partial_bytes":0},)"
             R"({"name":"Pixel-7","last_connection":{"time":"2026-12-20 10:00:00",)"
             R"("address":"192.168.1.20"},"received_24h":3,"bytes_24h":3000,)"
             R"("received_total":120,"bytes_total":120000,)"
             R"("partial_files":2,"partial_bytes":4096}],"uploads":[],"recent":[],"refusals":[]})"});
  }
  {
    StatusView v = service_only();
    // Zero is a known amount and has to be written as 0, not as the null of an unset value.
    v.free_bytes = 0;
    StatusUploadView u;
    u.phone = "Pixel-7";
    u.file = "VID \"1\".mp4";
    u.received = 3000;
    u.size = 10000;
    u.resumed_from = 1000;
    // The fraction is dropped in the output: 1000.4 is written as 1000.
    u.rate = 1000.4;
    u.eta = 7;
    StatusUploadView starting = u;
    starting.received = 0;
    starting.resumed_from = 0;
    starting.rate = 0;
    // Without an estimate eta_s is null, while the rate stays a plain 0.
    starting.eta = std::nullopt;
    v.uploads = {u, starting};
    rows.push_back({"uploads in progress, one without a rate yet", v,
                    kService +
                        R"(0},"phones":[],"uploads":[)"
                        R"({"phone":"Pixel-7","file":"VID \"1\".mp4","received":3000,"size":10000,)"
                        R"("resumed_from":1000,"rate":1000,"eta_s":7},)"
                        R"({"phone":"Pixel-7","file":"VID \"1\".mp4","received":0,"size":10000,)"
                        R"("resumed_from":0,"rate":0,"eta_s":null}],"recent":[],"refusals":[]})"});
  }
  {
    StatusView v = service_only();
    // Saves and refusals are filled in the same order: time, phone, file name or peer address,
    // reason, size, duplicate flag. A refusal's size and flag do not reach the output, and neither
    // does its empty phone.
    v.saves = {{"2026-12-20 10:00:02", "Pixel-7", "a\\b\x01\xC3\xA9.jpg", "", 12, true},
               {"2026-12-20 10:00:01", "Pixel-7", "IMG.jpg", "", 34, false}};
    v.refusals = {{"2026-12-20 10:00:03", "", "10.0.0.9", "wrong key", 0, false}};
    rows.push_back(
        {"recent saves and refusals, names escaped", v,
         kService +
             R"(null},"phones":[],"uploads":[],"recent":[)"
             R"({"time":"2026-12-20 10:00:02","phone":"Pixel-7","name":"a\\b\u0001\u00e9.jpg",)"
             R"("size":12,"duplicate":true},)"
             R"({"time":"2026-12-20 10:00:01","phone":"Pixel-7","name":"IMG.jpg",)"
             R"("size":34,"duplicate":false}],"refusals":[)"
             R"({"time":"2026-12-20 10:00:03","address":"10.0.0.9","reason":"wrong key"}]})"});
  }
  {
    // Where a save went and which phone was refused: each only when there is one.
    StatusView v = service_only();
    v.saves = {{"2026-12-20 10:00:02", "Pixel-7", "IMG.jpg", "", 12, false},
               {"2026-12-20 10:00:01", "Pixel-7", "top.jpg", "", 34, false}};
    // Entries pair up with saves by position: the first belongs to IMG.jpg, the empty one to
    // top.jpg, whose folder key is left out. The block before this one sets no folders at all and
    // gets no such key either.
    v.save_folders = {"2024_04/<b>", ""};
    v.refusals = {{"2026-12-20 10:00:04", "Ben-iPhone", "10.0.0.9", "wrong key", 0, false},
                  {"2026-12-20 10:00:03", "", "10.0.0.8", "unknown phone", 0, false}};
    rows.push_back(
        {"a save's folder below the phone's, a refused phone's name", v,
         kService +
             R"(null},"phones":[],"uploads":[],"recent":[)"
             R"({"time":"2026-12-20 10:00:02","phone":"Pixel-7","name":"IMG.jpg",)"
             R"("folder":"2024_04/\u003cb\u003e","size":12,"duplicate":false},)"
             R"({"time":"2026-12-20 10:00:01","phone":"Pixel-7","name":"top.jpg",)"
             R"("size":34,"duplicate":false}],"refusals":[)"
             R"({"time":"2026-12-20 10:00:04","address":"10.0.0.9","reason":"wrong key",)"
             R"("phone":"Ben-iPhone"},)"
             R"({"time":"2026-12-20 10:00:03","address":"10.0.0.8","reason":"unknown phone"}]})"});
  }

  {
    StatusView v = service_only();
    // Unlike the other lists, which are written as [] when empty, config_findings appears only
    // when it has entries, and then between service and phones.
    v.config_findings = {"line 9: unknown key \"<i>colour</i>\": ignored",
                         "no folder line: every upload is refused"};
    rows.push_back({"the configuration's findings, escaped", v,
                    kService +
                        R"(null},"config_findings":[)"
                        R"("line 9: unknown key \"\u003ci\u003ecolour\u003c/i\u003e\": ignored",)"
                        R"("no folder line: every upload is refused"],)"
                        R"("phones":[],"uploads":[],"recent":[],"refusals":[]})"});
  }

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(status_json(r.view), r.json);
  }
}

// Sample numbers are size, resumed_from, received and elapsed milliseconds. In the resumed row 700
// - 600 = 100 bytes came in 1000 ms, so the rate is 100 a second and the 300 bytes left take 3
// seconds; counting the resumed bytes would give 700 a second. With 999 of 1000 bytes after 999
// ms, the one byte left needs a thousandth of a second, which rounds up to 1.
TEST(StatusJson, RateAndTimeLeftFromTheSample) {
  struct Row {
    const char* name;
    StatusUploadSample sample;
    double rate;
    // Empty when the rate is 0, since no time can be worked out from it. A finished upload has 0
    // instead.
    std::optional<std::int64_t> eta;
  } rows[] = {
      // clang-format off
      {"just started", {"p", "", "f", 1000, 0, 0, 0}, 0, std::nullopt},
      {"time but no bytes yet", {"p", "", "f", 1000, 0, 0, 500}, 0, std::nullopt},
      {"100 bytes a second", {"p", "", "f", 1000, 0, 200, 2000}, 100, 8},
      {"resumed bytes do not count as speed", {"p", "", "f", 1000, 600, 700, 1000}, 100, 3},
      {"a part second left rounds up", {"p", "", "f", 1000, 0, 999, 999}, 1000, 1},
      {"complete", {"p", "", "f", 1000, 0, 1000, 1000}, 1000, 0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const StatusUploadView u = upload_view(r.sample);
    // Allows for the last-digit error of floating-point division, as in 999 bytes over 0.999
    // seconds.
    EXPECT_DOUBLE_EQ(u.rate, r.rate);
    EXPECT_EQ(u.eta, r.eta);
    EXPECT_EQ(u.received, r.sample.received);
    EXPECT_EQ(u.resumed_from, r.sample.resumed_from);
  }
}

}  // namespace
}  // namespace qn
