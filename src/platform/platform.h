// The platform record: one pointer per concern, reached through a process-wide current
// instance so that tests can put a double in place of the operating system.
#pragma once

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/sys.h"
#include "platform/types.h"

namespace qn {

struct Platform {
  Net* net = nullptr;
  Fs* fs = nullptr;
  Crypto* crypto = nullptr;
  Sys* sys = nullptr;
  Service* svc = nullptr;
};

// The current instance; the operating system's own unless a test installed another.
const Platform& platform() noexcept;
// The operating system's own instance (defined once per OS implementation).
const Platform& os_platform() noexcept;

// Installs p as the current instance for the installer's lifetime and puts the previous
// one back afterwards. Install before any other thread uses the platform.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(const Platform& p) noexcept;
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  const Platform* previous_;
  Platform current_;
};

}  // namespace qn
