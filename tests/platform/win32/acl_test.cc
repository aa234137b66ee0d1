// Windows-only: a replaced file keeps the old one's ACL.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include "platform/contract.h"
#include "platform/win32/text.h"

#include <aclapi.h>
#include <sddl.h>

namespace qn::win32 {
namespace {

// Replaces the file's DACL with the one written in sddl; false when the text does not parse or the
// system refuses the change.
bool set_dacl(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  // This will point into sd rather than to a copy, so sd may be freed only after
  // SetNamedSecurityInfoW has used it.
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = *widen(path);
  // The PROTECTED flag keeps the parent directory's inheritable entries out, so the file carries
  // just the entries given.
  DWORD r = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  return r == ERROR_SUCCESS;
}

// Returns the DACL as SDDL text, or "?" when it cannot be read or converted. No real DACL reads as
// "?", so in KeepsTheAcl a failed first read leads to the skip.
std::wstring dacl_of(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = *widen(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return L"?";
  }
  LPWSTR text = nullptr;
  std::wstring out = L"?";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

using Win32Replace = qn::test::FilesTest;

TEST_F(Win32Replace, KeepsTheAcl) {
  const std::string src = path("cfg.new");
  const std::string dst = path("quill_nest.cfg");
  ASSERT_TRUE(make_file(src, "new"));
  ASSERT_TRUE(make_file(dst, "old"));
  const wchar_t* kOnlyAdmins = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  ASSERT_TRUE(set_dacl(dst, kOnlyAdmins));
  const std::wstring before = dacl_of(dst);
  // The comparison is on the exact text, so the ACL must read back just as it was written before
  // the replacement is worth testing.
  if (before != kOnlyAdmins) GTEST_SKIP() << "this file system keeps no ACL under Wine";

  ASSERT_TRUE(platform().fs->fs_replace(src, dst).ok());
  EXPECT_EQ(narrow(dacl_of(dst)), narrow(before));
  EXPECT_EQ(content(dst), "new");
}

}  // namespace
}  // namespace qn::win32
