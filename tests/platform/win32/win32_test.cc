// Windows-only details: error codes and texts, and the service manager's records.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include "platform/contract.h"
#include "platform/win32/text.h"

namespace qn::win32 {
namespace {

TEST(Win32Errors, NativeCodesMapToTheSharedVocabulary) {
  struct Case {
    DWORD code;
    Err err;
  };
  const Case cases[] = {
      // clang-format off
      {0, Err::ok},          {2, Err::not_found}, {3, Err::not_found}, {80, Err::exists},
      {183, Err::exists},    {32, Err::sharing},  {33, Err::other},    {112, Err::no_space},
      {39, Err::no_space},   {10060, Err::timed_out}, {10054, Err::closed},
      {5, Err::other},       {1113, Err::other},  {10048, Err::other},
  };
  // clang-format on
  for (const Case& c : cases) {
    Status s = status_from_error(c.code);
    EXPECT_EQ(s.err, c.err) << c.code;
    EXPECT_EQ(s.code, c.code);
  }
}

TEST(Win32Errors, ErrorTextNamesTheCodeUnsigned) {
  Sys& sys = *platform().sys;
  EXPECT_EQ(sys.sys_error_text(32), "Windows error 32");
  EXPECT_EQ(sys.sys_error_text(0xFFFFFFFFu), "Windows error 4294967295");
  EXPECT_EQ(sys.sys_path_separator(), '\\');
}

using Win32Codes = qn::test::FilesTest;

// The log lines quote these codes, so they must be the system's own.
TEST_F(Win32Codes, FailuresCarryTheSystemCode) {
  Fs& fs = *platform().fs;
  Status st;
  File held = fs.fs_open_exclusive(path("a.part"), st);
  ASSERT_TRUE(held.valid());
  fs.fs_open_exclusive(path("a.part"), st);
  EXPECT_EQ(st.code, 32u);
  // Share mode 0 keeps readers out as well (POSIX locks cannot do that).
  EXPECT_FALSE(fs.fs_open_read(path("a.part"), &st).valid());
  EXPECT_EQ(st.code, 32u);
  EXPECT_EQ(fs.fs_rename_noreplace(path("a.part"), path("b.jpg")).code, 32u);
  fs.fs_close(held);

  ASSERT_TRUE(make_file(path("b.jpg"), "x"));
  EXPECT_EQ(fs.fs_rename_noreplace(path("a.part"), path("b.jpg")).code, 183u);
  EXPECT_EQ(fs.fs_make_dir(path("b.jpg")).code, 183u);
  EXPECT_EQ(fs.fs_remove(path("zz")).code, 2u);
}

TEST(Win32Service, StatusReportsFillEveryField) {
  struct Case {
    SvcState state;
    DWORD current, controls;
  };
  const Case cases[] = {
      // clang-format off
      {SvcState::running, 4, 5},
      {SvcState::stop_pending, 3, 0},
      {SvcState::stopped, 1, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    SERVICE_STATUS st = service_status_for(c.state);
    EXPECT_EQ(st.dwServiceType, 0x10u);
    EXPECT_EQ(st.dwCurrentState, c.current);
    EXPECT_EQ(st.dwControlsAccepted, c.controls);
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(st.dwCheckPoint, 0u);
    EXPECT_EQ(st.dwWaitHint, 0u);
  }
}

void never_runs() { ADD_FAILURE() << "service main ran outside the service manager"; }

// Under Wine the dispatcher takes about 10 s to give up; one such test is enough.
TEST(Win32Service, DispatchOutsideTheServiceManagerFails) {
  Service& svc = *platform().svc;
  EXPECT_FALSE(svc.svc_dispatch(never_runs));
  EXPECT_EQ(::GetLastError(), 1063u);  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
  EXPECT_STREQ(svc.svc_not_a_service_hint(),
               "This is a Windows service. To test it in a window: quill_nest.exe console");
}

// The Windows folder and the programs' folder, and what lies below them, in any case; a
// name that only begins like one is not.
TEST(Win32Sys, SystemFoldersAreThoseOfTheSystemsPrograms) {
  wchar_t buf[MAX_PATH] = {};
  ASSERT_GT(::GetWindowsDirectoryW(buf, MAX_PATH), 0u);
  const std::string windows = narrow(buf);
  ASSERT_GT(::ExpandEnvironmentStringsW(L"%ProgramFiles%", buf, MAX_PATH), 0u);
  const std::string programs = narrow(buf);
  std::string shouted = programs;
  for (char& c : shouted) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  struct Row {
    std::string dir;
    bool system;
  } rows[] = {
      {windows, true},
      {windows + "\\System32", true},
      {programs + "\\quill_nest", true},
      {shouted + "\\QUILL_NEST", true},
      {windows + "x", false},
      {programs + " Data\\quill_nest", false},
      {"C:\\ProgramData\\quill_nest", false},
  };
  Sys& sys = *os_platform().sys;
  for (const Row& r : rows) EXPECT_EQ(sys.sys_is_system_folder(r.dir), r.system) << r.dir;
  EXPECT_EQ(os_platform().svc->svc_registered_elsewhere(), std::nullopt)
      << "install-service does it";
}

// Elevated or not is the token's word; the service's account has no shell to run a command
// in, so there are no words for it.
TEST(Win32Sys, AdministratorIsTheElevatedToken) {
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION_TYPE type{};
  DWORD n = 0;
  const bool known = ::GetTokenInformation(token, TokenElevationType, &type, sizeof type, &n);
  ::CloseHandle(token);
  if (known && type == TokenElevationTypeFull) {
    EXPECT_TRUE(os_platform().sys->sys_is_administrator());
  } else if (known && type == TokenElevationTypeLimited) {
    EXPECT_FALSE(os_platform().sys->sys_is_administrator());
  }
  EXPECT_EQ(os_platform().svc->svc_as_service_account(), std::nullopt);
}

}  // namespace
}  // namespace qn::win32
