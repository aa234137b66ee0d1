#include "tray/notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn {
namespace {

constexpr std::uint64_t kSecond = 1000;

// A service whose list of recent saves grows as a test adds to it, polled at a clock the test
// moves, as the tray polls the page.
class Batching : public ::testing::Test {
 protected:
  void SetUp() override {
    status_.mode = ServiceMode::listening;
    poll();  // the first sight of the service: nothing new yet
  }

  void save(const std::string& phone, const std::string& name, std::int64_t size,
            bool duplicate = false) {
    SavedFile f;
    f.time = "2026-12-20 10:00:00";
    f.phone = phone;
    // Every save its own entry, as the service's renamed copies are.
    const std::size_t dot = name.rfind('.');
    const std::string serial = "-" + std::to_string(serial_++);
    f.name =
        dot == std::string::npos ? name + serial : name.substr(0, dot) + serial + name.substr(dot);
    f.size = size;
    f.duplicate = duplicate;
    status_.recent.insert(status_.recent.begin(), f);
  }
  void uploading(const std::string& phone, bool on) {
    status_.uploads.clear();
    if (!on) return;
    UploadNow u;
    u.phone = phone;
    u.file = "big.mp4";
    status_.uploads.push_back(u);
  }
  // One poll after dt: the texts of the notices due.
  std::vector<std::string> poll(std::uint64_t dt = 0, bool answers = true) {
    now_ += dt;
    std::vector<std::string> out;
    for (const Notice& n : batcher_.feed(answers ? std::optional(status_) : std::nullopt, now_)) {
      out.push_back(n.text());
    }
    return out;
  }
  using Texts = std::vector<std::string>;

  NoticeBatcher batcher_;
  ServiceStatus status_;
  std::uint64_t now_ = 1'000'000;
  int serial_ = 0;
};

TEST_F(Batching, SavesBeforeTheTrayStartedAreNotAnnounced) {
  NoticeBatcher fresh;
  save("Pixel-7", "old.jpg", 10);
  EXPECT_TRUE(fresh.feed(status_, now_).empty());
  EXPECT_TRUE(fresh.feed(status_, now_ + 10 * kSecond).empty());
  save("Pixel-7", "new.jpg", 10);
  EXPECT_TRUE(fresh.feed(status_, now_ + 11 * kSecond).empty());
  EXPECT_EQ(fresh.feed(status_, now_ + 15 * kSecond).size(), 1u);
}

TEST_F(Batching, OneNoticePerBatchOnceThePhoneIsQuiet) {
  for (int i = 0; i < 12; ++i) {
    save("Pixel-7", "IMG.jpg", 125'000'000);
    EXPECT_EQ(poll(kSecond), Texts{}) << "still arriving";
  }
  EXPECT_EQ(poll(2 * kSecond), Texts{});
  EXPECT_EQ(poll(kSecond), Texts{"12 photos from Pixel-7, 1.4 GB"});
  EXPECT_EQ(poll(10 * kSecond), Texts{}) << "shown once";
}

TEST_F(Batching, WordsAndSizes) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> files;
    std::string text;
  } rows[] = {
      {"one photo", {{"a.JPG", 1536}}, "1 photo from P, 1.5 KB"},
      {"small", {{"a.heic", 100}, {"b.png", 23}}, "2 photos from P, 123 bytes"},
      {"one other file makes files",
       {{"a.jpg", 1 << 20}, {"notes.txt", 1 << 20}},
       "2 files from P, 2.0 MB"},
      {"a file without an extension", {{"README", 0}}, "1 file from P, 0 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& [name, size] : r.files) save("P", name, size);
    EXPECT_EQ(poll(kSecond), Texts{});
    EXPECT_EQ(poll(NoticeBatcher::kPerPhoneGapMs), Texts{r.text});
  }
}

TEST_F(Batching, DuplicatesAreNotNews) {
  save("P", "a.jpg", 5, /*duplicate=*/true);
  EXPECT_EQ(poll(10 * kSecond), Texts{});
  save("P", "a.jpg", 5, true);
  save("P", "b.jpg", 7);
  EXPECT_EQ(poll(kSecond), Texts{});
  EXPECT_EQ(poll(NoticeBatcher::kQuietMs), Texts{"1 photo from P, 7 bytes"});
}

TEST_F(Batching, AtMostOneAMinutePerPhone) {
  save("Pixel-7", "a.jpg", 1);
  EXPECT_EQ(poll(kSecond), Texts{});
  EXPECT_EQ(poll(NoticeBatcher::kQuietMs).size(), 1u);
  // A second batch soon after waits out the minute, gathering what comes meanwhile.
  save("Pixel-7", "b.jpg", 1);
  EXPECT_EQ(poll(10 * kSecond), Texts{});
  save("Pixel-7", "c.jpg", 1);
  EXPECT_EQ(poll(10 * kSecond), Texts{});
  EXPECT_EQ(poll(NoticeBatcher::kPerPhoneGapMs - 21 * kSecond), Texts{});
  EXPECT_EQ(poll(kSecond), Texts{"2 photos from Pixel-7, 2 bytes"});
}

TEST_F(Batching, PhonesAreCountedApart) {
  save("Pixel-7", "a.jpg", 1);
  EXPECT_EQ(poll(kSecond), Texts{});
  EXPECT_EQ(poll(NoticeBatcher::kQuietMs).size(), 1u);
  // Another phone is not held back by the first one's minute.
  save("Galaxy", "x.jpg", 2);
  save("Pixel-7", "b.jpg", 3);
  save("Galaxy", "y.jpg", 2);
  EXPECT_EQ(poll(kSecond), Texts{});
  EXPECT_EQ(poll(NoticeBatcher::kQuietMs), Texts{"2 photos from Galaxy, 4 bytes"});
  EXPECT_EQ(poll(NoticeBatcher::kPerPhoneGapMs - NoticeBatcher::kQuietMs - 2 * kSecond), Texts{});
  EXPECT_EQ(poll(kSecond), Texts{"1 photo from Pixel-7, 3 bytes"});
}

TEST_F(Batching, APhoneStillSendingIsHeldUpToAMinute) {
  save("P", "a.jpg", 1);
  uploading("P", true);
  EXPECT_EQ(poll(10 * kSecond), Texts{}) << "its batch is not over";
  // Another phone's upload does not hold it.
  uploading("Q", true);
  EXPECT_EQ(poll(NoticeBatcher::kQuietMs), Texts{"1 photo from P, 1 byte"});

  save("P", "b.jpg", 1);
  uploading("P", true);
  EXPECT_EQ(poll(kSecond), Texts{});
  EXPECT_EQ(poll(NoticeBatcher::kPerPhoneGapMs - kSecond), Texts{});
  // A phone that sends for minutes hears of it once a minute all the same.
  EXPECT_EQ(poll(kSecond), Texts{"1 photo from P, 1 byte"});
}

TEST_F(Batching, TheOffSwitch) {
  save("P", "a.jpg", 1);
  EXPECT_EQ(poll(kSecond), Texts{});
  batcher_.set_enabled(false);
  EXPECT_FALSE(batcher_.enabled());
  EXPECT_EQ(poll(NoticeBatcher::kPerPhoneGapMs), Texts{}) << "what waited is dropped";
  save("P", "b.jpg", 1);
  EXPECT_EQ(poll(NoticeBatcher::kPerPhoneGapMs), Texts{});
  batcher_.set_enabled(true);
  EXPECT_EQ(poll(NoticeBatcher::kPerPhoneGapMs), Texts{}) << "nor shown later";
  save("P", "c.jpg", 4);
  EXPECT_EQ(poll(kSecond), Texts{});
  EXPECT_EQ(poll(NoticeBatcher::kQuietMs), Texts{"1 photo from P, 4 bytes"});
}

TEST_F(Batching, AServiceThatStopsAnsweringAndComesBack) {
  save("P", "a.jpg", 1);
  EXPECT_EQ(poll(kSecond), Texts{});
  // A batch waiting when the page goes away is still told.
  EXPECT_EQ(poll(NoticeBatcher::kQuietMs, /*answers=*/false), Texts{"1 photo from P, 1 byte"});
  // The same list again after a missed poll is nothing new.
  EXPECT_EQ(poll(NoticeBatcher::kPerPhoneGapMs), Texts{});
  // A restarted service starts a new list: all of it is new.
  status_.recent.clear();
  EXPECT_EQ(poll(kSecond), Texts{});
  save("P", "b.jpg", 1);
  save("P", "c.jpg", 1);
  EXPECT_EQ(poll(kSecond), Texts{});
  EXPECT_EQ(poll(NoticeBatcher::kQuietMs), Texts{"2 photos from P, 2 bytes"});
}

TEST(SizeText, Units) {
  struct Row {
    std::int64_t bytes;
    const char* text;
  } rows[] = {{-1, "0 bytes"},
              {0, "0 bytes"},
              {1023, "1023 bytes"},
              {1024, "1.0 KB"},
              {1024 * 1024 - 1, "1.0 MB"},
              {1024 * 1024, "1.0 MB"},
              {1'500'000'000, "1.4 GB"},
              {3LL << 40, "3.0 TB"},
              {5000LL << 40, "5000.0 TB"}};
  for (const Row& r : rows) EXPECT_EQ(size_text(r.bytes), r.text) << r.bytes;
}

}  // namespace
}  // namespace qn
