#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace merxel {

// Codes the page decides on, beside each kind's own code (`AppError::kind_code`). A code names
// what happened and never changes with the wording of its message.
namespace error_code {
inline constexpr std::string_view kBrowserNotStarted = "browser.not_started";
inline constexpr std::string_view kBrowserNoPage = "browser.no_page";
inline constexpr std::string_view kBrowserStartTimeout = "browser.start_timeout";
inline constexpr std::string_view kBrowserExitedAtStart = "browser.exited_at_start";
inline constexpr std::string_view kBrowserUnknownKey = "browser.unknown_key";
inline constexpr std::string_view kAccountNoProfile = "account.no_profile";
// An account edit the rules refuse: a label of 1 to 60 characters, a remark of at most 200.
inline constexpr std::string_view kAccountBadLabel = "account.bad_label";
inline constexpr std::string_view kAccountBadRemark = "account.bad_remark";
// No such account among the live ones (or, for restore and purge, in the trash).
inline constexpr std::string_view kAccountNotFound = "account.not_found";
inline constexpr std::string_view kAccountNotInTrash = "account.not_in_trash";
// A deleted account's browser left a process of its profile running.
inline constexpr std::string_view kAccountStillRunning = "account.still_running";
// Groups: a name of 1 to 30 characters, unique; a colour "#rrggbb"; a group that exists.
inline constexpr std::string_view kGroupBadName = "group.bad_name";
inline constexpr std::string_view kGroupNameTaken = "group.name_taken";
inline constexpr std::string_view kGroupBadColor = "group.bad_color";
inline constexpr std::string_view kGroupNotFound = "group.not_found";
inline constexpr std::string_view kPoisonedLock = "state.poisoned";
// Outside text that is not the JSON asked for: malformed, too large or too deep; a key named
// twice; a member missing or of the wrong type.
inline constexpr std::string_view kJsonInvalid = "json.invalid";
inline constexpr std::string_view kJsonDuplicateKey = "json.duplicate_key";
inline constexpr std::string_view kJsonBadField = "json.bad_field";
// A directory that could not be made, or made ours alone.
inline constexpr std::string_view kFsPrivateDir = "fs.private_dir";
// The token record: an instant that is not RFC 3339, a record that cannot be written, the
// token file itself, the machine identifier its key is bound to.
inline constexpr std::string_view kAuthBadInstant = "auth.bad_instant";
inline constexpr std::string_view kAuthBadRecord = "auth.bad_record";
inline constexpr std::string_view kAuthTokenFile = "auth.token_file";
inline constexpr std::string_view kAuthMachineId = "auth.machine_id";
// Start-up: another instance holds the data directory; the start failed otherwise.
inline constexpr std::string_view kAppInstanceRunning = "app.instance_running";
inline constexpr std::string_view kAppStartFailed = "app.start_failed";
}  // namespace error_code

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

  // The code is the kind's own (`kind_code`) unless one is given.
  AppError(Kind kind, std::string message)
      : kind_(kind), code_(kind_code(kind)), message_(std::move(message)) {}
  AppError(Kind kind, std::string_view code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  static AppError tenant_isolation(std::string m) { return {Kind::TenantIsolation, std::move(m)}; }
  static AppError browser(std::string m) { return {Kind::Browser, std::move(m)}; }
  static AppError browser(std::string_view code, std::string m) {
    return {Kind::Browser, code, std::move(m)};
  }
  static AppError scheduler(std::string m) { return {Kind::Scheduler, std::move(m)}; }
  static AppError store(std::string m) { return {Kind::Store, std::move(m)}; }
  static AppError proxy(std::string m) { return {Kind::Proxy, std::move(m)}; }
  static AppError proxy(std::string_view code, std::string m) {
    return {Kind::Proxy, code, std::move(m)};
  }
  static AppError platform_auth(std::string m) { return {Kind::PlatformAuth, std::move(m)}; }
  static AppError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static AppError plain(std::string_view code, std::string m) {
    return {Kind::Plain, code, std::move(m)};
  }

  Kind kind() const { return kind_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The kind's prefix and the message, for the dispatcher's reply and for logs.
  std::string display() const;

  static std::string_view prefix(Kind kind);
  // "browser", "store", "platform_auth", …
  static std::string_view kind_code(Kind kind);

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  Kind kind_;
  std::string code_;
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
