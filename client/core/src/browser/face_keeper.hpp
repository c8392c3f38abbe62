#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace merxel {

struct BrowserFace;

// Keeps a headless browser's face — its user agent with the client hints behind it — in every
// page, frame and worker it opens, over one browser-level DevTools connection held while the
// browser runs. New targets wait for the face before they run, so none sends a request without
// it. With a `first_address`, the browser's first page (started blank for this) is sent there
// once the face is on it. Ends when the browser's connection does (the browser stopped) or the
// task is cancelled; a failure is logged, never thrown. While nothing keeps the face, the
// browser's switches still give the user agent and the low-entropy hints.
boost::asio::awaitable<void> keep_face(std::string profile_dir, std::uint16_t port,
                                       BrowserFace face, std::string first_address);

}  // namespace merxel
