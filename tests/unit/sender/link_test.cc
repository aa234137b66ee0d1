// The session from the phone's side against a PC scripted in the test: nothing is sent to a
// PC that cannot prove itself, and wrongly signed answers end the conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_pc.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "sender/link.h"
#include "support/temp_dir.h"
#include "wire/digest.h"
#include "wire/line_transport.h"

namespace qn {
namespace {

using test::FakePc;
using test::kKey;

// Drives PhoneLink against a PC played by a FakePc script that runs beside the test. A session
// begins with HELLO, NONCE and AUTH; after that, HAS lines ask which offers the PC holds and FILE
// lines upload, with one run of request numbers through both. HAVE and SAVED are signed over the
// request number, while MISSING, SEND, ERR and NO come unsigned. The scripts fill pc.lines and the
// captured strings, so the tests read these only after pc.join(). Results come in two layers:
// LinkState for the conversation and FileStatus for the single file.
TEST(SenderLink, APcThatCannotProveItselfGetsNothingMore) {
  // As long as the digest line checked further down, and made of hex digits, so only its value can
  // give it away.
  const std::string forged(64, 'a');
  FakePc pc([&](FakePc& p) { p.handshake(&forged); });
  PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
  EXPECT_EQ(link.open(), LinkState::impostor);
  EXPECT_NE(link.message().find("could not prove"), std::string::npos) << link.message();
  EXPECT_FALSE(link.is_open()) << "the connection is closed at once";
  pc.join();
  // HELLO and AUTH are all the phone may say before the PC has proved itself; a third line would
  // be a command.
  ASSERT_EQ(pc.lines.size(), 2u);
  // rfind with position 0 can match only at the very start, so a result of 0 means the line begins
  // with this text.
  EXPECT_EQ(pc.lines[0].rfind("HELLO cam1 ", 0), 0u);
  EXPECT_EQ(pc.lines[1].rfind("AUTH ", 0), 0u);
  EXPECT_EQ(pc.after_script, "") << "no command after a forged proof";
}

TEST(SenderLink, ARefusalIsShownInThePcsWordsWithoutTheProtocolWord) {
  FakePc pc([](FakePc& p) {
    p.line();
    // The handshake is played by hand here, because the NO has to stand where the PC's answer to
    // AUTH would come.
    p.send("NONCE 00112233445566778899aabbccddeeff\n");
    p.line();
    p.send("NO wrong key for this phone in quill_nest.cfg\n");
  });
  PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
  EXPECT_EQ(link.open(), LinkState::refused);
  EXPECT_EQ(link.message(), "wrong key for this phone in quill_nest.cfg");
}

TEST(SenderLink, AWronglySignedHaveEndsTheRun) {
  FakePc pc([](FakePc& p) {
    p.handshake();
    std::string has = p.line();
    // The number starts after the four characters of "HAS ". In "HAS 1 900 ..." the next space is
    // at 5, so one character is taken and req is "1".
    std::string req = has.substr(4, has.find(' ', 4) - 4);
    // The right key signs the wrong text: for request 1 it covers "have|10". The phone must
    // therefore check the number inside the signature and not merely that the session key was
    // used.
    p.send("HAVE " + p.sign("have|" + req + "0") + "\n");
  });
  PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
  ASSERT_EQ(link.open(), LinkState::ok);
  OfferFeed feed;
  // The fields are path, size, time in whole seconds and the base name's bytes in hex; all but the
  // path go out on the HAS line.
  feed.add({"x/IMG.jpg", 900, 1714397045, "494d472e6a7067"});
  feed.finish();
  int answers = 0;
  EXPECT_EQ(link.ask(feed, 0, [&](std::size_t, const Offer&, const Reply&) { ++answers; }),
            LinkState::impostor);
  EXPECT_EQ(answers, 0);
  pc.join();
  // back() is the last line the PC read, so nothing followed the HAS. The prefix ends in a space
  // because one more field follows, which is not checked here.
  EXPECT_EQ(pc.lines.back().rfind("HAS 1 900 1714397045 494d472e6a7067 ", 0), 0u);
}

TEST(SenderLink, HasRepliesAreMatchedInOrderWhileTheWalkIsStillGoing) {
  // Three full windows and a remainder of 17, so the last batch of replies is smaller than the
  // window.
  constexpr std::size_t kOffers = 3 * kHasWindow + 17;
  FakePc pc([](FakePc& p) {
    p.handshake();
    // Answers only after reading every line: the sender must not wait for replies before
    // its window is full, and must send what it has while the walk is behind.
    std::vector<std::string> reqs;
    for (std::size_t i = 0; i < kOffers; ++i) {
      std::string has = p.line();
      reqs.push_back(has.substr(4, has.find(' ', 4) - 4));
      // reqs is emptied after each batch, so the first test is true once per full window. The
      // second one answers the 17 left over; without it the phone would wait for replies that
      // never come.
      if (reqs.size() % kHasWindow == 0 || i + 1 == kOffers) {
        std::string replies;
        // Every third request number gets MISSING, so a reply matched to the wrong offer shows up
        // as a wrong kind.
        for (const std::string& req : reqs)
          replies +=
              (std::stoul(req) % 3 == 0) ? "MISSING\n" : "HAVE " + p.sign("have|" + req) + "\n";
        p.send(replies);
        reqs.clear();
      }
    }
  });
  PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
  ASSERT_EQ(link.open(), LinkState::ok);
  OfferFeed feed;
  // The offers arrive from a second thread while ask() reads the same feed on this one.
  std::thread walk([&] {
    for (std::size_t i = 0; i < kOffers; ++i) {
      feed.add({std::string("f").append(std::to_string(i)), static_cast<std::int64_t>(i), 1, "66"});
      // Stops the walk with about half a window offered. The PC stays silent until the window is
      // full, so the writer has to go on when the walk does, with no reply to wake it.
      if (i == kHasWindow / 2) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    feed.finish();
  });
  std::vector<ReplyKind> kinds;
  EXPECT_EQ(link.ask(feed, 0,
                     [&](std::size_t i, const Offer&, const Reply& r) {
                       // kinds.size() is the number of replies seen so far, so this fails on a
                       // skipped, repeated or reordered index.
                       EXPECT_EQ(i, kinds.size());
                       kinds.push_back(r.kind);
                     }),
            LinkState::ok);
  walk.join();
  ASSERT_EQ(kinds.size(), kOffers);
  // Offer i travels as request i + 1: index 2 is request 3, the first that the script answers with
  // MISSING.
  for (std::size_t i = 0; i < kOffers; ++i)
    EXPECT_EQ(kinds[i], (i + 1) % 3 == 0 ? ReplyKind::missing : ReplyKind::have) << i;
  link.close();
  pc.join();
  EXPECT_EQ(pc.lines[2].rfind("HAS 1 0 1 66 ", 0), 0u) << "request numbers start at 1";
}

// "f<i>", built without operator+, which mingw's -O3 -Wrestrict misreads in these tests.
std::string offer_path(std::size_t i) {
  std::string path("f");
  path.append(std::to_string(i));
  return path;
}

// The request number of a HAS line.
std::string req_of(const std::string& has) { return has.substr(4, has.find(' ', 4) - 4); }

TEST(SenderLink, AHasRunEndsAtTheFirstReplyThatIsNotAnAnswer) {
  // More offers than the window, with long names: the writer is still at work when the
  // reader stops.
  constexpr std::size_t kOffers = kHasWindow + 100;
  enum class Third { other_line, signed_for_another, hang_up };
  // In each row the first two replies are good and only the third differs, so the expected state
  // and message come from that line alone.
  const struct {
    const char* what;
    Third third;  // what the PC does after answering the first two lines
    LinkState state;
    std::string message;
  } cases[] = {
      {"a line that is no answer", Third::other_line, LinkState::lost,
       "the PC answered HAS with: BUSY"},
      {"HAVE signed for another request", Third::signed_for_another, LinkState::impostor,
       "the PC's answer about f2 is not signed with this phone's key"},
      {"the PC hangs up", Third::hang_up, LinkState::lost, "the connection to the PC was lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePc pc([&](FakePc& p) {
      p.handshake();
      std::string req[3];
      // Only three HAS lines are read before the replies go out; the script leaves the rest of the
      // offers unread.
      for (std::string& r : req) r = req_of(p.line());
      p.send("HAVE " + p.sign("have|" + req[0]) + "\nERR disk full\n");
      switch (c.third) {
        case Third::other_line: p.send("BUSY\n"); break;
        // A genuine signature, but for the first request, sent as the third reply. Replies are
        // matched by order, so it counts as the answer about offer 2, which is why the message
        // names f2.
        case Third::signed_for_another: p.send("HAVE " + p.sign("have|" + req[0]) + "\n"); break;
        case Third::hang_up: p.hang_up(); break;
      }
    });
    PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
    ASSERT_EQ(link.open(), LinkState::ok);
    OfferFeed feed;
    for (std::size_t i = 0; i < kOffers; ++i)
      feed.add({offer_path(i), static_cast<std::int64_t>(i), 1, std::string(600, '6')});
    feed.finish();
    std::vector<std::pair<std::size_t, ReplyKind>> answers;
    EXPECT_EQ(link.ask(feed, 0,
                       [&](std::size_t i, const Offer&, const Reply& r) {
                         answers.emplace_back(i, r.kind);
                       }),
              c.state);
    EXPECT_EQ(link.message(), c.message);
    // Both outcomes, lost and impostor, must leave the link closed without a call to close().
    EXPECT_FALSE(link.is_open());
    pc.join();
    // The third reply must end the run without reaching the callback, so only offers 0 and 1 are
    // reported.
    const std::vector<std::pair<std::size_t, ReplyKind>> want = {{0, ReplyKind::have},
                                                                 {1, ReplyKind::err}};
    EXPECT_EQ(answers, want) << "an ERR is one file's answer; nothing after the run ended";
  }
}

TEST(SenderLink, RequestNumbersRunOnFromTheHasLinesToTheNextCommand) {
  test::TempDir dir;
  const std::string path = dir.join("IMG.jpg");
  ASSERT_TRUE(test::write_file(path, "abc"));
  // The offer sent later carries this time, so it agrees with the file on disk and send_file sees
  // no change.
  std::optional<EntryInfo> info = platform().fs->fs_stat(path);
  ASSERT_TRUE(info.has_value());
  FakePc pc([](FakePc& p) {
    p.handshake();
    // The feed holds five offers but asking starts at index 2, so just three HAS lines come.
    for (int i = 0; i < 3; ++i) p.send("HAVE " + p.sign("have|" + req_of(p.line())) + "\n");
    std::string file = p.line();
    // "FILE " has five characters, so the number starts at 5. A signed HAVE in place of SEND tells
    // the phone that no upload is needed.
    p.send("HAVE " + p.sign("have|" + file.substr(5, file.find(' ', 5) - 5)) + "\n");
  });
  PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
  ASSERT_EQ(link.open(), LinkState::ok);
  OfferFeed feed;
  for (std::size_t i = 0; i < 5; ++i)
    feed.add({offer_path(i), static_cast<std::int64_t>(i), 1, "66"});
  feed.finish();
  std::vector<std::size_t> asked;
  const auto note = [&](std::size_t i, const Offer&, const Reply&) { asked.push_back(i); };
  // A new session asks from where the one before it left off.
  EXPECT_EQ(link.ask(feed, 2, note), LinkState::ok);
  // Starting at the feed's end is valid: it returns ok and writes nothing, which the count of six
  // lines below confirms.
  EXPECT_EQ(link.ask(feed, 5, note), LinkState::ok) << "nothing is left to ask about";
  EXPECT_EQ(asked, (std::vector<std::size_t>{2, 3, 4}));
  Reporter rep(std::nullopt, 1, 3);
  FileResult r;
  EXPECT_EQ(link.send_file({path, 3, info->mtime, "494d472e6a7067"}, rep, r), LinkState::ok);
  EXPECT_EQ(r.status, FileStatus::already_there) << r.reason;
  link.close();
  pc.join();
  // HELLO, AUTH, three HAS and one FILE.
  ASSERT_EQ(pc.lines.size(), 6u);
  // The request number counts this session's commands and not the place in the feed: offer 2,
  // whose size is also 2, goes out as request 1.
  EXPECT_EQ(pc.lines[2].rfind("HAS 1 2 1 66 ", 0), 0u) << pc.lines[2];
  EXPECT_EQ(pc.lines[3].rfind("HAS 2 3 1 66 ", 0), 0u) << pc.lines[3];
  EXPECT_EQ(pc.lines[4].rfind("HAS 3 4 1 66 ", 0), 0u) << pc.lines[4];
  // The FILE takes number 4, straight after the three HAS lines; a count restarted for each kind
  // of command would give 1 here.
  EXPECT_EQ(pc.lines[5].rfind("FILE 4 3 ", 0), 0u) << pc.lines[5];
}

TEST(SenderLink, WhatIsReadyGoesOutBeforeTheWriterWaitsForTheWalk) {
  // The walk brings the next offers only once the first ones are answered: a writer that
  // held their lines back while it waited for the walk would never be answered.
  constexpr std::size_t kOffers = 6, kFirst = 3;
  FakePc pc([](FakePc& p) {
    p.handshake();
    for (std::size_t i = 0; i < kOffers && p.line() != "<none>"; ++i) p.send("MISSING\n");
  });
  PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
  ASSERT_EQ(link.open(), LinkState::ok);
  OfferFeed feed;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t answered = 0;
  // Written by the walk thread and read here only after walk.join(), which makes the plain bool
  // enough.
  bool in_time = true;
  std::thread walk([&] {
    for (std::size_t i = 0; i < kOffers; ++i) {
      if (i == kFirst) {
        std::unique_lock<std::mutex> hold(mu);
        // Far longer than a correct writer takes: only there so that a wrong one fails.
        in_time = cv.wait_for(hold, std::chrono::seconds(20), [&] { return answered == kFirst; });
      }
      feed.add({offer_path(i), static_cast<std::int64_t>(i), 1, "66"});
    }
    feed.finish();
  });
  EXPECT_EQ(link.ask(feed, 0,
                     [&](std::size_t, const Offer&, const Reply& r) {
                       EXPECT_EQ(r.kind, ReplyKind::missing);
                       {
                         // The inner block frees the mutex before notify_all, so the woken walk
                         // thread can take it at once.
                         std::lock_guard<std::mutex> hold(mu);
                         ++answered;
                       }
                       cv.notify_all();
                     }),
            LinkState::ok);
  walk.join();
  EXPECT_TRUE(in_time) << "the first lines were held back while the walk was behind";
  EXPECT_EQ(answered, kOffers);
  link.close();
  pc.join();
}

TEST(SenderLink, UploadResumesAtTheOffsetAndDigestsTheWholeFile) {
  test::TempDir dir;
  // Five pieces and a bit: the digest's ring of buffers goes round more than once.
  constexpr std::size_t kSize = 5 * 262144 + 4321;
  std::string data(kSize, '\0');
  // i * 31 alone repeats every 256 bytes, and 262144 is a multiple of 256, so all full pieces
  // would be alike and a mixed-up buffer would go unnoticed. i / 1000 shifts the pattern: the
  // second piece starts with 262 added.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 1000);
  const std::string path = dir.join("IMG.jpg");
  ASSERT_TRUE(test::write_file(path, data));
  std::optional<EntryInfo> info = platform().fs->fs_stat(path);
  ASSERT_TRUE(info.has_value());

  struct Case {
    const char* what;
    // The offset that the PC names in its SEND. 600001 is 2 * 262144 + 75713, inside the third
    // piece; kSize leaves no bytes to send, yet the digest line is still due.
    std::int64_t resume;
    bool good_saved;
    LinkState state;
    FileStatus status;
  } cases[] = {
      // clang-format off
      {"fresh upload, SAVED signed", 0, true, LinkState::ok, FileStatus::sent},
      {"resumed mid-file", 600001, true, LinkState::ok, FileStatus::sent},
      {"resumed at a piece boundary", 2 * 262144, true, LinkState::ok, FileStatus::sent},
      {"PC already holds every byte", static_cast<std::int64_t>(kSize), true, LinkState::ok, FileStatus::sent},
      {"SAVED signed wrongly", 1000, false, LinkState::impostor, FileStatus::failed},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before pc because the script writes to them by reference; they have to outlive it.
    std::string got, digest_line, want_digest, file_line;
    FakePc pc([&](FakePc& p) {
      p.handshake();
      file_line = p.line();
      std::string req = file_line.substr(5, file_line.find(' ', 5) - 5);
      p.send("SEND " + std::to_string(c.resume) + "\n");
      // Takes exactly the bytes after the offset, so what follows is read as the digest line.
      // Surplus bytes from the phone would end up in that line and spoil the comparison.
      got = p.bytes(data.size() - static_cast<std::size_t>(c.resume));
      digest_line = p.line();
      // The expected digest is keyed with the session key and covers request, size, time and name
      // as well as the content, so it fits this one upload only.
      Hmac mac(p.session_key.data(), p.session_key.size());
      mac.feed("data|" + req + "|" + std::to_string(kSize) + "|" + std::to_string(info->mtime) +
               "|" + "494d472e6a7067|");
      // All of the data goes in, whatever the offset: the phone has to read and digest the part
      // that it does not send as well.
      mac.feed(data);
      Digest d = mac.finish();
      want_digest = to_hex(d.data(), d.size());
      // With "9" appended the signature for request 1 covers "saved|19", so the phone must not
      // take the file as stored.
      p.send("SAVED " + p.sign("saved|" + req + (c.good_saved ? "" : "9")) + "\n");
    });
    PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
    ASSERT_EQ(link.open(), LinkState::ok);
    Reporter rep(std::nullopt, 1, static_cast<std::int64_t>(kSize));
    FileResult r;
    Offer o{path, static_cast<std::int64_t>(kSize), info->mtime, "494d472e6a7067"};
    EXPECT_EQ(link.send_file(o, rep, r), c.state);
    EXPECT_EQ(r.status, c.status) << r.reason;
    // resumed_at is checked only for a file that was sent; the wrongly signed case makes no claim
    // about it.
    if (c.status == FileStatus::sent) {
      EXPECT_EQ(r.resumed_at, c.resume);
    }
    link.close();
    pc.join();
    // The number is 1 because FILE is the first command of this session; the handshake uses up
    // none.
    EXPECT_EQ(file_line.rfind("FILE 1 " + std::to_string(kSize) + " " +
                                  std::to_string(info->mtime) + " 494d472e6a7067 ",
                              0),
              0u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of up to 1.3
    // million bytes.
    EXPECT_TRUE(got == data.substr(static_cast<std::size_t>(c.resume)))
        << "only the bytes after the offset";
    EXPECT_EQ(digest_line, want_digest);
  }
}

TEST(SenderLink, AFileChangedWhileBeingSentIsNeverStored) {
  test::TempDir dir;
  const std::string path = dir.join("IMG.jpg");
  ASSERT_TRUE(test::write_file(path, std::string(5000, 'x')));
  std::optional<EntryInfo> info = platform().fs->fs_stat(path);
  ASSERT_TRUE(info.has_value());
  std::string digest_line, want_digest;
  FakePc pc([&](FakePc& p) {
    p.handshake();
    std::string file = p.line();
    std::string req = file.substr(5, file.find(' ', 5) - 5);
    // Written to after it was offered: same size, a new time. (Not through an exclusive
    // open: the sender's read handle shares only reading and writing.)
    std::error_code ec;
    auto p_fs = test::to_fs_path(path);
    // This happens after the FILE line has arrived and before SEND, so the phone has already named
    // the old time and has sent no content yet.
    std::filesystem::last_write_time(
        p_fs, std::filesystem::last_write_time(p_fs, ec) + std::chrono::seconds(60), ec);
    p.send("SEND 0\n");
    std::string bytes = p.bytes(5000);
    digest_line = p.line();
    Hmac mac(p.session_key.data(), p.session_key.size());
    // Built from the offered time and the received bytes, so it is the digest that would have
    // matched had the file stayed as it was.
    mac.feed("data|" + req + "|5000|" + std::to_string(info->mtime) + "|494d472e6a7067|");
    mac.feed(bytes);
    Digest d = mac.finish();
    want_digest = to_hex(d.data(), d.size());
    p.send("ERR file check failed, tap again\n");
  });
  PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
  ASSERT_EQ(link.open(), LinkState::ok);
  Reporter rep(std::nullopt, 1, 5000);
  FileResult r;
  // The link stays ok although the file fails: an ERR concerns one file, and the session can go on
  // to the next.
  EXPECT_EQ(link.send_file({path, 5000, info->mtime, "494d472e6a7067"}, rep, r), LinkState::ok);
  EXPECT_EQ(r.status, FileStatus::failed);
  EXPECT_NE(r.reason.find("changed while sending"), std::string::npos) << r.reason;
  link.close();
  pc.join();
  // The length is checked first, because an empty or cut-off line would also differ from
  // want_digest and pass the check below.
  ASSERT_EQ(digest_line.size(), 64u);
  EXPECT_NE(digest_line, want_digest) << "a digest that cannot match makes the PC discard the mix";
}

// A reply may trickle in a byte at a time, each byte well within any receive time-out: the
// time is the whole line's, so the phone gives up on it instead of waiting as long as the
// PC cares to drip.
TEST(SenderLink, EachReplyHasItsTimeHoweverThePcTricklesIt) {
  // Dripped, every line below takes several times the deadline to arrive.
  constexpr int kTimeoutMs = 400, kDripMs = 120;
  enum class Stall { nonce, ok, has, file, upload };
  const struct {
    const char* what;
    Stall stall;
    bool drip;  // the reply trickles in; else it never comes
    std::string message;
  } cases[] = {
      {"NONCE a byte at a time", Stall::nonce, true, "did not finish the handshake within 400 ms"},
      {"no answer to AUTH", Stall::ok, false, "did not finish the handshake within 400 ms"},
      {"HAS answered a byte at a time", Stall::has, true,
       "the PC did not answer HAS within 400 ms"},
      {"no answer to FILE", Stall::file, false, "the PC did not answer FILE within 400 ms"},
      {"FILE answered a byte at a time", Stall::file, true,
       "the PC did not answer FILE within 400 ms"},
      {"the upload answered a byte at a time", Stall::upload, true,
       "the PC did not answer the upload within 400 ms"},
  };
  test::TempDir dir;
  const std::string path = dir.join("IMG.jpg");
  ASSERT_TRUE(test::write_file(path, "abc"));
  std::optional<EntryInfo> info = platform().fs->fs_stat(path);
  ASSERT_TRUE(info.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePc pc([&](FakePc& p) {
      // Silence is the script's end: the PC then waits for the phone to close.
      const auto reply = [&](const std::string& text) {
        // Even the shortest reply, the 8 bytes of "MISSING\n", takes nearly a second at 120 ms a
        // byte, while no single gap comes near 400 ms. Only a deadline for the whole line can end
        // the wait.
        if (c.drip) p.drip(text, kDripMs);
      };
      // The null stands where the first test passes a forged proof: this handshake is wrong in
      // nothing but its pace.
      if (c.stall == Stall::nonce) return p.handshake(nullptr, kDripMs);
      // Reads AUTH and then says nothing, so the phone is left waiting for the PC's proof.
      if (c.stall == Stall::ok) {
        p.line();
        p.send("NONCE 00112233445566778899aabbccddeeff\n");
        p.line();
        return;
      }
      p.handshake();
      const std::string command = p.line();
      switch (c.stall) {
        case Stall::has: reply("MISSING\n"); break;
        case Stall::file: reply("ERR the PC cannot write to the folder\n"); break;
        default:
          // The upload case has to take the three bytes and the digest line first, so that the
          // phone is waiting for SAVED when the drip begins. The reply is properly signed; only
          // its slowness can fail it.
          p.send("SEND 0\n");
          p.bytes(3);
          p.line();
          reply("SAVED " + p.sign("saved|" + command.substr(5, command.find(' ', 5) - 5)) + "\n");
          break;
      }
    });
    // The last argument is the reply deadline in milliseconds; the other tests leave it at its
    // default.
    PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey, kTimeoutMs);
    const LinkState opened = link.open();
    // These two stall during the handshake, so open() itself fails and there is no session to ask
    // or send with.
    if (c.stall == Stall::nonce || c.stall == Stall::ok) {
      EXPECT_EQ(opened, LinkState::lost);
    } else if (c.stall == Stall::has) {
      ASSERT_EQ(opened, LinkState::ok);
      OfferFeed feed;
      feed.add({path, 3, info->mtime, "494d472e6a7067"});
      feed.finish();
      int answers = 0;
      EXPECT_EQ(link.ask(feed, 0, [&](std::size_t, const Offer&, const Reply&) { ++answers; }),
                LinkState::lost);
      EXPECT_EQ(answers, 0);
    } else {
      ASSERT_EQ(opened, LinkState::ok);
      Reporter rep(std::nullopt, 1, 3);
      FileResult r;
      EXPECT_EQ(link.send_file({path, 3, info->mtime, "494d472e6a7067"}, rep, r), LinkState::lost);
      EXPECT_EQ(r.status, FileStatus::failed);
      // For a file, the reason given to the user is the whole text; the link's own message is
      // searched below, as the handshake texts are only part of a sentence.
      EXPECT_EQ(r.reason, c.message);
    }
    EXPECT_NE(link.message().find(c.message), std::string::npos) << link.message();
    EXPECT_FALSE(link.is_open());
  }
}

// NO and ERR need no proof from the PC; whatever it writes reaches the user without a
// control character that could steer the terminal.
TEST(SenderLink, ThePcsTextIsShownWithoutItsControlCharacters) {
  enum class At { refusal, file_err, file_other, has_other };
  const struct {
    const char* what;
    At at;
    // What the PC sends and what the user sees. Each control character becomes one "?" and the
    // harmless rest of an escape sequence stays. The pair c2 9b is a single control character in
    // UTF-8 and gives one "?", while c3 bc is a letter and is kept.
    std::string line, shown;
  } cases[] = {
      {"a refusal", At::refusal, "NO wrong key\x1b[2J\x1b]0;pwned\x07", "wrong key?[2J?]0;pwned?"},
      {"an ERR for a file", At::file_err, "ERR disk \x1b[31mfull\x9b",
       "the PC says: disk ?[31mfull?"},
      {"a line that is no answer to FILE", At::file_other, "BUSY \x1b[H\xc2\x9b f\xc3\xbcr",
       "the PC answered FILE with: BUSY ?[H? f\xc3\xbcr"},
      {"a line that is no answer to HAS", At::has_other, "WAIT \x1b[5n",
       "the PC answered HAS with: WAIT ?[5n"},
  };
  test::TempDir dir;
  const std::string path = dir.join("IMG.jpg");
  ASSERT_TRUE(test::write_file(path, "abc"));
  std::optional<EntryInfo> info = platform().fs->fs_stat(path);
  ASSERT_TRUE(info.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePc pc([&](FakePc& p) {
      // The NO must answer AUTH, so this handshake is played by hand; the other cases finish it
      // and then answer the first command.
      if (c.at == At::refusal) {
        p.line();
        p.send("NONCE 00112233445566778899aabbccddeeff\n");
        p.line();
      } else {
        p.handshake();
        p.line();
      }
      p.send(c.line + "\n");
    });
    PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
    if (c.at == At::refusal) {
      EXPECT_EQ(link.open(), LinkState::refused);
      EXPECT_EQ(link.message(), c.shown);
      continue;
    }
    ASSERT_EQ(link.open(), LinkState::ok);
    if (c.at == At::has_other) {
      OfferFeed feed;
      feed.add({path, 3, info->mtime, "494d472e6a7067"});
      feed.finish();
      // A line that is neither HAVE, MISSING nor ERR ends the session, since later replies could
      // no longer be matched to their requests.
      EXPECT_EQ(link.ask(feed, 0, [](std::size_t, const Offer&, const Reply&) {}), LinkState::lost);
      EXPECT_EQ(link.message(), c.shown);
      continue;
    }
    Reporter rep(std::nullopt, 1, 3);
    FileResult r;
    link.send_file({path, 3, info->mtime, "494d472e6a7067"}, rep, r);
    // The two cases left, the ERR and the line that is no answer, are judged by the file's result
    // alone.
    EXPECT_EQ(r.status, FileStatus::failed);
    EXPECT_EQ(r.reason, c.shown);
  }
}

// Reports path as rewritten in place once its reading has begun: the same size and the
// same whole second, only the finer times moved, as a rewrite within that second leaves
// them.
class RewrittenFs final : public ForwardingFs {
 public:
  // The steps are in nanoseconds and are added to what the real file system reports. That file
  // system is used by reference and must outlive this object.
  RewrittenFs(Fs& real, std::string path, std::int64_t mtime_ns_step, std::int64_t ctime_ns_step)
      : ForwardingFs(real),
        path_(std::move(path)),
        mtime_ns_step_(mtime_ns_step),
        ctime_ns_step_(ctime_ns_step) {}
  IoResult fs_read(File f, void* buf, std::size_t n) noexcept override {
    // Set before the read is passed on, so a look taken after even the first piece already sees
    // the moved times.
    read_ = true;
    return ForwardingFs::fs_read(f, buf, n);
  }
  std::optional<EntryInfo> fs_stat(const std::string& path) noexcept override {
    std::optional<EntryInfo> info = ForwardingFs::fs_stat(path);
    // The path is compared as text, so the sender has to look the file up under the same spelling
    // as was given here.
    if (info && path == path_ && read_) {
      // info is fresh from each call, so the step is added once and does not pile up over several
      // looks. The whole-second mtime is left alone.
      info->mtime_ns += mtime_ns_step_;
      info->ctime_ns += ctime_ns_step_;
    }
    return info;
  }

 private:
  std::string path_;
  std::int64_t mtime_ns_step_, ctime_ns_step_;
  bool read_ = false;  // only the sender's thread reads and looks
};

TEST(SenderLink, AFileRewrittenWithinTheSecondIsFailedNeverSent) {
  test::TempDir dir;
  const std::string path = dir.join("IMG.jpg");
  const std::string data(5000, 'x');
  ASSERT_TRUE(test::write_file(path, data));
  const struct {
    const char* what;
    std::int64_t mtime_ns_step, ctime_ns_step;
    bool pc_saves;  // the PC answers SAVED, as one that ignored the digest would; else ERR
    // A change that the phone noticed outweighs the PC's answer: the second row expects failed
    // although the PC says SAVED.
    FileStatus status;
    // The text adds that the PC discarded the file only where the PC answered with ERR.
    std::string reason;
  } cases[] = {
      {"its change time moved", 0, 1, false, FileStatus::failed,
       "it changed while sending; the PC discarded it, send it again"},
      {"its last write moved by a nanosecond", 1, 0, true, FileStatus::failed,
       "it changed while sending"},
      {"both moved", 1000, 1000, false, FileStatus::failed,
       "it changed while sending; the PC discarded it, send it again"},
      {"nothing moved", 0, 0, true, FileStatus::sent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RewrittenFs fs(*os_platform().fs, path, c.mtime_ns_step, c.ctime_ns_step);
    Platform doubled = os_platform();
    doubled.fs = &fs;
    // Declared after fs and doubled, so it is destroyed before them and the platform in use does
    // not point to a file system that is gone.
    ScopedPlatform use(doubled);
    // Nothing has been read yet, so this returns the real times, as the walk would have seen them
    // before the upload.
    std::optional<EntryInfo> info = platform().fs->fs_stat(path);  // the walk's look
    ASSERT_TRUE(info.has_value());
    std::string digest_line, want_digest;
    FakePc pc([&](FakePc& p) {
      p.handshake();
      std::string file = p.line();
      std::string req = file.substr(5, file.find(' ', 5) - 5);
      p.send("SEND 0\n");
      std::string bytes = p.bytes(data.size());
      digest_line = p.line();
      Hmac mac(p.session_key.data(), p.session_key.size());
      // The whole second and the bytes are the same in every row, so this digest would match by
      // itself. The phone has to spoil its own digest line when the finer times have moved.
      mac.feed("data|" + req + "|5000|" + std::to_string(info->mtime) + "|494d472e6a7067|");
      mac.feed(bytes);
      Digest d = mac.finish();
      want_digest = to_hex(d.data(), d.size());
      p.send(c.pc_saves ? "SAVED " + p.sign("saved|" + req) + "\n"
                        : "ERR file check failed, tap again\n");
    });
    PhoneLink link("127.0.0.1", pc.port(), "cam1", kKey);
    ASSERT_EQ(link.open(), LinkState::ok);
    Reporter rep(std::nullopt, 1, 5000);
    FileResult r;
    EXPECT_EQ(link.send_file({path, 5000, info->mtime, "494d472e6a7067"}, rep, r), LinkState::ok);
    EXPECT_EQ(r.status, c.status) << r.reason;
    EXPECT_EQ(r.reason, c.reason);
    // The result is also put through the Reporter, to show that a changed file is counted as
    // failed and not as sent.
    rep.file_done(path, r);
    const Totals t = rep.finish(false);
    EXPECT_EQ(t.sent, c.status == FileStatus::sent ? 1 : 0);
    EXPECT_EQ(t.failed, c.status == FileStatus::failed ? 1 : 0);
    link.close();
    pc.join();
    // Compares two truth values, so it checks both ways: a changed file's digest must not match,
    // and an unchanged file's must.
    EXPECT_EQ(digest_line == want_digest, c.status == FileStatus::sent)
        << "only an unchanged file's digest line can match what the PC received";
  }
}

}  // namespace
}  // namespace qn
