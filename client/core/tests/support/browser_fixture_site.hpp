#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "support/loopback_site.hpp"

namespace merxel::test {

// A stand-in for a platform's web site, served on 127.0.0.1 for a real browser:
// - "/login/index": the sign-in page; its button posts to "/login/submit", which sets a
//   session cookie that survives a browser restart and redirects to the backend;
// - "/backend/…": the backend (a title and shop-name elements) for a signed-in browser, a
//   redirect to the sign-in page otherwise.
// The site can drop every session it gave out, as a platform does when it signs a shop out;
// backend pages served while `pages_notice` is on then see it by themselves within a second and
// go to the sign-in page, the others keep showing the backend until something asks the site.
class FixtureSite {
 public:
  FixtureSite() {}
  FixtureSite(const FixtureSite&) = delete;
  FixtureSite& operator=(const FixtureSite&) = delete;

  std::uint16_t port() const { return site_.port(); }
  std::string base() const { return site_.base(); }
  std::string login_url() const { return base() + "/login/index"; }
  std::string home_url() const { return base() + "/backend/home"; }
  int backend_views() const { return backend_views_.load(); }
  // Every session cookie given out so far stops counting.
  void drop_sessions() { ++generation_; }
  void set_pages_notice(bool on) { pages_notice_ = on; }

  static constexpr const char* kShopName = "测试小店";

 private:
  using Request = LoopbackSite::Request;
  using Response = LoopbackSite::Response;

  Response answer(const Request& request) {
    namespace http = boost::beast::http;
    Response r = LoopbackSite::html(request);
    std::string target(request.target());
    const std::string session = "mx_session=ok" + std::to_string(generation_.load());
    const std::string cookies(request[http::field::cookie]);
    const auto at = cookies.find(session);
    const auto end = at + session.size();
    const bool signed_in =
        at != std::string::npos && (end == cookies.size() || cookies[end] == ';');
    if (target == "/login/index") {
      r.body() =
          "<!doctype html><html><head><title>登录 - 测试平台</title></head><body>"
          "<form method='post' action='/login/submit'><button id='signin'>登录</button></form>"
          "</body></html>";
    } else if (target == "/login/submit") {
      r.result(http::status::found);
      r.set(http::field::set_cookie, session + "; Max-Age=86400; Path=/; HttpOnly");
      r.set(http::field::location, "/backend/home");
    } else if (target.starts_with("/backend/")) {
      if (!signed_in) {
        r.result(http::status::found);
        r.set(http::field::location, "/login/index");
      } else {
        ++backend_views_;
        r.body() = std::string("<!doctype html><html><head><title>店铺后台</title></head><body>") +
                   "<header><span class='shop-name'>" + kShopName + "</span></header>" +
                   "<nav>首页 订单 商品</nav><main id='orders'>" + target + "</main>" +
                   (pages_notice_ ? kNoticeScript : "") + "</body></html>";
      }
    } else {
      r.result(http::status::not_found);
      r.body() = "not here";
    }
    return r;
  }

  // Asks the backend now and then, as a platform's page does, and leaves for the sign-in page
  // once the answer is a redirect there.
  static constexpr const char* kNoticeScript =
      "<script>setInterval(async () => { try { const r = await fetch('/backend/ping', "
      "{cache: 'no-store'}); if (r.url.includes('/login')) location.href = '/login/index'; } "
      "catch (e) {} }, 500);</script>";

  std::atomic<int> backend_views_{0};
  std::atomic<int> generation_{0};
  std::atomic<bool> pages_notice_{false};
  // Last, so it stops serving before the state its answers read goes away.
  LoopbackSite site_{[this](const Request& r) { return answer(r); }};
};

}  // namespace merxel::test
