// systemd's side of the service layer: the journal is wanted exactly when systemd started
// the process, and the one-line status reaches the notify socket as one STATUS= line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qn::test {
namespace {

// Sets (or, with nothing, removes) one variable for the fixture's life, then puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Standard error's "device:inode", as systemd names the journal's stream in JOURNAL_STREAM.
std::string stderr_stream() {
  struct stat st {};
  EXPECT_EQ(::fstat(STDERR_FILENO, &st), 0);
  return std::to_string(st.st_dev).append(":").append(std::to_string(st.st_ino));
}

TEST(ServicePosix, JournalIsWantedWhenSystemdStartedTheProcess) {
  using V = std::optional<std::string>;
  struct Row {
    V journal_stream, notify_socket;
    bool wanted;
  } rows[] = {
      {std::nullopt, std::nullopt, false},
      {"", "", false},
      {stderr_stream(), std::nullopt, true},  // the unit's output goes to the journal
      // Inherited by a program whose standard error is something else by now.
      {"8:12345", std::nullopt, false},
      {std::nullopt, "/run/systemd/notify", true},  // Type=notify, output elsewhere
      {"8:12345", "@/org/freedesktop/systemd1/notify", true},
  };
  for (const Row& r : rows) {
    EnvVar a("JOURNAL_STREAM", r.journal_stream);
    EnvVar b("NOTIFY_SOCKET", r.notify_socket);
    EXPECT_EQ(os_platform().svc->svc_journal_wanted(), r.wanted)
        << r.journal_stream.value_or("(unset)") << " " << r.notify_socket.value_or("(unset)");
  }
}

TEST(ServicePosix, StatusIsOneLineOnTheNotifySocket) {
  TempDir dir;
  const std::string path = dir.join("notify");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  {
    EnvVar sock("NOTIFY_SOCKET", path);
    // A line end would start a second assignment; it becomes a blank.
    os_platform().svc->svc_report_status("listening on 0.0.0.0:8737,\n2 phones connected");
  }
  char buf[512];
  const long n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "STATUS=listening on 0.0.0.0:8737, 2 phones connected");

  // Outside systemd the report goes nowhere and nothing fails.
  EnvVar none("NOTIFY_SOCKET", std::nullopt);
  os_platform().svc->svc_report_status("not sent");
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
  ::close(fd);
}

// Linux users read the configuration's status_port themselves: no record is kept for them.
TEST(ServicePosix, NoStatusPortIsKept) {
  Service& svc = *os_platform().svc;
  for (std::optional<std::uint16_t> port :
       {std::optional<std::uint16_t>(9100), std::optional<std::uint16_t>(0),
        std::optional<std::uint16_t>()}) {
    EXPECT_TRUE(svc.svc_publish_status_port(port).ok());
    EXPECT_EQ(svc.svc_published_status_port(), std::nullopt);
  }
}

// The programs' folders of a Linux system and what lies below them; a name that only begins
// like one is not.
TEST(SysPosix, SystemFoldersAreThoseOfTheSystemsPrograms) {
  struct Row {
    const char* dir;
    bool system;
  } rows[] = {
      {"/usr/bin", true},
      {"/usr/sbin", true},
      {"/bin", true},
      {"/sbin", true},
      {"/usr/local/bin", true},
      {"/usr", true},
      {"/lib/x86_64", true},
      {"/usrx", false},
      {"/binaries/q", false},
      {"/var/lib/quill_nest", false},
      {"/etc/quill_nest", false},
      {"/home/u/bin", false},
      {"/srv/quill_nest", false},
      {"/", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(os_platform().sys->sys_is_system_folder(r.dir), r.system) << r.dir;
  }
}

// Root is the effective user id 0, and only the package's build knows the unit's account.
TEST(ServicePosix, RootAndTheUnitsAccount) {
  EXPECT_EQ(os_platform().sys->sys_is_administrator(), ::geteuid() == 0);
  Service& svc = *os_platform().svc;
  if (svc.svc_installed_config_path()) {
    EXPECT_EQ(svc.svc_as_service_account(), std::optional<std::string>("sudo -u quill_nest"));
  } else {
    EXPECT_EQ(svc.svc_as_service_account(), std::nullopt);
  }
}

// The package's unit registers the service: install-service has nothing to do and says what
// to do instead, in one line.
TEST(ServicePosix, RegistrationIsThePackagesAndTheLineSaysSo) {
  const std::optional<std::string> how = os_platform().svc->svc_registered_elsewhere();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->find('\n'), std::string::npos);
  EXPECT_NE(how->find("systemd unit"), std::string::npos) << *how;
}

}  // namespace
}  // namespace qn::test
