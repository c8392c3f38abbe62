#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.hpp"

namespace merxel {

inline constexpr std::size_t kLabelMaxChars = 60;
inline constexpr std::size_t kRemarkMaxChars = 200;
inline constexpr std::size_t kGroupNameMaxChars = 30;

// Characters as the person counts them (code points); nothing for text that is not UTF-8.
std::optional<std::size_t> char_count(std::string_view text);

// The label as stored: trimmed, 1 to 60 characters (`account.bad_label` otherwise).
Result<std::string> account_label(std::string_view text);
// The remark as stored: trimmed, at most 200 characters; empty clears it.
Result<std::optional<std::string>> account_remark(std::string_view text);
// A group's name as stored: trimmed, 1 to 30 characters.
Result<std::string> group_name(std::string_view text);
// A group's colour as stored: "#rrggbb", lower case.
Result<std::string> group_color(std::string_view text);

}  // namespace merxel
