/*
 * Checks the texts a person types for accounts and groups and returns them in the form to be
 * stored, or an error with its own code. Names, labels and remarks share one path: trim, count the
 * characters, compare with the limits. Colours are matched against a fixed pattern instead.
 */
#include "account/account_rules.hpp"

#include <cctype>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace merxel {

// Decodes one code point at a time and drops its bytes, so "账号" is 6 bytes but counts 2. Empty
// text counts 0, which differs from the empty optional for malformed text.
std::optional<std::size_t> char_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    auto one = decode_utf8_one(text);
    if (!one) return std::nullopt;
    text.remove_prefix(one->second);
    ++count;
  }
  return count;
}

namespace {

// The trimmed text when it has `min` to `max` characters.
std::optional<std::string> within(std::string_view text, std::size_t min, std::size_t max) {
  // Trimming comes first, so surrounding space neither uses up the maximum nor satisfies a minimum
  // of 1. Malformed UTF-8 is refused in the same way as a wrong length.
  const std::string_view trimmed = trim_space(text);
  const auto count = char_count(trimmed);
  if (!count || *count < min || *count > max) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<std::string> account_label(std::string_view text) {
  if (auto label = within(text, 1, kLabelMaxChars)) return std::move(*label);
  return fail(AppError::plain(error_code::kAccountBadLabel, "账号名称需为 1 到 60 个字符"));
}

Result<std::optional<std::string>> account_remark(std::string_view text) {
  auto remark = within(text, 0, kRemarkMaxChars);
  if (!remark) return fail(AppError::plain(error_code::kAccountBadRemark, "备注最多 200 个字符"));
  // A success holding no value: the remark is to be cleared. Text of nothing but trimmed space
  // ends here too.
  if (remark->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*remark));
}

Result<std::string> group_name(std::string_view text) {
  if (auto name = within(text, 1, kGroupNameMaxChars)) return std::move(*name);
  return fail(AppError::plain(error_code::kGroupBadName, "分组名称需为 1 到 30 个字符"));
}

Result<std::string> group_color(std::string_view text) {
  // The size test comes first, so text[0] is never read from empty text. Nothing is trimmed: "
  // #A1B2C3" has 8 bytes and is refused.
  const bool hex = text.size() == 7 && text[0] == '#' &&
                   text.substr(1).find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex) return fail(AppError::plain(error_code::kGroupBadColor, "分组颜色需为 #RRGGBB"));
  std::string color(text);
  // Equal colours get equal text: "#A1b2C3" becomes "#a1b2c3".
  for (char& c : color) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return color;
}

}  // namespace merxel
