#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/face.hpp"

namespace merxel {

class PageDialogs;

// The proxy user the browser signs in as when its proxy asks.
struct ProxyCredentials {
  std::string username;
  std::string password;
};

// What a running browser needs from the application that Chromium's switches cannot carry.
struct SessionNeeds {
  // A headless browser's face: its user agent with the client hints behind it, in every page,
  // frame and worker it opens. New targets wait for it before they run.
  std::optional<BrowserFace> face;
  // Answered whenever the proxy asks, so that no window shows the browser's own sign-in box
  // and no password reaches a command line.
  std::optional<ProxyCredentials> proxy;
  // A headless browser's dialogs, told to this board for the account and answered from it:
  // nobody would see them in the browser. A visible window shows its own and is not watched.
  PageDialogs* dialogs = nullptr;
  std::int64_t account_id = 0;

  // Whether a start must wait for the keeper before its first page may load.
  bool any() const { return face || proxy; }
};

// Keeps `needs` on the browser over one browser-level DevTools connection held while it runs,
// attached (flattened) to every page, pop-up, frame and worker, each given what it needs
// before it runs. With a `first_address`, the browser's first page (started blank for this) is
// sent there once the connection answers for it. Ends when the browser's connection does (the
// browser stopped) or the task is cancelled; a failure is logged, never thrown. True when it
// ended because its connection could not be mended while the browser may run on. While nothing
// keeps the session, the browser's switches still give the user agent and the low-entropy
// hints, a proxy that asks for credentials gets none (its requests fail), and a dialog that
// opens can be neither told nor answered.
boost::asio::awaitable<bool> keep_session(std::string profile_dir, std::uint16_t port,
                                          SessionNeeds needs, std::string first_address);

}  // namespace merxel
