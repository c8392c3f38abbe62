#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace merxel {

// The core library's one error kind: a variant tag and a message. The page sees
// `display()` (the variant's fixed prefix followed by the message).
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
  };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError tenant_isolation(std::string m) { return {Kind::TenantIsolation, std::move(m)}; }
  static AppError browser(std::string m) { return {Kind::Browser, std::move(m)}; }
  static AppError scheduler(std::string m) { return {Kind::Scheduler, std::move(m)}; }
  static AppError store(std::string m) { return {Kind::Store, std::move(m)}; }
  static AppError proxy(std::string m) { return {Kind::Proxy, std::move(m)}; }
  static AppError platform_auth(std::string m) { return {Kind::PlatformAuth, std::move(m)}; }
  static AppError network(std::string m) { return {Kind::Network, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const;

  static std::string_view prefix(Kind kind);

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// The one conversion from an error to the string the page is shown.
inline std::string to_err(const AppError& e) {
  return e.display();
}
inline std::string to_err(std::string message) {
  return message;
}

}  // namespace merxel
