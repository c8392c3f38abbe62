#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_site.hpp"

namespace merxel::test {

// A shop platform on 127.0.0.1 that ties its session to the browser that signed in, the way
// risk engines do: the sign-in request (/login) starts a session bound to that request's user
// agent, client hints and languages; any later request of the session that presents other ones
// signs the shop out. Every other address answers a page that says which it is.
class IdentitySite {
 public:
  // What a request presents of its browser, in the order the site compares it.
  static constexpr const char* kFields[] = {"User-Agent", "Sec-CH-UA", "Sec-CH-UA-Platform",
                                            "Sec-CH-UA-Mobile", "Accept-Language"};

  IdentitySite() = default;
  IdentitySite(const IdentitySite&) = delete;
  IdentitySite& operator=(const IdentitySite&) = delete;

  std::string url(const std::string& path) const { return site_.base() + path; }
  std::uint16_t port() const { return site_.port(); }

  // "" while the session holds (or before any sign-in), else the request and header that
  // ended it with both values.
  std::string ended_by() const {
    std::lock_guard lock(mutex_);
    return ended_by_;
  }
  bool signed_in() const {
    std::lock_guard lock(mutex_);
    return session_ != 0 && ended_by_.empty();
  }
  // The requests the session's identity was checked on, in arrival order (the path and its user
  // agent).
  std::vector<std::string> checked() const {
    std::lock_guard lock(mutex_);
    return checked_;
  }
  // Waits (bounded) until a request for `path` has been checked; whether one was.
  bool saw(const std::string& path, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    for (auto until = std::chrono::steady_clock::now() + bound;;) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& line : checked_) {
          if (line.starts_with(path + " ")) return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  using Request = LoopbackSite::Request;
  using Response = LoopbackSite::Response;

  static std::vector<std::string> identity_of(const Request& request) {
    std::vector<std::string> values;
    for (const char* field : kFields) values.emplace_back(request[field]);
    return values;
  }

  static int session_in(const Request& request) {
    const std::string cookie(request[boost::beast::http::field::cookie]);
    const auto at = cookie.find("sid=");
    return at == std::string::npos ? 0 : std::atoi(cookie.c_str() + at + 4);
  }

  Response answer(const Request& request) {
    namespace http = boost::beast::http;
    Response r = LoopbackSite::html(request);
    const std::string target(request.target());
    std::lock_guard lock(mutex_);
    if (target == "/login") {
      session_ = ++sessions_;
      identity_ = identity_of(request);
      ended_by_.clear();
      checked_.clear();
      // Kept across the browser's restarts, as a platform's sign-in is.
      r.set(http::field::set_cookie, "sid=" + std::to_string(session_) + "; Path=/; Max-Age=86400");
      r.body() = "<!doctype html><title>已登录</title><body>signed in</body>";
      return r;
    }
    const int session = session_in(request);
    if (session != 0 && session == session_ && ended_by_.empty()) {
      const auto seen = identity_of(request);
      checked_.push_back(target + " " + seen[0]);
      for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] != identity_[i]) {
          ended_by_ = target + ": " + kFields[i] + " \"" + seen[i] + "\" instead of \"" +
                      identity_[i] + "\"";
          break;
        }
      }
    }
    const bool in = session != 0 && session == session_ && ended_by_.empty();
    r.body() = std::string("<!doctype html><title>") + (in ? "店铺后台" : "请登录") +
               "</title><body>" + target + "</body>";
    return r;
  }

  mutable std::mutex mutex_;
  int sessions_ = 0;
  int session_ = 0;
  std::vector<std::string> identity_;
  std::string ended_by_;
  std::vector<std::string> checked_;
  // Last, so it stops serving before the state its answers read goes away.
  LoopbackSite site_{[this](const Request& r) { return answer(r); }};
};

}  // namespace merxel::test
