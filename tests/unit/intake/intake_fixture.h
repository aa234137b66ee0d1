// The fixture of the upload and placement tests: a data directory with its state
// directory, a folder for received files, the fault double installed, sessions on demand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "board/board.h"
#include "intake/make_dirs.h"
#include "intake/upload.h"
#include "phone.h"
#include "support/fault_platform.h"
#include "support/pseudo_bytes.h"
#include "support/temp_dir.h"
#include "wire/digest.h"
#include "wire/protocol.h"

namespace qn::test {

constexpr std::int64_t kMtime = 1714397045;

inline std::string bytes_of_size(std::size_t n, unsigned seed = 1) {
  return test::pseudo_bytes(n, seed);
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = tmp_.join("data");
    set_host_dirs({data, join_path(data, "quill_nest.cfg"), data});
    ASSERT_TRUE(make_dirs_for_test(join_path(data, "state")));
    folder_ = tmp_.join("photos");
    phone_dir_ = join_path(folder_, "pixel");
    partial_dir_ = join_path(phone_dir_, ".partial");
    // The real disk's free space plays no part unless a test asks for it.
    fp_.set_free_space(std::int64_t{1} << 50);
    // Each test is a run of its own, which has made durable only the folders above its
    // temporary folder: the flushes counted are those inside it.
    forget_durable_dirs();
    ScopedPlatform os(os_platform());
    ASSERT_TRUE(make_dirs(tmp_.path()).ok());
  }

  std::unique_ptr<TestSession> session(int split_month = 0) {
    auto ts = std::make_unique<TestSession>(folder_, board_, placement_, split_month);
    EXPECT_TRUE(ts->link.ok());
    return ts;
  }
  std::string partial_path(const FileOffer& o) const {
    return join_path(partial_dir_, partial_name(o.file_key));
  }
  std::string in_phone_dir(std::string_view name) const { return join_path(phone_dir_, name); }
  std::string saved_reply(const TestSession& ts, const std::string& request) const {
    return "SAVED " + hmac_hex(ts.session.key.data(), ts.session.key.size(), "saved|" + request);
  }
  // Offers again a file whose partial file is already complete: only the digest line
  // travels, nothing is written, and the file is saved.
  void expect_resume_sends_only_the_digest(const FileOffer& offer, std::string_view file) {
    auto ts = session();
    const int writes_before = fp_.calls(Op::fs_write);
    const Exchange ex = run_exchange(*ts, offer, file);
    EXPECT_EQ(ex.first, "SEND " + std::to_string(file.size()));
    EXPECT_EQ(ex.reply, saved_reply(*ts, offer.request));
    EXPECT_EQ(fp_.calls(Op::fs_write), writes_before);
  }
  // The log's messages without their time stamps ("YYYY-MM-DD hh:mm:ss  ").
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    const std::string text =
        read_file(join_path(host_dirs().data_dir, "quill_nest.log")).value_or("");
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      const std::string line = text.substr(at, end - at);
      lines.push_back(line.size() > 21 ? line.substr(21) : line);
    }
    return lines;
  }
  std::string last_log() const {
    const std::vector<std::string> lines = log();
    return lines.empty() ? "<no log line>" : lines.back();
  }
  static std::string error_text(std::uint32_t code) { return platform().sys->sys_error_text(code); }
  std::string list_file() const {
    return read_file(join_path(join_path(host_dirs().data_dir, "state"), "pixel.txt"))
        .value_or("<missing>");
  }

  TempDir tmp_;
  FaultPlatform fp_;
  qn::ScopedPlatform use_{fp_.platform()};
  std::string folder_, phone_dir_, partial_dir_;
  // What the server would share with every session: its board and its placement lock.
  Board board_;
  std::mutex placement_;
};

}  // namespace qn::test
