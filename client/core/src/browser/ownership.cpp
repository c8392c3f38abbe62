/*
 * Ties a DevTools port to the profile directory of the browser behind it. The port and path
 * recorded in the profile are read first, then the listener on that port is asked for its own
 * address over HTTP, and the two must agree to the letter. Nothing is cached, so every check reads
 * the file again. The address filters at the end work on strings alone.
 */
#include "browser/ownership.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "browser/devtools_http.hpp"
#include "browser/pages.hpp"
#include "common/json.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

constexpr const char* kActivePortFile = "/DevToolsActivePort";

// The file is a port and a path, a few dozen bytes; anything larger is not the browser's.
std::optional<std::string> read_small_file(const std::string& path) {
  // With O_NOFOLLOW the open fails when the file itself is a symbolic link, so a link in the
  // profile cannot redirect the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(512, '\0');
  ssize_t n = 0;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A read that fills all 512 bytes may have been cut short, so it counts as too large; 511 bytes
  // is the longest text accepted.
  if (n <= 0 || static_cast<std::size_t>(n) == text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Moves `at` past the line break, so successive calls give successive lines. At the end of the
// text it gives an empty line and `at` stays put.
std::string_view line_of(std::string_view text, std::size_t& at) {
  auto end = text.find('\n', at);
  auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Only `text` is lowered, so `prefix` must already be in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<ActivePort> read_active_port(const std::string& profile_dir) {
  if (profile_dir.empty()) return std::nullopt;
  auto text = read_small_file(profile_dir + kActivePortFile);
  if (!text) return std::nullopt;
  std::size_t at = 0;
  auto port_line = line_of(*text, at);
  auto path_line = line_of(*text, at);
  ActivePort active;
  auto [end, ec] =
      std::from_chars(port_line.data(), port_line.data() + port_line.size(), active.port);
  // The whole line must be a number from 1 to 65535: "9222x" leaves a character unread, and
  // "70000" does not fit the type.
  if (ec != std::errc() || end != port_line.data() + port_line.size() || active.port == 0) {
    return std::nullopt;
  }
  // The prefix is 18 characters long, so at least one character of id must follow it.
  if (!path_line.starts_with("/devtools/browser/") || path_line.size() <= 18) return std::nullopt;
  active.browser_path = std::string(path_line);
  return active;
}

void forget_active_port(const std::string& profile_dir) {
  if (profile_dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(profile_dir + kActivePortFile, ignored);
}

asio::awaitable<std::optional<std::string>> our_browser_address(const std::string& profile_dir,
                                                                std::uint16_t port) {
  auto active = read_active_port(profile_dir);
  // Comparing the ports first spares the request when the file already names another one.
  if (!active || active->port != port) co_return std::nullopt;
  const std::string expected = "ws://127.0.0.1:" + std::to_string(port) + active->browser_path;
  auto address = co_await browser_ws_address(port);
  // An unanswered request leaves `address` empty, which is unequal to any string and so fails here
  // too.
  if (address != expected) co_return std::nullopt;
  co_return address;
}

asio::awaitable<bool> is_our_browser(const std::string& profile_dir, std::uint16_t port) {
  co_return (co_await our_browser_address(profile_dir, port)).has_value();
}

asio::awaitable<std::optional<std::string>> browser_ws_address(std::uint16_t port) {
  auto body = co_await devtools_get(port, "/json/version", kDevtoolsHttpTimeout);
  if (!body) co_return std::nullopt;
  auto version = parse_json(*body);
  if (!version || !version->is_object()) co_return std::nullopt;
  auto address = version->find("webSocketDebuggerUrl");
  if (address == version->end() || !address->is_string()) co_return std::nullopt;
  co_return address->get<std::string>();
}

bool is_start_address(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

bool is_committed_address(std::string_view url) {
  return !url.empty() && url != "about:blank";
}

}  // namespace merxel
