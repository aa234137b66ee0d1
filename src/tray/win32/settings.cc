/*
 * Keeps one on/off choice as a DWORD under the current user's registry key. Nothing is cached:
 * each call goes to the registry.
 */
#include "tray/win32/win.h"
// (win.h first: it sets what the system headers read.)
#include "tray/win32/settings.h"

namespace qn::tray {
namespace {

constexpr wchar_t kKey[] = L"Software\\quill_nest\\Tray";
constexpr wchar_t kNotices[] = L"Notifications";

}  // namespace

bool load_notices_on() noexcept {
  DWORD value = 1;
  DWORD size = sizeof value;
  const LSTATUS r =
      RegGetValueW(HKEY_CURRENT_USER, kKey, kNotices, RRF_RT_REG_DWORD, nullptr, &value, &size);
  // A missing value, or one that is not a DWORD, fails the read and counts as on; only a stored 0
  // means off.
  return r != ERROR_SUCCESS || value != 0;
}

void save_notices_on(bool on) noexcept {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD value = on ? 1 : 0;
  RegSetValueExW(key, kNotices, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

}  // namespace qn::tray
