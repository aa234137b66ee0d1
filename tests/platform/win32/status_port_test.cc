// Windows-only: the status port recorded for the tray icons is a REG_DWORD in a key of its
// own, which goes when its last value does. Every test of this program keeps the record
// under a scratch key of the user's, never where an installed service's is.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <string>

namespace qn::win32 {
namespace {

RegistryPlace g_installed{nullptr, {}, {}};         // the place the program itself uses
RegistryPlace g_installed_public{nullptr, {}, {}};  // and that of the public networks' record
RegistryPlace g_installed_config{nullptr, {}, {}};

class ScratchStatusPortPlace : public ::testing::Environment {
 public:
  void SetUp() override {
    g_installed = status_port_place();
    g_installed_config = config_path_place();
    status_port_place() = {HKEY_CURRENT_USER,
                           L"Software\\quill_nest_test_" + std::to_wstring(::GetCurrentProcessId()),
                           L"StatusPort"};
    // The public networks' record (the service contract's test) beside it.
    g_installed_public = public_allowed_place();
    public_allowed_place() = {status_port_place().root, status_port_place().key, L"PublicNetworks"};
    config_path_place() = {status_port_place().root, status_port_place().key, L"ConfigPath"};
  }
  void TearDown() override {
    ::RegDeleteTreeW(status_port_place().root, status_port_place().key.c_str());
    status_port_place() = g_installed;
    public_allowed_place() = g_installed_public;
    config_path_place() = g_installed_config;
  }
};

[[maybe_unused]] ::testing::Environment* const g_scratch =
    ::testing::AddGlobalTestEnvironment(new ScratchStatusPortPlace);

// The scratch key's value, its type and whether the key is there at all.
struct Seen {
  bool key = false;
  DWORD type = REG_NONE;
  DWORD value = 0;
};
Seen look(const wchar_t* value_name = nullptr) {
  const RegistryPlace& at = status_port_place();
  Seen seen;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(at.root, at.key.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return seen;
  }
  seen.key = true;
  DWORD size = sizeof seen.value;
  ::RegQueryValueExW(key, value_name ? value_name : at.value.c_str(), nullptr, &seen.type,
                     reinterpret_cast<BYTE*>(&seen.value), &size);
  ::RegCloseKey(key);
  return seen;
}

bool set_other(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  const RegistryPlace& at = status_port_place();
  HKEY key = nullptr;
  if (::RegCreateKeyExW(at.root, at.key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool ok =
      ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  ::RegCloseKey(key);
  return ok;
}

TEST(Win32StatusPort, TheInstalledPlaceIsTheMachinesSoftwareKey) {
  EXPECT_EQ(g_installed.root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(g_installed.key, L"SOFTWARE\\quill_nest");
  EXPECT_EQ(g_installed.value, L"StatusPort");
}

TEST(Win32StatusPort, ADwordInAKeyThatGoesWithIt) {
  ASSERT_TRUE(publish_status_port(8738).ok());
  Seen s = look();
  EXPECT_TRUE(s.key);
  EXPECT_EQ(s.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(s.value, 8738u);
  ASSERT_TRUE(publish_status_port(std::nullopt).ok());
  EXPECT_FALSE(look().key) << "the key held nothing else";
}

TEST(Win32StatusPort, AKeyHoldingMoreStaysAndOtherTypesAreNoPort) {
  const wchar_t text[] = L"8738";
  ASSERT_TRUE(set_other(status_port_place().value.c_str(), REG_SZ, text, sizeof text));
  EXPECT_EQ(published_status_port(), std::nullopt) << "text is no port";
  const DWORD other = 1;
  ASSERT_TRUE(set_other(L"Other", REG_DWORD, &other, sizeof other));
  ASSERT_TRUE(publish_status_port(9100).ok());
  EXPECT_EQ(published_status_port(), std::optional<std::uint32_t>(9100));
  ASSERT_TRUE(publish_status_port(std::nullopt).ok());
  EXPECT_EQ(published_status_port(), std::nullopt);
  EXPECT_EQ(look(L"Other").value, 1u) << "the key and its other value stay";
  ::RegDeleteTreeW(status_port_place().root, status_port_place().key.c_str());
}

}  // namespace
}  // namespace qn::win32
