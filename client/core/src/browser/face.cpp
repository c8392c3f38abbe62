#include "browser/face.hpp"

#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cdp/cdp.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/pause.hpp"
#include "os/process.hpp"
#include "os/window.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

const char* const kFaceScript =
    "(async () => {"
    " const hints = navigator.userAgentData;"
    " const high = hints ? await hints.getHighEntropyValues(['architecture', 'bitness',"
    "   'formFactors', 'fullVersionList', 'model', 'platformVersion', 'uaFullVersion', 'wow64'])"
    "   : null;"
    " return {userAgent: navigator.userAgent, screenWidth: screen.width,"
    "  screenHeight: screen.height, availLeft: screen.availLeft, availTop: screen.availTop,"
    "  availWidth: screen.availWidth, availHeight: screen.availHeight,"
    "  colourDepth: screen.colorDepth, pixelRatio: devicePixelRatio, windowWidth: outerWidth,"
    "  windowHeight: outerHeight,"
    "  metadata: high && {brands: high.brands, fullVersionList: high.fullVersionList,"
    "   fullVersion: high.uaFullVersion, platform: high.platform,"
    "   platformVersion: high.platformVersion, architecture: high.architecture,"
    "   model: high.model, mobile: high.mobile, bitness: high.bitness, wow64: high.wow64,"
    "   formFactors: high.formFactors}};"
    "})()";

namespace {

// A browser that prints its version on a loaded machine still answers within this.
constexpr auto kVersionBound = 10s;
constexpr auto kVersionPoll = 20ms;
// A throwaway headless run that reads the client hints starts a browser and loads one page.
constexpr auto kHintsBound = 30s;

constexpr std::string_view kFaceKeyPrefix = "browser_face:";

int int_or_zero(const json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_number() ? it->get<int>() : 0;
}

json face_json(const BrowserFace& face) {
  return {{"version", face.version},
          {"userAgent", face.user_agent},
          {"screenWidth", face.screen_width},
          {"screenHeight", face.screen_height},
          {"availLeft", face.avail_left},
          {"availTop", face.avail_top},
          {"availWidth", face.avail_width},
          {"availHeight", face.avail_height},
          {"colourDepth", face.colour_depth},
          {"pixelRatio", face.pixel_ratio},
          {"windowWidth", face.window_width},
          {"windowHeight", face.window_height},
          {"metadata", face.metadata.empty() ? json() : json::parse(face.metadata)}};
}

// Client hints as DevTools' override takes them: the fields it requires are there and typed.
bool is_metadata(const json& value) {
  if (!value.is_object()) return false;
  for (const char* key : {"platform", "platformVersion", "architecture", "model"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return false;
  }
  auto mobile = value.find("mobile");
  if (mobile == value.end() || !mobile->is_boolean()) return false;
  for (const char* key : {"brands", "fullVersionList"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_array()) return false;
    for (const auto& brand : *it) {
      if (!brand.is_object() || !brand.contains("brand") || !brand["brand"].is_string() ||
          !brand.contains("version") || !brand["version"].is_string()) {
        return false;
      }
    }
  }
  return true;
}

std::optional<BrowserFace> face_of(const json& value, std::string version) {
  if (!value.is_object()) return std::nullopt;
  auto ua = value.find("userAgent");
  auto ratio = value.find("pixelRatio");
  if (ua == value.end() || !ua->is_string() || ua->get_ref<const std::string&>().empty() ||
      ratio == value.end() || !ratio->is_number() || ratio->get<double>() <= 0) {
    return std::nullopt;
  }
  BrowserFace face{.version = std::move(version),
                   .user_agent = ua->get<std::string>(),
                   .screen_width = int_or_zero(value, "screenWidth"),
                   .screen_height = int_or_zero(value, "screenHeight"),
                   .avail_left = int_or_zero(value, "availLeft"),
                   .avail_top = int_or_zero(value, "availTop"),
                   .avail_width = int_or_zero(value, "availWidth"),
                   .avail_height = int_or_zero(value, "availHeight"),
                   .colour_depth = int_or_zero(value, "colourDepth"),
                   .pixel_ratio = ratio->get<double>(),
                   .window_width = int_or_zero(value, "windowWidth"),
                   .window_height = int_or_zero(value, "windowHeight")};
  if (auto hints = value.find("metadata"); hints != value.end() && is_metadata(*hints)) {
    face.metadata = dump_json(*hints);
  }
  if (face.screen_width <= 0 || face.screen_height <= 0 || face.avail_width <= 0 ||
      face.avail_height <= 0 || face.colour_depth <= 0 || face.window_width <= 0 ||
      face.window_height <= 0) {
    return std::nullopt;
  }
  return face;
}

long device_pixels(int css, double ratio) {
  return std::max(0L, std::lround(css * ratio));
}

std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What identifies one installed file of the browser: a package upgrade writes a new one.
std::optional<std::string> file_identity(const std::string& binary) {
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) return std::nullopt;
  return binary + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

Mutex versions_mutex;
std::map<std::string, std::string> versions MX_GUARDED_BY(versions_mutex);    // by file identity
std::map<std::string, std::string> hints_seen MX_GUARDED_BY(versions_mutex);  // by file identity

// What the browser prints when run with `args`; nothing when it does not end within `bound`.
asio::awaitable<std::optional<std::string>> printed_by(std::vector<std::string> args,
                                                       std::chrono::milliseconds bound) {
  std::error_code no_temp;
  auto dir = std::filesystem::temp_directory_path(no_temp);
  if (no_temp) dir = "/tmp";
  std::string path = (dir / "merxel-browser-output.XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) co_return std::nullopt;
  ::close(fd);
  std::optional<std::string> printed;
  auto child = spawn_process(std::move(args),
                             SpawnOptions{.output_path = path, .drop_env_prefixes = {"MERXEL_"}});
  if (child) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!child->exited() && std::chrono::steady_clock::now() < until) {
      co_await pause_for(kVersionPoll);
    }
    if (child->exited()) {
      printed = read_whole(path);
    } else {
      child->kill();
    }
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  co_return printed;
}

asio::awaitable<std::optional<std::string>> ask_version(const std::string& binary) {
  std::vector<std::string> args{binary, "--version"};
  auto printed = co_await printed_by(std::move(args), kVersionBound);
  co_return printed ? version_in(*printed) : std::nullopt;
}

// The page that shows a browser's client hints, escaped so that its serialised DOM keeps the
// JSON as it was.
constexpr std::string_view kHintsPage = R"(<!doctype html><pre id="hints"></pre><script>
navigator.userAgentData.getHighEntropyValues(['architecture', 'bitness', 'formFactors',
    'fullVersionList', 'model', 'platformVersion', 'uaFullVersion', 'wow64']).then(h => {
  const hints = {brands: h.brands, fullVersionList: h.fullVersionList, fullVersion: h.uaFullVersion,
    platform: h.platform, platformVersion: h.platformVersion, architecture: h.architecture,
    model: h.model, mobile: h.mobile, bitness: h.bitness, wow64: h.wow64,
    formFactors: h.formFactors};
  document.getElementById('hints').textContent = JSON.stringify(hints).replace(/[<>&]/g,
      c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
});
</script>)";

// The client hints the installed browser gives a page of its own, from a throwaway run on a
// throwaway profile: headless, it tells the same as a window of it does. Empty when it did not.
asio::awaitable<std::string> ask_hints(const std::string& binary) {
  std::error_code failed;
  auto base = std::filesystem::temp_directory_path(failed);
  if (failed) base = "/tmp";
  std::string dir = (base / "merxel-browser-hints.XXXXXX").string();
  if (!::mkdtemp(dir.data())) co_return std::string();
  const std::string page = dir + "/hints.html";
  std::string hints;
  if (std::ofstream(page, std::ios::binary) << kHintsPage) {
    std::vector<std::string> args{binary,
                                  "--headless=new",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--user-data-dir=" + dir + "/profile",
                                  "--virtual-time-budget=5000",
                                  "--dump-dom",
                                  "file://" + page};
    auto printed = co_await printed_by(std::move(args), kHintsBound);
    const std::string_view open = "<pre id=\"hints\">";
    if (printed) {
      if (auto at = printed->find(open); at != std::string::npos) {
        at += open.size();
        auto value =
            parse_json(std::string_view(*printed).substr(at, printed->find("</pre>", at) - at));
        if (value && is_metadata(*value)) hints = dump_json(*value);
      }
    }
  }
  std::filesystem::remove_all(dir, failed);
  co_return hints;
}

}  // namespace

std::optional<BrowserFace> face_from_page(const json& value, std::string version) {
  return face_of(value, std::move(version));
}

namespace {

// Built outside the coroutines: g++ 12 mishandles braced temporaries inside coroutine bodies.
json world_params(const std::string& frame) {
  return {{"frameId", frame}, {"worldName", "merxel-face"}, {"grantUniveralAccess", false}};
}

json evaluate_params(const char* expression, const json& context) {
  return {{"expression", expression},
          {"contextId", context},
          {"returnByValue", true},
          {"awaitPromise", true}};
}

std::string main_frame(const json& tree) {
  return tree.value("/frameTree/frame/id"_json_pointer, std::string());
}

int bound_of(const json& window, const char* side) {
  return window.value(json::json_pointer("/bounds/" + std::string(side)), 0);
}

// What `expression` gives in a world of its own beside the page's: the page's redefinitions of
// what it reads (the user agent, the window's size) are not seen there.
asio::awaitable<std::optional<json>> isolated_value(Cdp& page, const char* expression) {
  auto tree = co_await page.call("Page.getFrameTree", json::object());
  if (!tree) co_return std::nullopt;
  const std::string frame = main_frame(*tree);
  if (frame.empty()) co_return std::nullopt;
  auto world = co_await page.call("Page.createIsolatedWorld", world_params(frame));
  if (!world || !world->contains("executionContextId")) co_return std::nullopt;
  auto read = co_await page.call("Runtime.evaluate",
                                 evaluate_params(expression, (*world)["executionContextId"]));
  if (!read || !read->contains("result") || read->contains("exceptionDetails")) {
    co_return std::nullopt;
  }
  co_return (*read)["result"].value("value", json());
}

bool near(double a, double b, double by) {
  return std::abs(a - b) <= by;
}

// Whether the screen the window tells of is the desktop's own: a window shows the screen it is
// on, and only the desktop knows which that is.
bool on_desktop(const BrowserFace& face, const DesktopScreen& screen) {
  if (screen.width <= 0 || screen.height <= 0 || screen.scale <= 0) return true;
  const BrowserFace desktop = derived_face(face.version, screen, 0, 0);
  return near(face.pixel_ratio, desktop.pixel_ratio, 0.01) &&
         near(face.screen_width, desktop.screen_width, 1) &&
         near(face.screen_height, desktop.screen_height, 1);
}

// Whether the values fit together as one screen and one window on it.
bool consistent(const BrowserFace& face) {
  return face.avail_left >= 0 && face.avail_top >= 0 &&
         face.avail_left + face.avail_width <= face.screen_width &&
         face.avail_top + face.avail_height <= face.screen_height && face.colour_depth <= 48 &&
         face.pixel_ratio <= 8;
}

}  // namespace

asio::awaitable<std::optional<BrowserFace>> read_window_face(Cdp& page, std::string binary) {
  auto answered = co_await page.call("Browser.getVersion", json::object());
  if (!answered) {
    spdlog::warn("the window's browser did not name its version: {}", answered.error().display());
    co_return std::nullopt;
  }
  const auto version = version_in(answered->value("product", ""));
  const std::string user_agent = answered->value("userAgent", "");
  const auto installed = co_await installed_version(binary);
  if (!version || !installed || *version != *installed || user_agent.empty()) {
    spdlog::warn("the window's browser is not the installed one ({} against {})",
                 version.value_or("none"), installed.value_or("none"));
    co_return std::nullopt;
  }
  auto bounds = co_await page.call("Browser.getWindowForTarget", json::object());
  auto value = co_await isolated_value(page, kFaceScript);
  std::optional<BrowserFace> face;
  if (value) face = face_of(*value, *version);
  if (!bounds || !face) {
    spdlog::warn("the window did not show what its browser tells a site");
    co_return std::nullopt;
  }
  const int width = bound_of(*bounds, "width");
  const int height = bound_of(*bounds, "height");
  auto screen = desktop_screen();
  if (face->user_agent != user_agent || face->window_width != width ||
      face->window_height != height || !consistent(*face) ||
      (screen && !on_desktop(*face, *screen))) {
    spdlog::warn("the window's face disagrees with its browser and desktop; not kept");
    co_return std::nullopt;
  }
  // The installed browser's own hints, which no page of any account can reach, when it told
  // them.
  if (auto own = co_await installed_hints(binary); !own.empty()) face->metadata = std::move(own);
  co_return face;
}

std::optional<std::string> version_in(std::string_view text) {
  // The first run of digits and dots with four parts.
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) continue;
    if (at > 0 && (std::isdigit(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '.'))
      continue;
    std::size_t end = at;
    int dots = 0;
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
      if (text[end] == '.') ++dots;
      ++end;
    }
    if (dots == 3 && text[end - 1] != '.') return std::string(text.substr(at, end - at));
    at = end;
  }
  return std::nullopt;
}

BrowserFace derived_face(const std::string& version, const std::optional<DesktopScreen>& screen,
                         int window_width, int window_height) {
  // The user agent this platform's Chromium sends: its reduced form names the major version
  // only, and the same system token on every Linux machine.
  const std::string major = version.substr(0, version.find('.'));
  BrowserFace face{.version = version,
                   .user_agent =
                       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, "
                       "like Gecko) Chrome/" +
                       major + ".0.0.0 Safari/537.36",
                   .window_width = window_width,
                   .window_height = window_height};
  if (screen && screen->width > 0 && screen->height > 0 && screen->scale > 0) {
    const double s = screen->scale;
    auto css = [s](int device) { return static_cast<int>(std::lround(device / s)); };
    face.screen_width = css(screen->width);
    face.screen_height = css(screen->height);
    face.avail_left = css(screen->work_left);
    face.avail_top = css(screen->work_top);
    face.avail_width = css(screen->work_width);
    face.avail_height = css(screen->work_height);
    face.colour_depth = screen->depth;
    face.pixel_ratio = s;
  }
  return face;
}

std::vector<std::string> headless_face_args(const BrowserFace& face) {
  std::vector<std::string> args;
  if (!face.user_agent.empty()) args.push_back("--user-agent=" + face.user_agent);
  if (face.screen_width > 0 && face.screen_height > 0) {
    // The browser takes the screen in device pixels and the work area as insets from its edges.
    const double r = face.pixel_ratio;
    const int right = face.screen_width - face.avail_left - face.avail_width;
    const int bottom = face.screen_height - face.avail_top - face.avail_height;
    std::string info = "--screen-info={0,0 " + std::to_string(device_pixels(face.screen_width, r)) +
                       "x" + std::to_string(device_pixels(face.screen_height, r)) +
                       " devicePixelRatio=" + number_text(r);
    if (face.colour_depth > 0) info += " colorDepth=" + std::to_string(face.colour_depth);
    info += " workAreaLeft=" + std::to_string(device_pixels(face.avail_left, r)) +
            " workAreaTop=" + std::to_string(device_pixels(face.avail_top, r)) +
            " workAreaRight=" + std::to_string(device_pixels(right, r)) +
            " workAreaBottom=" + std::to_string(device_pixels(bottom, r)) + "}";
    args.push_back(std::move(info));
  }
  if (face.window_width > 0 && face.window_height > 0) {
    args.push_back("--window-size=" + std::to_string(face.window_width) + "," +
                   std::to_string(face.window_height));
  }
  return args;
}

Result<std::optional<BrowserFace>> stored_face(SqliteStore& store, const std::string& version) {
  auto text = store.stored_setting(std::string(kFaceKeyPrefix) + version);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<BrowserFace>{};
  auto value = parse_json(**text);
  // A value this build cannot read is as good as none: the window writes a new one.
  if (!value) return std::optional<BrowserFace>{};
  return face_of(*value, version);
}

Status store_face(SqliteStore& store, const BrowserFace& face) {
  return store.store_setting(std::string(kFaceKeyPrefix) + face.version,
                             dump_json(face_json(face)));
}

asio::awaitable<std::optional<std::string>> installed_version(std::string binary) {
  const auto identity = file_identity(binary);
  if (!identity) co_return std::nullopt;
  {
    MutexLock lock(versions_mutex);
    if (auto it = versions.find(*identity); it != versions.end()) co_return it->second;
  }
  auto version = co_await ask_version(binary);
  if (!version) {
    spdlog::warn("the browser {} did not name its version", binary);
    co_return std::nullopt;
  }
  MutexLock lock(versions_mutex);
  versions[*identity] = *version;
  co_return version;
}

asio::awaitable<std::string> installed_hints(std::string binary) {
  const auto identity = file_identity(binary);
  if (!identity) co_return std::string();
  {
    MutexLock lock(versions_mutex);
    if (auto it = hints_seen.find(*identity); it != hints_seen.end()) co_return it->second;
  }
  auto hints = co_await ask_hints(binary);
  // Kept when it failed too: each headless start would otherwise wait out another run. An
  // upgrade writes a new file, which is asked again.
  if (hints.empty()) spdlog::warn("the browser {} did not tell its client hints", binary);
  MutexLock lock(versions_mutex);
  hints_seen[*identity] = hints;
  co_return hints;
}

}  // namespace merxel
