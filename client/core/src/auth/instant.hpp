#pragma once

#include <string>
#include <string_view>

#include "common/app_error.hpp"
#include "common/local_time.hpp"

namespace merxel {

// RFC 3339 instants of the token record. Read with any UTC offset ("Z" or ±hh:mm) and held in
// UTC at nanosecond precision (SystemTime counts nanoseconds). Fails with `auth.bad_instant`.
Result<SystemTime> parse_rfc3339(std::string_view text);

// How the UTC designator is written: "Z" in the stored record, "+00:00" for the page.
enum class UtcSuffix { Z, Offset };

// Date, "T", hours, minutes and seconds always; a fraction only when the sub-second part is not
// zero, with the fewest of 3, 6 or 9 digits that show it exactly.
std::string format_rfc3339(SystemTime t, UtcSuffix suffix = UtcSuffix::Z);

}  // namespace merxel
