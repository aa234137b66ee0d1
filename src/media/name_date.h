// The date a file's name gives, as phones, cameras, screenshot tools and messengers name
// the files they make.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace qn {

// The date (and the time where the name gives one) of the first pattern that name matches
// from its start; nothing when none does, when the date is impossible (a 30 February, a
// month 13), before 1990, or after the day of now (seconds since 1970-01-01 UTC).
std::optional<CivilTime> name_date(std::string_view name, std::int64_t now) noexcept;

}  // namespace qn
