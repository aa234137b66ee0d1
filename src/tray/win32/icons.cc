#include "tray/win32/win.h"
// (win.h first: it sets what the system headers read.)
#include "tray/win32/icons.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace qn::tray {
namespace {

// A disc in the mode's colour: grey while the service does not answer, green while it
// listens, blue with a white arrow into it while a phone sends.
HICON draw(ServiceMode mode) {
  const int n = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
  std::uint32_t disc = 0x909090;
  if (mode == ServiceMode::listening) disc = 0x2E9E44;
  if (mode == ServiceMode::receiving) disc = 0x2B6FD6;

  BITMAPV5HEADER h = {};
  h.bV5Size = sizeof h;
  h.bV5Width = n;
  h.bV5Height = -n;  // top-down rows
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits,
                                   nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return LoadIconW(nullptr, IDI_APPLICATION);
  auto* px = static_cast<std::uint32_t*>(bits);
  const double c = (n - 1) / 2.0;
  const double r = n / 2.0 - 0.5;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double d = std::hypot(x - c, y - c);
      // One pixel of soft edge.
      const double cover = d <= r - 0.5 ? 1.0 : d >= r + 0.5 ? 0.0 : r + 0.5 - d;
      std::uint32_t rgb = disc;
      if (mode == ServiceMode::receiving) {
        // A downward arrow: a stem, then a head widening upwards from the bottom point.
        const double dx = std::fabs(x - c);
        const bool stem = dx <= n / 10.0 && y >= n * 0.2 && y <= n * 0.55;
        const bool head = y >= n * 0.45 && y <= n * 0.8 && dx <= (n * 0.8 - y) * 0.9;
        if (stem || head) rgb = 0xFFFFFF;
      }
      const auto a = static_cast<std::uint32_t>(cover * 255.0 + 0.5);
      // Premultiplied, as the system expects of a 32-bit icon with alpha.
      const std::uint32_t rr = ((rgb >> 16) & 0xFF) * a / 255;
      const std::uint32_t gg = ((rgb >> 8) & 0xFF) * a / 255;
      const std::uint32_t bb = (rgb & 0xFF) * a / 255;
      px[y * n + x] = (a << 24) | (rr << 16) | (gg << 8) | bb;
    }
  }
  std::vector<unsigned char> zeros(static_cast<std::size_t>((n + 15) / 16 * 2 * n), 0);
  HBITMAP mask = CreateBitmap(n, n, 1, 1, zeros.data());
  ICONINFO info = {};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(color);
  DeleteObject(mask);
  return icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace

HICON mode_icon(ServiceMode mode) noexcept {
  static HICON icons[3] = {};
  const int i = static_cast<int>(mode);
  if (!icons[i]) icons[i] = draw(mode);
  return icons[i];
}

}  // namespace qn::tray
