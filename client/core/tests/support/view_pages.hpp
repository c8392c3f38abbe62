#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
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

// Fixture pages of the remote-view tests and benchmarks, served on 127.0.0.1 to a real
// browser: path → HTML. Pages can be added while it runs.
class ViewPages {
 public:
  explicit ViewPages(std::map<std::string, std::string> pages = {}) : pages_(std::move(pages)) {
    namespace asio = boost::asio;
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ViewPages() {
    io_.stop();
    thread_.join();
  }
  ViewPages(const ViewPages&) = delete;
  ViewPages& operator=(const ViewPages&) = delete;

  void set(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
  }
  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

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
    std::lock_guard lock(mutex_);
    if (auto it = pages_.find(target); it != pages_.end()) {
      r.body() = it->second;
    } else {
      r.result(http::status::not_found);
      r.body() = "<!doctype html><title>not here</title>";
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

  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace merxel::test
