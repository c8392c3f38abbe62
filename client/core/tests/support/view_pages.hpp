#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/loopback_site.hpp"

namespace merxel::test {

// Fixture pages of the remote-view tests and benchmarks, served on 127.0.0.1 to a real
// browser: path → HTML. Pages can be added while it runs.
class ViewPages {
 public:
  explicit ViewPages(std::map<std::string, std::string> pages = {}) : pages_(std::move(pages)) {}
  ViewPages(const ViewPages&) = delete;
  ViewPages& operator=(const ViewPages&) = delete;

  void set(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
  }
  std::uint16_t port() const { return site_.port(); }
  std::string base() const { return site_.base(); }
  std::string url(const std::string& path) const { return base() + path; }

 private:
  using Request = LoopbackSite::Request;
  using Response = LoopbackSite::Response;

  Response answer(const Request& request) {
    namespace http = boost::beast::http;
    Response r = LoopbackSite::html(request);
    std::string target(request.target());
    std::lock_guard lock(mutex_);
    if (auto it = pages_.find(target); it != pages_.end()) {
      r.body() = it->second;
    } else {
      r.result(http::status::not_found);
      r.body() = "<!doctype html><title>not here</title>";
    }
    return r;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  // Last, so it stops serving before the state its answers read goes away.
  LoopbackSite site_{[this](const Request& r) { return answer(r); }};
};

}  // namespace merxel::test
