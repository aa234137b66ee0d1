#include "wire/protocol.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

TEST(Protocol, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace qn
