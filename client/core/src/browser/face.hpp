#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/app_error.hpp"

namespace merxel {

class Cdp;
class SqliteStore;
struct DesktopScreen;

// What a browser tells a site about itself and the screen it runs on, as its visible window
// tells it. A headless start of the same browser is given the same, so that a site which tied
// its session to the browser that signed in sees that browser in either form. Sizes are CSS
// pixels; zero means not known (the browser keeps its own value).
struct BrowserFace {
  std::string version;  // the browser's full version, "156.0.8078.149"
  std::string user_agent;
  int screen_width = 0;
  int screen_height = 0;
  int avail_left = 0;
  int avail_top = 0;
  int avail_width = 0;
  int avail_height = 0;
  int colour_depth = 0;
  double pixel_ratio = 1.0;
  int window_width = 0;  // the window's outer size
  int window_height = 0;
  // The client hints behind the user agent, in the form DevTools' user-agent override takes
  // (brands, full version list, platform and its version, architecture, bitness, model, mobile,
  // wow64, form factors), as JSON text; empty when no window has shown them. A user agent given
  // by switch alone makes the browser withhold all but the low-entropy ones.
  std::string metadata;

  bool operator==(const BrowserFace&) const = default;
};

// The expression evaluated beside a window's page (by value, awaiting its promise) to give what
// `face_from_page` reads; in the page's own world the page could redefine all it reads.
extern const char* const kFaceScript;

// The face in the value of `kFaceScript`, for the browser of `version`; nothing when the value
// is not one a window gives (a page without a screen, a window not yet sized).
std::optional<BrowserFace> face_from_page(const nlohmann::json& value, std::string version);

// The face of the visible window whose page `page` is connected to, read where no page script
// reaches: the version and user agent the browser itself answers, the window's bounds as the
// browser keeps them, and the rest in a world of its own beside the page's. Every value is held
// against the browser installed at `binary` (its version and client hints) and against the
// desktop's screen; nothing when one disagrees, so that no page can set the face another
// account's start is given.
boost::asio::awaitable<std::optional<BrowserFace>> read_window_face(Cdp& page, std::string binary);

// The version in what the browser prints for --version ("Chromium 156.0.8078.149 built on …")
// or in the "Browser" field of its DevTools ("Chrome/156.0.8078.149").
std::optional<std::string> version_in(std::string_view text);

// The face of a browser of `version` on this desktop before any of its windows has run: the
// browser's own user agent for that version, the desktop's screen (when there is one) and the
// window size the browser is given.
BrowserFace derived_face(const std::string& version, const std::optional<DesktopScreen>& screen,
                         int window_width, int window_height);

// The switches that give a headless start the face. They hold for every page, tab, frame and
// worker of the browser from its first request on, with or without this application attached;
// the client hints beyond the low-entropy ones need the face kept over DevTools as well
// (browser/session_keeper.hpp).
std::vector<std::string> headless_face_args(const BrowserFace& face);

// The faces are kept per browser version in the settings table.
Result<std::optional<BrowserFace>> stored_face(SqliteStore& store, const std::string& version);
Status store_face(SqliteStore& store, const BrowserFace& face);

// The version of the browser at `binary`, asked of the binary once per installed file (an
// upgrade replaces the file and is asked again); nothing when it does not answer in time.
boost::asio::awaitable<std::optional<std::string>> installed_version(std::string binary);

// The client hints the browser at `binary` gives a page of its own (in `BrowserFace::metadata`'s
// form), asked of a throwaway headless run once per installed file, whatever it answered; empty
// when it did not tell them in time.
boost::asio::awaitable<std::string> installed_hints(std::string binary);

}  // namespace merxel
