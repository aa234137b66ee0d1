#include "base/log_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

// The messages are read back by a later start (the board) and by list-phones: what is
// written must parse back to what was given, and keep the text people already read.
TEST(SavedMessage, ParsesBackWhatWasWritten) {
  struct Row {
    std::string_view phone, path;
    std::int64_t size;
    std::string_view text;
  } rows[] = {
      {"pixel", "/photos/pixel/a.jpg", 1234, "pixel: saved /photos/pixel/a.jpg (1234 bytes)"},
      {"A_b-9", "C:\\P\\A_b-9\\2024_05\\x (2).jpg", 0,
       "A_b-9: saved C:\\P\\A_b-9\\2024_05\\x (2).jpg (0 bytes)"},
      {"p", "d/: saved e (9 bytes)", 999999999999999999,
       "p: saved d/: saved e (9 bytes) (999999999999999999 bytes)"},
  };
  for (const Row& r : rows) {
    const std::string m = saved_message(r.phone, r.path, r.size);
    EXPECT_EQ(m, r.text);
    const std::optional<SavedMessage> back = parse_saved_message(m);
    ASSERT_TRUE(back) << m;
    EXPECT_EQ(back->phone, r.phone);
    EXPECT_EQ(back->path, r.path);
    EXPECT_EQ(back->size, r.size);
  }
}

TEST(SavedMessage, RefusesWhatIsNotAWholeSavedMessage) {
  for (const char* bad : {
           "pixel: saved /p/a.jpg (12 byt",                      // cut at the log's limit
           "pixel: saved /p/a.jpg",                              // no size
           ": saved /p/a.jpg (12 bytes)",                        // no phone
           "pi xel: saved /p/a.jpg (12 bytes)",                  // not a phone's name
           "pixel: saved /p/a.jpg (1x bytes)",                   // not a number
           "pixel: saved /p/a.jpg ( bytes)",                     // no number
           "pixel: saved /p/a.jpg (1234567890123456789 bytes)",  // past 18 digits
           "pixel: saved  (12 bytes)",                           // no path
           "pixel: could not save a.jpg (denied)",
           "pixel connected from 10.0.0.2",
       }) {
    EXPECT_FALSE(parse_saved_message(bad)) << bad;
  }
}

TEST(ConnectedMessage, ParsesBackWhatWasWritten) {
  struct Row {
    std::string_view phone, address, text;
  } rows[] = {
      {"pixel", "192.168.1.20", "pixel connected from 192.168.1.20"},
      {"a-b_C", "", "a-b_C connected from "},
  };
  for (const Row& r : rows) {
    const std::string m = connected_message(r.phone, r.address);
    EXPECT_EQ(m, r.text);
    EXPECT_EQ(m.substr(0, connected_prefix(r.phone).size()), connected_prefix(r.phone));
    const std::optional<ConnectedMessage> back = parse_connected_message(m);
    ASSERT_TRUE(back) << m;
    EXPECT_EQ(back->phone, r.phone);
    EXPECT_EQ(back->address, r.address);
  }
  for (const char* bad : {"connected from 1.2.3.4", " connected from 1.2.3.4",
                          "pi xel connected from 1.2.3.4", "pixel: saved a (1 bytes)"}) {
    EXPECT_FALSE(parse_connected_message(bad)) << bad;
  }
}

// The lines for people alone keep their text and are taken by neither parser, so the
// board's history and list-phones never count them, whatever the phone is called.
TEST(PeopleOnlyMessages, AreTakenByNeitherParser) {
  struct Row {
    std::string message, text;
  } rows[] = {
      {session_ended_message("pixel"), "pixel: session ended"},
      {session_ended_message("saved"), "saved: session ended"},
      {session_ended_message("a-b_C"), "a-b_C: session ended"},
      {std::string(stopped_message()), "quill_nest stopped"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.message, r.text);
    EXPECT_FALSE(parse_saved_message(r.message)) << r.message;
    EXPECT_FALSE(parse_connected_message(r.message)) << r.message;
    EXPECT_NE(r.message.rfind(connected_prefix("pixel"), 0), 0u) << r.message;
  }
}

}  // namespace
}  // namespace qn
