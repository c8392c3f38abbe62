#include "auth/charset.hpp"

#include <iconv.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <optional>

#include "common/utf8.hpp"

namespace merxel {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (auto first = decode_utf8_one(text)) {
    if (!is_white_space(first->first)) break;
    text.remove_prefix(first->second);
  }
  while (!text.empty()) {
    // Step back to the lead byte of the last sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto last = decode_utf8_one(text.substr(start));
    if (!last || start + last->second != text.size() || !is_white_space(last->first)) break;
    text.remove_suffix(last->second);
  }
  return text;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t end = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, end));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower_ascii(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    pos = end == std::string_view::npos ? end : pos + 1 + end;
  }
  return "";
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  std::string from = charset.empty() ? "UTF-8" : std::string(charset);
  iconv_t cd = ::iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = ::iconv_open("UTF-8", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::array<char, 4096> buf;
  while (in_left > 0) {
    char* out_ptr = buf.data();
    std::size_t out_left = buf.size();
    std::size_t rc = ::iconv(cd, &in, &in_left, &out_ptr, &out_left);
    out.append(buf.data(), buf.size() - out_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (errno == EILSEQ) {
      ++in;
      --in_left;
    } else {
      break;  // EINVAL: the text ends inside a sequence
    }
  }
  // Flush any shift state of stateful encodings.
  char* out_ptr = buf.data();
  std::size_t out_left = buf.size();
  ::iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
  out.append(buf.data(), buf.size() - out_left);
  ::iconv_close(cd);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto one = decode_utf8_one(bytes);
    if (!one) return false;
    bytes.remove_prefix(one->second);
  }
  return true;
}

}  // namespace merxel
