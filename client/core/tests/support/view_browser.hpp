#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/browser_shutdown.hpp"
#include "browser/browser_table.hpp"
#include "browser/launch.hpp"
#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "common/pause.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"

namespace merxel::test {

// One headless Chromium on a throw-away profile for the remote-view tests and benchmarks.
// Tests share one per fixture (starting a browser costs seconds on two cores) and move its
// page between fixture pages with `navigate`. Stopped, with every process of its profile,
// when it goes out of scope.
class ViewBrowser {
 public:
  // Started as the application starts an environment: the browser picks its port and names
  // it in the profile, so an account on this profile takes the browser for its own.
  explicit ViewBrowser(const std::string& url) {
    auto child = launch(profile_, url, {.form = BrowserForm::Headless});
    if (!child) throw std::runtime_error(child.error().display());
    record_browser(browsers_, kAccount, std::move(*child));
    auto listed = [this, url]() -> boost::asio::awaitable<bool> {
      for (int i = 0; i < 200; ++i) {
        if (port_ == 0) {
          if (auto active = read_active_port(profile_)) port_ = active->port;
          co_await pause_for(std::chrono::milliseconds(100));
          continue;
        }
        for (const auto& p : co_await fetch_pages(port_)) {
          if (p.url == url && p.ws) co_return true;
        }
        co_await pause_for(std::chrono::milliseconds(100));
      }
      co_return false;
    };
    if (!run_co(listed())) {
      stop();
      throw std::runtime_error("the browser did not show " + url + " within 20 s");
    }
  }
  ~ViewBrowser() { stop(); }
  ViewBrowser(const ViewBrowser&) = delete;
  ViewBrowser& operator=(const ViewBrowser&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& profile() const { return profile_; }

  // Loads `url` in the browser's page and waits (bounded) until it has finished loading.
  void navigate(const std::string& url) {
    auto body = [this, url]() -> boost::asio::awaitable<std::string> {
      auto cdp = co_await connect();
      if (!cdp) co_return cdp.error().display();
      nlohmann::json go = {{"url", url}};
      if (auto r = co_await cdp->call("Page.navigate", std::move(go)); !r) {
        co_return r.error().display();
      }
      const std::string loaded =
          "document.readyState === 'complete' && location.href === " + nlohmann::json(url).dump();
      for (int i = 0; i < 200; ++i) {
        nlohmann::json check = {{"expression", loaded}, {"returnByValue", true}};
        auto r = co_await cdp->call("Runtime.evaluate", std::move(check));
        if (r && r->value("result", nlohmann::json::object()).value("value", false)) co_return "";
        co_await pause_for(std::chrono::milliseconds(50));
      }
      co_return "not loaded within 10 s";
    };
    if (auto failed = run_co(body()); !failed.empty()) {
      throw std::runtime_error("navigate " + url + ": " + failed);
    }
  }

  // The value of a JavaScript expression in the page (JSON null when it has none).
  nlohmann::json evaluate(const std::string& expression) {
    auto body = [this, expression]() -> boost::asio::awaitable<Result<nlohmann::json>> {
      auto cdp = co_await connect();
      if (!cdp) co_return fail(cdp.error());
      nlohmann::json params = {{"expression", expression}, {"returnByValue", true}};
      co_return co_await cdp->call("Runtime.evaluate", std::move(params));
    };
    auto r = run_co(body());
    if (!r) throw std::runtime_error("evaluate " + expression + ": " + r.error().display());
    return r->value("result", nlohmann::json::object()).value("value", nlohmann::json());
  }

  // Stops the browser the way the application does; whatever of the profile survives that is
  // killed. Safe to call twice.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    auto body = [this]() -> boost::asio::awaitable<bool> {
      co_await shutdown_browser(browsers_, kAccount, port_, profile_);
      co_return true;
    };
    run_co(body(), std::chrono::seconds(20));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (profile_pid(profile_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (profile_pid(profile_)) kill_profile(profile_);
  }

 private:
  static constexpr std::int64_t kAccount = 1;

  // Each connection sees the page in the viewport the remote view gives it: the browser
  // drops a connection's viewport when the connection ends, and the page lays out again.
  boost::asio::awaitable<Result<Cdp>> connect() { co_return co_await open_locked_page(port_, ""); }

  TempDir dir_;
  std::string profile_ = (dir_ / "profile").string();
  std::uint16_t port_ = 0;
  BrowserTable browsers_;
  bool stopped_ = false;
};

}  // namespace merxel::test
