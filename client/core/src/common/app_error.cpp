#include "common/app_error.hpp"

#include <algorithm>
#include <cstddef>
#include <ostream>

#include "common/enum_names.hpp"

namespace merxel {

namespace {

using Kind = AppError::Kind;

constexpr NameTable<Kind, 8> kPrefixes{{{Kind::TenantIsolation, "租户隔离校验失败: "},
                                        {Kind::Browser, "浏览器环境错误: "},
                                        {Kind::Scheduler, "任务调度错误: "},
                                        {Kind::Store, "存储错误: "},
                                        {Kind::Proxy, "代理或出口错误: "},
                                        {Kind::PlatformAuth, "平台认证失败: "},
                                        {Kind::Network, "网络错误: "},
                                        {Kind::Plain, ""}}};

// A kind's own code is the code of its name: its place in the list, or the list's size.
constexpr std::size_t code_named(std::string_view name) {
  std::size_t i = 0;
  while (i < kErrorCodes.size() && kErrorCodes[i].name() != name) ++i;
  return i;
}

static_assert(std::ranges::all_of(values_of<Kind>(),
                                  [](Kind k) {
                                    return code_named(name_of(k)) < kErrorCodes.size();
                                  }),
              "every kind's name is a code of the list");

}  // namespace

std::string_view AppError::prefix(Kind kind) {
  return text_of(kPrefixes, kind);
}

ErrorCode AppError::kind_code(Kind kind) {
  const std::size_t i = code_named(name_of(kind));
  return i < kErrorCodes.size() ? kErrorCodes[i] : error_code::kPlain;
}

// The code is left out: a `Browser` error with message "截图未返回数据" reads "浏览器环境错误: 截图未返回数据".
std::string AppError::display() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

std::ostream& operator<<(std::ostream& out, const ErrorCode& code) {
  return out << code.name();
}

}  // namespace merxel
