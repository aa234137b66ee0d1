/*
 * Pins the wire text of the server's error and refusal replies in both directions: from a reason
 * to its line and bare text, and from a received line back to the reason. The first two tests
 * complement each other, one showing that listed lines are recognised, the other that near misses
 * are not. The last sends replies over a socket pair and compares the bytes that arrive.
 */
#include "wire/replies.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/socket_pair.h"

namespace qn {
namespace {

// Phones in the field match these texts: each stays byte for byte as it is.
TEST(Replies, EveryReasonHasItsText) {
  struct Case {
    ErrReason reason;
    std::string_view line;
  };
  const Case cases[] = {
      {ErrReason::bad_file_name, "ERR bad file name\n"},
      {ErrReason::no_folder, "ERR no folder set in quill_nest.cfg\n"},
      {ErrReason::no_space, "ERR not enough space on the PC disk\n"},
      {ErrReason::cannot_write, "ERR the PC cannot write to the folder\n"},
      {ErrReason::already_receiving, "ERR this file is already being received\n"},
      {ErrReason::check_failed, "ERR file check failed, tap again\n"},
      {ErrReason::cannot_save, "ERR the PC could not save the file\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_line(c.reason), c.line);
    // Cuts the four bytes of "ERR " and the final LF: "ERR bad file name\n" has 18 bytes, so 13
    // remain, "bad file name".
    EXPECT_EQ(reason_text(c.reason), c.line.substr(4, c.line.size() - 5));
    EXPECT_EQ(err_reason_of(c.line.substr(0, c.line.size() - 1)), c.reason) << c.line;
  }
  const struct {
    Refusal refusal;
    std::string_view line;
  } refusals[] = {
      {Refusal::unknown_phone, "NO this phone is not in quill_nest.cfg on the PC\n"},
      {Refusal::wrong_key, "NO wrong key for this phone in quill_nest.cfg\n"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(reply_line(c.refusal), c.line);
    // "NO " is one byte shorter than "ERR ", hence 3 and 4 here.
    EXPECT_EQ(reason_text(c.refusal), c.line.substr(3, c.line.size() - 4));
    EXPECT_EQ(refusal_of(c.line.substr(0, c.line.size() - 1)), c.refusal) << c.line;
  }
}

// Only a whole known line names a reason; its LF, a prefix or the other word do not.
TEST(Replies, OtherLinesNameNoReason) {
  for (std::string_view line : {"ERR bad file name\n", "ERR bad file", "ERR bad file name!",
                                "NO bad file name", "ERR", "", "ERR some later reason"})
    EXPECT_FALSE(err_reason_of(line).has_value()) << line;
  for (std::string_view line : {"NO wrong key", "ERR wrong key for this phone in quill_nest.cfg",
                                "NO wrong key for this phone in quill_nest.cfg\n"})
    EXPECT_FALSE(refusal_of(line).has_value()) << line;
  // The prefix checks accept unknown text after the word, but need the blank: NONCE also begins
  // with NO.
  EXPECT_TRUE(is_err_line("ERR anything"));
  EXPECT_FALSE(is_err_line("ERRx"));
  EXPECT_TRUE(is_no_line("NO anything"));
  EXPECT_FALSE(is_no_line("NONCE 1f"));
}

TEST(Replies, SentAsTheWholeLine) {
  test::SocketPair p = test::make_socket_pair();
  ASSERT_TRUE(p.server.valid()) << "no socket pair";
  EXPECT_TRUE(send_reply(p.server, ErrReason::no_space));
  EXPECT_TRUE(send_reply(p.server, Refusal::wrong_key));
  // Closing the sending end lets the read below reach end of stream.
  platform().net->net_close(p.server);
  // Drops the closed handle so close_pair is not given it again.
  p.server = Socket{};
  EXPECT_EQ(test::read_to_end(p.client),
            "ERR not enough space on the PC disk\nNO wrong key for this phone in quill_nest.cfg\n");
  test::close_pair(p);
}

}  // namespace
}  // namespace qn
