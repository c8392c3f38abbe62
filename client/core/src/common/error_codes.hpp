#pragma once

#include <array>
#include <iosfwd>
#include <string_view>

namespace merxel {

// Every code an error can carry, the one closed list: the page decides on these (its `ErrorCode`
// union names the same, the contract test compares the two through `merxel
// --list-error-codes`). A code names what happened and never changes with the wording of its
// message. First each kind's own code (`AppError::kind_code`), then the particular ones.
//
// Particular codes, by family:
//   browser, account, state  the environment and its locks; an account's edits (a label of 1 to
//                            60 characters, a remark of at most 200), the trash and its purge;
//   group                    a name of 1 to 30 characters, unique; a colour "#rrggbb"; a group
//                            that exists;
//   json                     outside text that is not the JSON asked for: malformed, too large
//                            or too deep; a key named twice; a member missing or of the wrong
//                            type;
//   fs                       a directory that could not be made, or made ours alone;
//   auth                     the token record: an instant that is not RFC 3339, a record that
//                            cannot be written, the token file itself, the machine identifier
//                            its key is bound to;
//   app                      start-up: another instance holds the data directory, no data
//                            directory can be named, the start failed otherwise; the running
//                            window's door for later starts could not be opened or knocked on;
//   keychain                 the system's secret store refused a call or could not be reached;
//   http                     a request through a proxy: connecting, its credentials, time-out,
//                            an `https` proxy whose certificate is not trusted, a proxy that
//                            answered but could not reach the address asked for;
//   proxy                    an account's exit as given and as checked; `proxy.window_open`:
//                            the account's visible window would have to restart for the change,
//                            so the user is asked first;
//   command                  the command bridge: an unknown name, bad arguments, a body ended by
//                            an exception rather than by an error value;
//   serve                    serve mode's refusals (401, 403 for Host and Origin, …) and its
//                            start (a "--listen" value refused, the address not served).
#define MERXEL_ERROR_CODES(X)                              \
  X(kTenantIsolation, "tenant_isolation")                  \
  X(kBrowser, "browser")                                   \
  X(kScheduler, "scheduler")                               \
  X(kStore, "store")                                       \
  X(kProxy, "proxy")                                       \
  X(kPlatformAuth, "platform_auth")                        \
  X(kNetwork, "network")                                   \
  X(kPlain, "plain")                                       \
  X(kBrowserNotStarted, "browser.not_started")             \
  X(kBrowserNoPage, "browser.no_page")                     \
  X(kBrowserStartTimeout, "browser.start_timeout")         \
  X(kBrowserExitedAtStart, "browser.exited_at_start")      \
  X(kBrowserUnknownKey, "browser.unknown_key")             \
  X(kBrowserReplaced, "browser.replaced")                  \
  X(kBrowserDialogOpen, "browser.dialog_open")             \
  X(kBrowserNoDialog, "browser.no_dialog")                 \
  X(kBrowserDialogsAmbiguous, "browser.dialogs_ambiguous") \
  X(kAccountNoProfile, "account.no_profile")               \
  X(kAccountBadLabel, "account.bad_label")                 \
  X(kAccountBadRemark, "account.bad_remark")               \
  X(kAccountNotFound, "account.not_found")                 \
  X(kAccountNotInTrash, "account.not_in_trash")            \
  X(kAccountStillRunning, "account.still_running")         \
  X(kGroupBadName, "group.bad_name")                       \
  X(kGroupNameTaken, "group.name_taken")                   \
  X(kGroupBadColor, "group.bad_color")                     \
  X(kGroupNotFound, "group.not_found")                     \
  X(kPoisonedLock, "state.poisoned")                       \
  X(kJsonInvalid, "json.invalid")                          \
  X(kJsonDuplicateKey, "json.duplicate_key")               \
  X(kJsonBadField, "json.bad_field")                       \
  X(kFsPrivateDir, "fs.private_dir")                       \
  X(kAuthBadInstant, "auth.bad_instant")                   \
  X(kAuthBadRecord, "auth.bad_record")                     \
  X(kAuthTokenFile, "auth.token_file")                     \
  X(kAuthMachineId, "auth.machine_id")                     \
  X(kAppInstanceRunning, "app.instance_running")           \
  X(kAppStartFailed, "app.start_failed")                   \
  X(kAppPresentDoor, "app.present_door")                   \
  X(kNoDataDir, "app.no_data_dir")                         \
  X(kKeychainUnavailable, "keychain.unavailable")          \
  X(kHttpProxyConnect, "http.proxy_connect")               \
  X(kHttpProxyAuth, "http.proxy_auth")                     \
  X(kHttpTimeout, "http.timeout")                          \
  X(kHttpProxyTls, "http.proxy_tls")                       \
  X(kHttpProxyTarget, "http.proxy_target")                 \
  X(kProxyBadScheme, "proxy.bad_scheme")                   \
  X(kProxyBadHost, "proxy.bad_host")                       \
  X(kProxyBadPort, "proxy.bad_port")                       \
  X(kProxyBadCredentials, "proxy.bad_credentials")         \
  X(kProxySocks5Credentials, "proxy.socks5_credentials")   \
  X(kProxyNoSecretStore, "proxy.no_secret_store")          \
  X(kProxyNotSet, "proxy.not_set")                         \
  X(kProxyConnectFailed, "proxy.connect_failed")           \
  X(kProxyAuthFailed, "proxy.auth_failed")                 \
  X(kProxyTimeout, "proxy.timeout")                        \
  X(kProxyUntrusted, "proxy.untrusted_certificate")        \
  X(kProxyCheckUnreachable, "proxy.check_unreachable")     \
  X(kProxyWindowOpen, "proxy.window_open")                 \
  X(kUnknownCommand, "command.unknown")                    \
  X(kBadArgs, "command.bad_args")                          \
  X(kCommandFailed, "command.failed")                      \
  X(kServeUnauthorized, "serve.unauthorized")              \
  X(kServeForbidden, "serve.forbidden")                    \
  X(kServeNotFound, "serve.not_found")                     \
  X(kServeBadMethod, "serve.bad_method")                   \
  X(kServeBadRequest, "serve.bad_request")                 \
  X(kServeTooLarge, "serve.too_large")                     \
  X(kServeBadListen, "serve.bad_listen")                   \
  X(kServeCannotListen, "serve.cannot_listen")

// One code of the list. Only the list makes them, so a code that is not on it cannot be written.
class ErrorCode {
 public:
  constexpr std::string_view name() const { return name_; }
  // Wherever a name is read (a reply, a log line, a test's table).
  constexpr operator std::string_view() const { return name_; }
  friend constexpr bool operator==(const ErrorCode&, const ErrorCode&) = default;
  friend constexpr bool operator==(const ErrorCode& code, std::string_view name) {
    return code.name_ == name;
  }

 private:
  friend struct error_code;
  consteval explicit ErrorCode(std::string_view name) : name_(name) {}
  std::string_view name_;
};

std::ostream& operator<<(std::ostream& out, const ErrorCode& code);

// The codes by name: `error_code::kBrowserNoPage`.
struct error_code {
#define MERXEL_ERROR_CODE_(id, text) static constexpr ErrorCode id{text};
  MERXEL_ERROR_CODES(MERXEL_ERROR_CODE_)
#undef MERXEL_ERROR_CODE_
};

// The whole list, in its order.
inline constexpr std::array kErrorCodes{
#define MERXEL_ERROR_CODE_(id, text) error_code::id,
    MERXEL_ERROR_CODES(MERXEL_ERROR_CODE_)
#undef MERXEL_ERROR_CODE_
};

}  // namespace merxel
