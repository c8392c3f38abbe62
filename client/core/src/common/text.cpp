/*
 * Narrows a view without copying, so the result is valid only while the caller's characters are.
 */
#include "common/text.hpp"

namespace merxel {

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace merxel
