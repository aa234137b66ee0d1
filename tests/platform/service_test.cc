// The service layer's records of the status port and of the public networks' rules, through
// the real layer and the unarmed fault double. (On Windows the platform tests keep them under
// a scratch key of their own.)
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/contract.h"

namespace qn::test {
namespace {

Service& svc() { return *platform().svc; }

class ServiceContract : public LayerTest {};

// What is recorded reads back until it is replaced or removed; where the system keeps no
// record, every call is Ok and nothing reads back.
TEST_P(ServiceContract, ThePublishedStatusPortReadsBackUntilRemoved) {
  ASSERT_TRUE(svc().svc_publish_status_port(9100).ok());
  const std::optional<std::uint32_t> kept = svc().svc_published_status_port();
  if (!kept) {
    EXPECT_TRUE(svc().svc_publish_status_port(0).ok());
    EXPECT_EQ(svc().svc_published_status_port(), std::nullopt);
    EXPECT_TRUE(svc().svc_publish_status_port(std::nullopt).ok());
    return;
  }
  EXPECT_EQ(*kept, 9100u);
  ASSERT_TRUE(svc().svc_publish_status_port(0).ok());
  EXPECT_EQ(svc().svc_published_status_port(), std::optional<std::uint32_t>(0));
  ASSERT_TRUE(svc().svc_publish_status_port(65535).ok());
  EXPECT_EQ(svc().svc_published_status_port(), std::optional<std::uint32_t>(65535));
  ASSERT_TRUE(svc().svc_publish_status_port(std::nullopt).ok());
  EXPECT_EQ(svc().svc_published_status_port(), std::nullopt);
  EXPECT_TRUE(svc().svc_publish_status_port(std::nullopt).ok()) << "none left to remove";
}

// Allowed reads back after the rules went in, and not after they were taken back; where the
// system has no network profiles the call fails as other and nothing is allowed.
TEST_P(ServiceContract, PublicNetworksAreAllowedOnlyAfterTheRulesWentIn) {
  ServiceRegistration reg;
  reg.exe_path = platform().sys->sys_exe_path().value_or("");
  reg.port = 9100;
  std::vector<std::string> notes;
  const Status added = svc().svc_allow_public(reg, true, notes);
  if (!added.ok()) {
    EXPECT_FALSE(svc().svc_public_allowed());
    if (notes.empty()) {
      EXPECT_EQ(added.err, Err::other);
    }
    return;
  }
  EXPECT_TRUE(svc().svc_public_allowed());
  ASSERT_TRUE(svc().svc_allow_public(reg, false, notes).ok());
  EXPECT_FALSE(svc().svc_public_allowed());
}

// The installed service's configuration path: where it is recorded (Windows) it reads back
// until removed, non-ASCII and blanks included; where the build names it (Linux) publishing
// changes nothing.
TEST_P(ServiceContract, TheRecordedConfigPathReadsBackUntilRemoved) {
  const std::optional<std::string> before = svc().svc_installed_config_path();
  const std::string path = "C:\\ProgramData\\quill n\xC3\xA9st\\quill_nest.cfg";
  ASSERT_TRUE(svc().svc_publish_config_path(path).ok());
  const std::optional<std::string> kept = svc().svc_installed_config_path();
  if (kept == before) {
    EXPECT_TRUE(svc().svc_publish_config_path(std::nullopt).ok());
    EXPECT_EQ(svc().svc_installed_config_path(), before);
    return;
  }
  EXPECT_EQ(kept, std::optional<std::string>(path));
  ASSERT_TRUE(svc().svc_publish_config_path(std::string("D:\\x.cfg")).ok());
  EXPECT_EQ(svc().svc_installed_config_path(), std::optional<std::string>("D:\\x.cfg"));
  ASSERT_TRUE(svc().svc_publish_config_path(std::nullopt).ok());
  EXPECT_EQ(svc().svc_installed_config_path(), std::nullopt);
  EXPECT_TRUE(svc().svc_publish_config_path(std::nullopt).ok()) << "none left to remove";
}

// Words that run a command as the service's account exist only with an installed service,
// and are whole words a command can follow after one space.
TEST_P(ServiceContract, TheServiceAccountsWordsGoWithAnInstalledService) {
  const std::optional<std::string> as = svc().svc_as_service_account();
  if (!as) return;
  EXPECT_TRUE(svc().svc_installed_config_path()) << *as;
  ASSERT_FALSE(as->empty());
  EXPECT_NE(as->front(), ' ');
  EXPECT_NE(as->back(), ' ');
}

INSTANTIATE_TEST_SUITE_P(Layers, ServiceContract, ::testing::ValuesIn(kLayers), layer_name);

}  // namespace
}  // namespace qn::test
