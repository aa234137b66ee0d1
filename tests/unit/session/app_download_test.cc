/*
 * Sends one browser request over a loopback connection and compares every byte that
 * serve_app_download returns, once with the package's size readable and once with the size query
 * made to fail. A second thread plays the browser, while the test's own thread serves from a
 * temporary directory.
 */
#include "session/app_download.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "host/entry.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/socket_pair.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::Op;

// What a browser receives for one request while the package's size query fails or not.
TEST(AppDownload, APackageWhoseSizeCannotBeReadIsNotAnnounced) {
  const std::string package = "PK\x03\x04 not really an android package";
  // The package is 34 bytes long, so the expected header ends with Content-Length: 34. The
  // comparison is exact, so the order of the header fields counts too.
  const std::string ok_header =
      "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\n"
      "Content-Disposition: attachment; filename=\"sendling.apk\"\r\n"
      "Content-Length: " +
      std::to_string(package.size()) + "\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    bool size_fails;
    std::string response;
  } cases[] = {
      // clang-format off
      {"size readable", false, ok_header + package},
      {"size unreadable", true, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    ASSERT_TRUE(test::write_file(tmp.join("sendling.apk"), package));
    set_host_dirs({tmp.path(), tmp.join("quill_nest.cfg"), tmp.path()});
    test::FaultPlatform fp;
    if (c.size_fails) fp.arm(Op::fs_size, {.path_contains = "sendling.apk"});
    ScopedPlatform use(fp.platform());

    test::SocketPair pair = test::make_socket_pair();
    ASSERT_TRUE(pair.server.valid());
    std::thread browser([&] { test::send_and_close(pair.client, "GET / HTTP/1.0\r\n\r\n"); });
    LineReader in(pair.server);
    serve_app_download(in, nullptr);
    browser.join();
    // read_to_end returns only when the peer ends its side; without this the next line would wait
    // on a server socket that is still open.
    platform().net->net_shutdown_send(pair.server);
    EXPECT_EQ(test::read_to_end(pair.client), c.response);
    EXPECT_EQ(fp.calls(Op::fs_open_read), fp.calls(Op::fs_close)) << "the package stays open";
    test::close_pair(pair);
  }
}

}  // namespace
}  // namespace qn
