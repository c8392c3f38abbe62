#pragma once

#include <chrono>
#include <string_view>

namespace merxel::auth_settings {

// Every fixed value of the identity channel and the token stores lives here, so a change of
// one (a new service address, a new key label) is one edit.

// Sent as "client_id" when asking for a code and when signing in.
inline constexpr std::string_view kClientId = "va-zudi";
// Sent as "channel".
inline constexpr std::string_view kChannel = "email";
inline constexpr std::string_view kUserAgent = "merxel/0.1";
inline constexpr std::chrono::seconds kConnectTimeout{8};
inline constexpr std::chrono::seconds kTotalTimeout{20};

// The environment variable that points the client at another identity service.
inline constexpr const char* kBaseUrlVariable = "MX_PLATFORM_BASE_URL";
// The service address used when the variable is unset or blank; set at build time.
std::string_view default_base_url();

// Mixed with the machine identifier into the token file's key. Changing it makes every
// token file written before unreadable, so it stays fixed across versions.
inline constexpr std::string_view kKeyLabel = "merxel.identity-token.v1.aes256";
static_assert(kKeyLabel.size() == 31, "the key label is 31 bytes by format");

// The keychain item holding the copy of the tokens.
inline constexpr std::string_view kKeychainService = "app.merxel.desktop";
inline constexpr std::string_view kKeychainAccount = "identity";

// The operating system named in the device label sent with a sign-in.
#if defined(__APPLE__)
inline constexpr std::string_view kDeviceOsName = "macos";
#else
inline constexpr std::string_view kDeviceOsName = "linux";
#endif
// The host part of the device label when the host name is unavailable.
inline constexpr std::string_view kFallbackHostName = "Mac";

// Name of the token file inside the application data directory.
inline constexpr std::string_view kTokenFileName = "identity-token.bin";

}  // namespace merxel::auth_settings
