#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/enum_names.hpp"
#include "common/error_codes.hpp"

namespace merxel {

// The one error value above the operating-system seams: a kind, a stable code and a message.
// Its display text is the kind's fixed prefix followed by the message; a `Plain` error has no
// prefix (the message of a command body the page shows as it is).
class AppError {
 public:
  enum class Kind {
    TenantIsolation,
    Browser,
    Scheduler,
    Store,
    Proxy,
    PlatformAuth,
    Network,
    Plain,
  };
  friend constexpr auto names_of(Kind) {
    return NameTable<Kind, 8>{{{Kind::TenantIsolation, "tenant_isolation"},
                               {Kind::Browser, "browser"},
                               {Kind::Scheduler, "scheduler"},
                               {Kind::Store, "store"},
                               {Kind::Proxy, "proxy"},
                               {Kind::PlatformAuth, "platform_auth"},
                               {Kind::Network, "network"},
                               {Kind::Plain, "plain"}}};
  }

  // The code is the kind's own (`kind_code`) unless one is given.
  AppError(Kind kind, std::string message)
      : kind_(kind), code_(kind_code(kind)), message_(std::move(message)) {}
  AppError(Kind kind, ErrorCode code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  static AppError tenant_isolation(std::string m) { return {Kind::TenantIsolation, std::move(m)}; }
  static AppError browser(std::string m) { return {Kind::Browser, std::move(m)}; }
  static AppError browser(ErrorCode code, std::string m) {
    return {Kind::Browser, code, std::move(m)};
  }
  static AppError scheduler(std::string m) { return {Kind::Scheduler, std::move(m)}; }
  static AppError store(std::string m) { return {Kind::Store, std::move(m)}; }
  static AppError proxy(std::string m) { return {Kind::Proxy, std::move(m)}; }
  static AppError proxy(ErrorCode code, std::string m) { return {Kind::Proxy, code, std::move(m)}; }
  static AppError platform_auth(std::string m) { return {Kind::PlatformAuth, std::move(m)}; }
  static AppError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static AppError plain(ErrorCode code, std::string m) { return {Kind::Plain, code, std::move(m)}; }

  Kind kind() const { return kind_; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // The kind's prefix and the message, for the dispatcher's reply and for logs.
  std::string display() const;

  static std::string_view prefix(Kind kind);
  // `error_code::kBrowser`, `kStore`, `kPlatformAuth`, …
  static ErrorCode kind_code(Kind kind);

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  Kind kind_;
  ErrorCode code_;
  std::string message_;
};

// A value or the `AppError` that stopped it. A result nobody looks at is a fault the compiler
// reports.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
 public:
  using Base = std::expected<T, AppError>;
  using Base::Base;
  Result() = default;
  Result(Base other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError e) {
  return std::unexpected(std::move(e));
}

}  // namespace merxel

// Propagation: `MERXEL_TRY(auto account, read_account(id));` binds the value of a result, or
// returns its error from the calling function; `MERXEL_CHECK(store.migrate());` only returns
// the error. The `CO_` forms do the same in a coroutine.
#define MERXEL_TRY(declaration, ...) \
  MERXEL_TRY_IMPL_(declaration, return, MERXEL_TRY_NAME_(__LINE__), __VA_ARGS__)
#define MERXEL_CO_TRY(declaration, ...) \
  MERXEL_TRY_IMPL_(declaration, co_return, MERXEL_TRY_NAME_(__LINE__), __VA_ARGS__)
#define MERXEL_CHECK(...) MERXEL_CHECK_IMPL_(return, MERXEL_TRY_NAME_(__LINE__), __VA_ARGS__)
#define MERXEL_CO_CHECK(...) MERXEL_CHECK_IMPL_(co_return, MERXEL_TRY_NAME_(__LINE__), __VA_ARGS__)

#define MERXEL_TRY_JOIN_(a, b) a##b
#define MERXEL_TRY_NAME_(line) MERXEL_TRY_JOIN_(merxel_try_, line)
#define MERXEL_TRY_IMPL_(declaration, leave, tmp, ...)    \
  auto tmp = (__VA_ARGS__);                               \
  if (!tmp) leave ::merxel::fail(std::move(tmp).error()); \
  declaration = std::move(*tmp)
#define MERXEL_CHECK_IMPL_(leave, tmp, ...)                                           \
  do {                                                                                \
    if (auto tmp = (__VA_ARGS__); !tmp) leave ::merxel::fail(std::move(tmp).error()); \
  } while (false)
