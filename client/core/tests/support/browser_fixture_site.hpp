#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace merxel::test {

// A stand-in for a platform's web site, served on 127.0.0.1 for a real browser:
// - "/login/index": the sign-in page; its button posts to "/login/submit", which sets a
//   session cookie that survives a browser restart and redirects to the backend;
// - "/backend/…": the backend (a title and shop-name elements) for a signed-in browser, a
//   redirect to the sign-in page otherwise.
class FixtureSite {
 public:
  FixtureSite() {
    namespace asio = boost::asio;
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FixtureSite() {
    io_.stop();
    thread_.join();
    acceptor_.reset();
  }
  FixtureSite(const FixtureSite&) = delete;
  FixtureSite& operator=(const FixtureSite&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string login_url() const { return base() + "/login/index"; }
  std::string home_url() const { return base() + "/backend/home"; }
  int backend_views() const { return backend_views_.load(); }

  static constexpr const char* kShopName = "测试小店";

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  Response answer(const Request& request) {
    namespace http = boost::beast::http;
    Response r(http::status::ok, request.version());
    r.keep_alive(false);
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    std::string target(request.target());
    const bool signed_in = std::string(request[http::field::cookie]).find("mx_session=ok") !=
                           std::string::npos;
    if (target == "/login/index") {
      r.body() =
          "<!doctype html><html><head><title>登录 - 测试平台</title></head><body>"
          "<form method='post' action='/login/submit'><button id='signin'>登录</button></form>"
          "</body></html>";
    } else if (target == "/login/submit") {
      r.result(http::status::found);
      r.set(http::field::set_cookie, "mx_session=ok; Max-Age=86400; Path=/; HttpOnly");
      r.set(http::field::location, "/backend/home");
    } else if (target.starts_with("/backend/")) {
      if (!signed_in) {
        r.result(http::status::found);
        r.set(http::field::location, "/login/index");
      } else {
        ++backend_views_;
        r.body() = std::string("<!doctype html><html><head><title>店铺后台</title></head><body>") +
                   "<header><span class='shop-name'>" + kShopName + "</span></header>" +
                   "<nav>首页 订单 商品</nav><main id='orders'>" + target + "</main></body></html>";
      }
    } else {
      r.result(http::status::not_found);
      r.body() = "not here";
    }
    r.prepare_payload();
    return r;
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace beast = boost::beast;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    Request request;
    stream.expires_after(std::chrono::seconds(10));
    if (auto [ec, n] = co_await beast::http::async_read(stream, buffer, request, tuple); ec) {
      co_return;
    }
    Response response = answer(request);
    co_await beast::http::async_write(stream, response, tuple);
    beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  boost::asio::awaitable<void> accept_loop() {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(tuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<int> backend_views_{0};
};

}  // namespace merxel::test
