/*
 * Gives each error kind its fixed texts: a prefix for display and a code for programs. The
 * constructor without a code takes `kind_code`, and `display` joins the prefix to the message.
 */
#include "common/app_error.hpp"

namespace merxel {

std::string_view AppError::prefix(Kind kind) {
  switch (kind) {
    case Kind::TenantIsolation:
      return "租户隔离校验失败: ";
    case Kind::Browser:
      return "浏览器环境错误: ";
    case Kind::Scheduler:
      return "任务调度错误: ";
    case Kind::Store:
      return "存储错误: ";
    case Kind::Proxy:
      return "代理或出口错误: ";
    case Kind::PlatformAuth:
      return "平台认证失败: ";
    case Kind::Network:
      return "网络错误: ";
    case Kind::Plain:
      // `Plain` leaves the switch for the empty prefix below.
      break;
  }
  return "";
}

std::string_view AppError::kind_code(Kind kind) {
  switch (kind) {
    case Kind::TenantIsolation:
      return "tenant_isolation";
    case Kind::Browser:
      return "browser";
    case Kind::Scheduler:
      return "scheduler";
    case Kind::Store:
      return "store";
    case Kind::Proxy:
      return "proxy";
    case Kind::PlatformAuth:
      return "platform_auth";
    case Kind::Network:
      return "network";
    case Kind::Plain:
      break;
  }
  return "plain";
}

// The code is left out: a `Browser` error with message "截图未返回数据" reads "浏览器环境错误: 截图未返回数据".
std::string AppError::display() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

}  // namespace merxel
