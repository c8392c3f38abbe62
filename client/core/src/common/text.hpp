#pragma once

#include <string_view>

namespace merxel {

// The text without the ASCII white space (space, tab, line ends, vertical tab, form feed) at
// either end.
std::string_view trim_space(std::string_view text);

}  // namespace merxel
