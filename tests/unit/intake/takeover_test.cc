// A phone back from a silent drop offers its file on a new session while the old session
// still holds the partial file: the old one lets it go with what it took, and the new one
// resumes from there. A holder that still receives, or one of another phone, keeps it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "intake/partial_holds.h"
#include "intake/upload.h"
#include "intake_fixture.h"
#include "phone.h"
#include "test_clock.h"

namespace qn {
namespace {

using test::IntakeTest;
using test::kMtime;
using test::Op;

// Waits in real time until done() holds; false after 20 s.
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// A guard that lets every receive through, standing for one the session had set.
class PassGuard final : public ReceiveGuard {
 public:
  bool before_receive(Socket) noexcept override { return true; }
};

class TakeoverTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    Platform p = fp_.platform();
    p.sys = &clock_;
    use_clock_.emplace(p);
  }

  // A session of the phone with the id id.
  std::unique_ptr<test::TestSession> session_of(std::string_view id) {
    auto ts = session();
    ts->session.phone_id = id;
    return ts;
  }
  // Sends bytes as the phone and waits until the upload took them and waits for more: two
  // looks for bytes begun after the send.
  void send_and_wait_taken(test::TestSession& ts, std::string_view bytes) {
    const int looks = fp_.calls(Op::net_wait_readable);
    ASSERT_TRUE(test::send_text(ts.link.client, bytes));
    ASSERT_TRUE(eventually([&] { return fp_.calls(Op::net_wait_readable) >= looks + 2; }));
  }
  // The older session's phone has been silent long enough to count as gone.
  void fall_silent() { clock_.offset_ms += kTakeoverQuietMs; }
  std::string interrupted_line(std::size_t at, std::size_t of) const {
    return "pixel: IMG_1234.jpg interrupted at " + std::to_string(at) + " of " +
           std::to_string(of) + " bytes, will continue next time";
  }
  std::string saved_line(std::size_t size) const {
    return "pixel: saved " + in_phone_dir("IMG_1234.jpg") + " (" + std::to_string(size) + " bytes)";
  }

  test::TestClock clock_{*fp_.platform().sys};
  std::optional<ScopedPlatform> use_clock_;
};

TEST_F(TakeoverTest, ASilentUploadOfTheSamePhoneGivesItsBytesToTheNewerOffer) {
  const std::string file = test::bytes_of_size(900);
  auto old_session = session_of("id-pixel");
  PassGuard before;  // the command loop's, say: the upload puts it back
  old_session->reader->set_guard(&before);
  test::UploadRun old_run(old_session->session, test::make_offer("IMG_1234.jpg", 900, kMtime, "1"));
  ASSERT_EQ(test::read_line(old_session->link.client), "SEND 0");
  send_and_wait_taken(*old_session, std::string_view(file).substr(0, 500));
  fall_silent();

  auto new_session = session_of("id-pixel");
  const auto offered = std::chrono::steady_clock::now();
  const test::Exchange ex =
      run_exchange(*new_session, test::make_offer("IMG_1234.jpg", 900, kMtime, "2"), file);
  EXPECT_LT(ms_since(offered), kTakeoverWaitMs);
  EXPECT_EQ(ex.first, "SEND 500");  // what the old session took, none of it lost
  EXPECT_EQ(ex.reply, saved_reply(*new_session, "2"));
  EXPECT_EQ(old_run.finish(), UploadEnd::end_session);
  EXPECT_EQ(old_session->reader->guard(), &before);
  EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);
  EXPECT_EQ(log(), (std::vector<std::string>{interrupted_line(500, 900), saved_line(900)}));
}

TEST_F(TakeoverTest, AnUploadStillReceivingOrOfAnotherPhoneKeepsItsFile) {
  const struct {
    const char* what;
    const char* newer_id;
    bool silent;
  } cases[] = {
      // clang-format off
      {"a second offer of the same phone while the first still receives", "id-pixel", false},
      {"another phone of the same name, the holder silent", "id-tablet", true},
  };
  // clang-format on
  const std::string file = test::bytes_of_size(900);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t logged = log().size();
    auto old_session = session_of("id-pixel");
    const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime, "1");
    test::UploadRun old_run(old_session->session, offer);
    ASSERT_EQ(test::read_line(old_session->link.client), "SEND 0");
    send_and_wait_taken(*old_session, std::string_view(file).substr(0, 500));
    if (c.silent) fall_silent();

    {
      auto other = session_of(c.newer_id);
      const auto offered = std::chrono::steady_clock::now();
      const test::Exchange ex =
          run_exchange(*other, test::make_offer("IMG_1234.jpg", 900, kMtime, "2"), file);
      EXPECT_EQ(ex.first, "ERR this file is already being received");
      EXPECT_EQ(ex.end, UploadEnd::replied);
      EXPECT_LT(ms_since(offered), kTakeoverWaitMs / 2);  // not even waited for
    }

    // The first upload was not disturbed: it goes on to the end.
    ASSERT_TRUE(test::send_text(old_session->link.client, std::string_view(file).substr(500)));
    ASSERT_TRUE(test::send_text(old_session->link.client,
                                test::data_digest(old_session->key, offer, file) + "\n"));
    EXPECT_EQ(test::read_line(old_session->link.client), saved_reply(*old_session, "1"));
    EXPECT_EQ(old_run.finish(), UploadEnd::replied);
    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("pixel: cannot write in " + partial_dir_ + " (", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], saved_line(900));
    ASSERT_TRUE(test::remove_tree(folder_));
  }
}

// The old session is busy with the disk when it is asked and lets go only later: the newer
// offer is turned away after its wait, and the phone's next offer resumes.
TEST_F(TakeoverTest, AHolderThatDoesNotLetGoInTimeStillTurnsTheOfferAway) {
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  bool go_on = false;
  fp_.watch(Op::fs_write, [&](const std::string& path) {
    if (path.find(partial_dir_) == std::string::npos) return;
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  });
  const std::size_t size = kTransferPiece + 1000;
  const std::string file = test::bytes_of_size(size);
  auto old_session = session_of("id-pixel");
  test::UploadRun old_run(
      old_session->session,
      test::make_offer("IMG_1234.jpg", static_cast<std::int64_t>(size), kMtime));
  ASSERT_EQ(test::read_line(old_session->link.client), "SEND 0");
  ASSERT_TRUE(
      test::send_text(old_session->link.client, std::string_view(file).substr(0, kTransferPiece)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return writing; }));
  }
  fall_silent();
  clock_.skip_sleeps = true;  // the newer offer's wait passes at once

  {
    auto newer = session_of("id-pixel");
    const test::Exchange ex = run_exchange(
        *newer, test::make_offer("IMG_1234.jpg", static_cast<std::int64_t>(size), kMtime, "2"),
        file);
    EXPECT_EQ(ex.first, "ERR this file is already being received");
    EXPECT_EQ(ex.end, UploadEnd::replied);
  }
  {
    std::lock_guard lock(mu);
    go_on = true;
  }
  cv.notify_all();
  // Asked, the old session ends at its next receive, with the piece it was writing kept.
  EXPECT_EQ(old_run.finish(), UploadEnd::end_session);
  fp_.watch(Op::fs_write, {});
  clock_.skip_sleeps = false;
  const std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("pixel: cannot write in " + partial_dir_ + " (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], interrupted_line(kTransferPiece, size));

  auto next = session_of("id-pixel");
  const test::Exchange ex = run_exchange(
      *next, test::make_offer("IMG_1234.jpg", static_cast<std::int64_t>(size), kMtime, "3"), file);
  EXPECT_EQ(ex.first, "SEND " + std::to_string(kTransferPiece));
  EXPECT_EQ(ex.reply, saved_reply(*next, "3"));
  EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);
}

}  // namespace
}  // namespace qn
