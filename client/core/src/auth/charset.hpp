#pragma once

#include <string>
#include <string_view>

namespace merxel {

// Removes leading and trailing Unicode white space (the White_Space property, not only ASCII
// blanks) from UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// The "charset" parameter of a Content-Type header value, or "" when it names none.
std::string charset_of(std::string_view content_type);

// Decodes `bytes` from `charset` ("" or an unknown name: UTF-8) into UTF-8, replacing each
// malformed sequence with U+FFFD.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

bool is_valid_utf8(std::string_view bytes);

}  // namespace merxel
