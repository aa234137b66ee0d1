// What a run offers: files named, folders walked in byte order, and what is left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/forwarding.h"
#include "platform/platform.h"
#include "sender/offers.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

// Checks what a run offers and how the offers reach their reader. The helper walk() lets
// walk_offers fill an OfferFeed, then reads it back by index until wait() returns null, keeping
// the refusals beside the offers. The fixture builds a small tree for each test, in which every
// file contains its own relative path. The last test uses the feed directly, with a walker thread
// adding while the test reads, and then checks its end, its runs and stop().
struct Walked {
  std::vector<Offer> offers;
  std::vector<NotOffered> not_offered;
};

Walked walk(const std::vector<std::string>& paths, bool recursive) {
  OfferFeed feed;
  Walked w;
  std::size_t announced = 0;
  walk_offers(
      paths, recursive, feed, [&](const std::vector<Offer>& found) { announced += found.size(); },
      [&](const NotOffered& n) { w.not_offered.push_back(n); });
  // Nothing here calls finish(), so walk_offers must have done so; otherwise wait() would block
  // after the last offer.
  for (std::size_t i = 0; const Offer* o = feed.wait(i); ++i) w.offers.push_back(*o);
  // The batches announced during the walk must add up to exactly what the feed holds.
  EXPECT_EQ(announced, w.offers.size());
  return w;
}

class SenderOffers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f :
         {"b.jpg", "A.jpg", "sub/c d.jpg", "sub/deep/e.jpg", "Z/f.jpg", "Grüße.jpg"})
      ASSERT_TRUE(make(f, f));
    // An empty folder must give neither an offer nor a refusal.
    ASSERT_TRUE(test::make_dirs_for_test(dir_.join("empty")));
  }
  bool make(std::string rel, const std::string& content) {
    // The names are written with '/' and turned into the platform's separator; rel is taken by
    // value so that it can be changed in place.
    for (char& c : rel)
      if (c == '/') c = platform().sys->sys_path_separator();
    std::string p = dir_.join(rel);
    std::string parent = p.substr(0, p.find_last_of(platform().sys->sys_path_separator()));
    return test::make_dirs_for_test(parent) && test::write_file(p, content);
  }
  std::string rel(const std::string& path) {
    // The extra 1 drops the separator after the folder's own path.
    std::string r = path.substr(dir_.path().size() + 1);
    for (char& c : r)
      if (c == platform().sys->sys_path_separator()) c = '/';
    return r;
  }
  test::TempDir dir_;
};

TEST_F(SenderOffers, FoldersAreWalkedInByteOrderDepthFirst) {
  Walked l = walk({dir_.path()}, true);
  // Files and folders are sorted together: the folder Z falls between two files, and its content
  // is listed before b.jpg.
  std::vector<std::string> got;
  for (const Offer& o : l.offers) got.push_back(rel(o.path));
  // Upper case before lower, and UTF-8 after ASCII: bytes, not the locale.
  const std::vector<std::string> want = {"A.jpg", "Grüße.jpg",   "Z/f.jpg",
                                         "b.jpg", "sub/c d.jpg", "sub/deep/e.jpg"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(l.not_offered.empty());
  EXPECT_EQ(walk({dir_.path()}, true).offers.size(), want.size()) << "the same twice";
}

TEST_F(SenderOffers, EachOfferCarriesSizeTimeAndTheBaseNamesBytes) {
  Walked l = walk({dir_.join("Grüße.jpg")}, false);
  ASSERT_EQ(l.offers.size(), 1u);
  const Offer& o = l.offers[0];
  EXPECT_EQ(o.size, 11);  // the content is the name: 11 bytes of UTF-8
  // Two digits for each byte, 22 in all; the two letters outside ASCII take two bytes each, c3bc
  // and c39f.
  EXPECT_EQ(o.name_hex, "4772c3bcc39f652e6a7067");
  std::optional<EntryInfo> info = platform().fs->fs_stat(o.path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(o.mtime, info->mtime);
}

TEST_F(SenderOffers, WhatIsNotOfferedSaysWhy) {
  struct Case {
    std::string arg;
    bool recursive;
    const char* reason;
  } cases[] = {
      // clang-format off
      {dir_.join("sub"), false, "is a folder (add --recursive"},
      {dir_.join("missing.jpg"), false, "no such file or folder"},
      {dir_.join("missing.jpg"), true, "no such file or folder"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Walked l = walk({c.arg}, c.recursive);
    EXPECT_TRUE(l.offers.empty());
    ASSERT_EQ(l.not_offered.size(), 1u);
    // A path named by the user that yields nothing counts as a failure and not as a quiet skip.
    EXPECT_TRUE(l.not_offered[0].failed);
    EXPECT_NE(l.not_offered[0].reason.find(c.reason), std::string::npos) << l.not_offered[0].reason;
  }
}

// Reports any path whose name is all 'n' as a file of 5 bytes: names longer than the file
// system allows, to reach the PC's own limit.
class LongNamesFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  std::optional<EntryInfo> fs_stat(const std::string& path) noexcept override {
    const std::string name = base_name(path);
    if (name.empty() || name.find_first_not_of('n') != std::string::npos)
      return ForwardingFs::fs_stat(path);
    EntryInfo info;
    info.kind = EntryKind::file;
    info.size = 5;
    return info;
  }
};

// The longest name the PC takes is offered; one byte more fails here, not with the PC's
// "bad file name" after a round trip.
TEST(SenderOffersNames, TheLongestNameThePcTakesIsOffered) {
  LongNamesFs fs(*os_platform().fs);
  Platform p = os_platform();
  p.fs = &fs;
  ScopedPlatform use(p);
  const std::string longest(767, 'n');
  Walked w = walk({longest, longest + "n"}, false);
  ASSERT_EQ(w.offers.size(), 1u);
  EXPECT_EQ(w.offers[0].name_hex.size(), 1534u);
  ASSERT_EQ(w.not_offered.size(), 1u);
  EXPECT_EQ(w.not_offered[0].path, longest + "n");
  EXPECT_EQ(w.not_offered[0].reason, "the name is too long for the PC");
}

// The PC knows a file by its name, size and time: a second file with all three the same
// would be answered "already there" without being sent, so it is not offered but fails,
// naming the first; one that differs in any of the three is offered. The first may lie
// batches back, in the feed already.
TEST_F(SenderOffers, AFileThePcWouldTakeForAnotherFails) {
  Fs& fs = *platform().fs;
  auto stamped = [&](const std::string& rel_path, const std::string& content, std::int64_t t) {
    ASSERT_TRUE(make(rel_path, content));
    Status st;
    std::string p = dir_.join(rel_path);
    for (char& c : p)
      if (c == '/') c = platform().sys->sys_path_separator();
    const File f = fs.fs_open_exclusive(p, st);
    ASSERT_TRUE(f.valid());
    EXPECT_TRUE(fs.fs_set_mtime(f, t).ok());
    fs.fs_close(f);
  };
  stamped("DCIM/100CANON/IMG_0001.CR2", "first raw", 1714397045);
  for (int i = 0; i < 150; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "DCIM/100CANON/IMG_1%03d.CR2", i);
    stamped(name, "filler", 1714397045);
  }
  stamped("DCIM/101CANON/IMG_0001.CR2", "other raw", 1714397045);   // same size and second
  stamped("DCIM/102CANON/IMG_0001.CR2", "other raw!", 1714397045);  // another size
  stamped("DCIM/103CANON/IMG_0001.CR2", "other raw", 1714397046);   // another second
  stamped("DCIM/104CANON/img_0001.CR2", "other raw", 1714397045);   // another name
  stamped("DCIM/105CANON/IMG_1000.CR2", "filler", 1714397045);      // pending still

  const Walked l = walk({dir_.join("DCIM")}, true);
  EXPECT_EQ(l.offers.size(), 1u + 150 + 3);
  std::vector<std::string> failed;
  for (const NotOffered& n : l.not_offered) {
    EXPECT_TRUE(n.failed);
    failed.push_back(rel(n.path) + ": " + n.reason);
  }
  const std::string first = dir_.join("DCIM") + platform().sys->sys_path_separator();
  auto in_dcim = [&](std::string r) {
    for (char& c : r)
      if (c == '/') c = platform().sys->sys_path_separator();
    return first + r;
  };
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "DCIM/101CANON/IMG_0001.CR2: not sent: the PC would take it for " +
                            in_dcim("100CANON/IMG_0001.CR2") + " (same name, size and time)",
                        "DCIM/105CANON/IMG_1000.CR2: not sent: the PC would take it for " +
                            in_dcim("100CANON/IMG_1000.CR2") + " (same name, size and time)"}));

  // The same path named twice is one file: offered once, the second time skipped.
  const std::string one = dir_.join("b.jpg");
  const Walked twice = walk({one, dir_.join("A.jpg"), one}, false);
  EXPECT_EQ(twice.offers.size(), 2u);
  ASSERT_EQ(twice.not_offered.size(), 1u);
  EXPECT_FALSE(twice.not_offered[0].failed);
  EXPECT_EQ(twice.not_offered[0].reason, "named more than once, offered once");
}

TEST(SenderNames, TheBaseNameIsWhatThePcStores) {
  const char sep = platform().sys->sys_path_separator();
  struct Case {
    std::string path, name;
  } cases[] = {
      // clang-format off
      {"IMG.jpg", "IMG.jpg"},
      {"dir/sub/IMG 1.jpg", "IMG 1.jpg"},
      {std::string("dir") + sep + "Grüße.jpg", "Grüße.jpg"},
      {"dir/sub/", "sub"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(base_name(c.path), c.name) << c.path;
  // The length 4 is given because the text holds a zero byte, at which a plain literal would be
  // cut off.
  EXPECT_EQ(hex_of(std::string("A\xff\0z", 4)), "41ff007a");
}

TEST(SenderFeed, ReadersWaitForTheWalkAndSeeItsEnd) {
  OfferFeed feed;
  bool ended = true;
  // peek does not block: null with ended false means not yet, null with ended true means never.
  EXPECT_EQ(feed.peek(0, ended), nullptr);
  EXPECT_FALSE(ended) << "nothing yet, but more may come";
  std::thread walker([&] {
    // One at a time and in batches, as the walk hands them over.
    std::vector<Offer> batch;
    for (int i = 0; i < 1000; ++i) {
      Offer o{std::string("f").append(std::to_string(i)), i, 0, "66"};
      // Of each three offers the first goes in alone and the next two as a batch. The batch is
      // empty again before the next single one, so the order holds.
      if (i % 3 == 0) {
        feed.add(std::move(o));
        continue;
      }
      batch.push_back(std::move(o));
      if (i % 3 == 2) {
        feed.add_all(batch);
        EXPECT_TRUE(batch.empty());
      }
    }
    feed.add_all(batch);
    feed.finish();
  });
  std::size_t n = 0;
  for (const Offer* o; (o = feed.wait(n)) != nullptr; ++n)
    EXPECT_EQ(o->size, static_cast<std::int64_t>(n));
  walker.join();
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(feed.peek(1000, ended), nullptr);
  EXPECT_TRUE(ended);
  const Offer* run[8];
  // The run covers offers 10 to 17, so run[7] has size 17.
  EXPECT_EQ(feed.get(10, 8, run, ended), 8u);
  EXPECT_EQ(run[7]->size, 17);
  EXPECT_FALSE(ended) << "more offers follow the run";
  // Eight are asked for but only 995 to 999 exist, so five come back and ended turns true.
  EXPECT_EQ(feed.get(995, 8, run, ended), 5u);
  EXPECT_EQ(run[4], feed.wait(999));
  EXPECT_TRUE(ended);
  // Kept to show at the end that neither stop() nor the refused additions move the offers already
  // stored.
  const Offer* first = feed.wait(0);
  feed.stop();
  EXPECT_FALSE(feed.add({"late", 1, 0, "66"})) << "a stopped run takes no more";
  std::vector<Offer> late{{"later", 1, 0, "66"}};
  EXPECT_FALSE(feed.add_all(late));
  EXPECT_TRUE(feed.stopped());
  EXPECT_EQ(feed.size(), 1000u);
  EXPECT_EQ(feed.wait(0), first) << "offers keep their address";
}

}  // namespace
}  // namespace qn
