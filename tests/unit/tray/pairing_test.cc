/*
 * Checks the tray's side of adding a phone: which names it accepts, how the text add-phone prints
 * becomes a Pairing and then text to show, and which status port a configuration file gives. The
 * Pairing read from the report is the one handed to pairing_text, so one key is followed all the
 * way through.
 */
#include "tray/pairing.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tray/source.h"

namespace qn {
namespace {

TEST(TrayPairing, NamesAddPhoneTakes) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {{"Pixel-7", true},
              {"a_b-C9", true},
              {std::string(63, 'x'), true},
              {"", false},
              {std::string(64, 'x'), false},
              {"two words", false},
              {"quote\"d", false},
              {"amp&er", false},
              {"pct%PATH%", false},
              {"Caf\xC3\xA9", false},
              {"CON", false},
              {"lpt1", false},
              {"CONSOLE", true}};
  // CON and lpt1 are device names reserved by Windows, refused in either case, but only as the
  // whole name: CONSOLE passes.
  for (const Row& r : rows) EXPECT_EQ(pair_name_ok(r.name), r.ok) << r.name;
}

TEST(TrayPairing, ReadsAddPhonesReport) {
  // As add-phone prints it, with the line ends of a Windows console.
  const std::string report =
      "Created C:\\ProgramData\\quill_nest\\quill_nest.cfg with the phone Pixel-7\r\n"
      "Enter these in the phone's app:\r\n"
      "  name: Pixel-7\r\n"
      "  id:   0123abcd\r\n"
      "  key:  00ff00ff00ff\r\n";
  std::optional<Pairing> p = read_pairing(report);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Pixel-7");
  EXPECT_EQ(p->id, "0123abcd");
  EXPECT_EQ(p->key, "00ff00ff00ff");

  EXPECT_FALSE(read_pairing("quill_nest add-phone: the name \"x y\" is not 1 to 63 of ...\r\n"));
  EXPECT_FALSE(read_pairing("  name: A\n  id:   B\n")) << "no key";
  EXPECT_FALSE(read_pairing(""));

  EXPECT_EQ(pairing_text(*p, {"192.168.1.20", "10.0.0.5"}, 8737),
            "Enter these in the phone's app:\r\n"
            "  name: Pixel-7\r\n"
            "  id:   0123abcd\r\n"
            "  key:  00ff00ff00ff\r\n\r\n"
            "This PC's addresses:\r\n"
            "  192.168.1.20:8737\r\n"
            "  10.0.0.5:8737\r\n");
  // An empty address list is told in words, not left as a bare heading.
  EXPECT_NE(pairing_text(*p, {}, 8737).find("no network address"), std::string::npos);
}

TEST(TrayPairing, StatusPortOfAConfigurationFile) {
  test::TempDir dir;
  const std::string path = dir.join("quill_nest.cfg");
  EXPECT_EQ(configured_status_port(path), 8738) << "no file: the default";
  std::string text = "port = 9000\n";
  // These sections put status_port about 44 KB into the file. A reader that took only the head
  // would miss it and answer 9001, the phone port plus one.
  for (int i = 0; i < 2000; ++i) text += "[phone P" + std::to_string(i) + "]\nkey = ff\n";
  // The service keeps 32 phones and takes what stands below the 33rd header as its own.
  text += "status_port = 5\n";
  ASSERT_TRUE(test::write_file(path, text));
  EXPECT_EQ(configured_status_port(path), 5);
  ASSERT_TRUE(test::write_file(path, "status_port = 7100\n"));
  EXPECT_EQ(configured_status_port(path), 7100);
}

}  // namespace
}  // namespace qn
