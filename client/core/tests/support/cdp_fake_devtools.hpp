#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace merxel::test {

// What the fake sends back on one WebSocket connection after a message, in order.
class FakePeer {
 public:
  void text(std::string message) { actions_.push_back({Kind::Text, std::move(message)}); }
  void binary(std::string message) { actions_.push_back({Kind::Binary, std::move(message)}); }
  void ping() { actions_.push_back({Kind::Ping, {}}); }
  // A WebSocket closing handshake from the browser's side.
  void close() { actions_.push_back({Kind::Close, {}}); }
  // The TCP connection ends without a closing handshake (the page or browser went away).
  void drop() { actions_.push_back({Kind::Drop, {}}); }

  enum class Kind { Text, Binary, Ping, Close, Drop };
  struct Action {
    Kind kind;
    std::string data;
  };
  std::vector<Action> take() { return std::exchange(actions_, {}); }

 private:
  std::vector<Action> actions_;
};

// A DevTools endpoint on 127.0.0.1 that a test scripts: the HTTP answers to "/json/list" and
// "/json/version", and what each WebSocket connection answers to each message. It can also
// play a port that is not DevTools at all.
class FakeDevTools {
 public:
  enum class Mode {
    DevTools,   // HTTP answers and WebSocket upgrades as scripted
    PlainHttp,  // answers every request with a small HTML page, refuses upgrades
    Garbage,    // writes bytes that are not HTTP and closes
    Silent,     // accepts connections and never reads or writes
  };
  // Called on the fake's thread for each text message a client sends on a WebSocket.
  using Script = std::function<void(const std::string& message, FakePeer& peer)>;

  FakeDevTools();
  ~FakeDevTools();
  FakeDevTools(const FakeDevTools&) = delete;
  FakeDevTools& operator=(const FakeDevTools&) = delete;

  std::uint16_t port() const { return port_; }
  std::string ws_url(const std::string& path = "/devtools/page/A") const;

  void set_mode(Mode mode);
  void set_json_list(std::string body);
  void set_json_version(std::string body);
  // Answers to HTTP requests are held back this long.
  void set_http_delay(std::chrono::milliseconds delay);
  void on_message(Script script);

  // Every text message received over WebSockets, in arrival order. A message the client sent
  // without waiting for an answer may still be on its way; `wait_websockets_ended` first.
  std::vector<std::string> received() const;
  // WebSocket and HTTP connections that are open right now.
  int open_connections() const;
  int websocket_sessions() const;
  int http_requests() const;

  // Waits (bounded) until no client connection is open; false when some stay open.
  bool wait_all_closed(std::chrono::milliseconds bound = std::chrono::seconds(3)) const;
  // Waits (bounded) until every WebSocket session has ended — read to the end of the client's
  // stream, or a write to a client that had gone failed — so that `received()` holds all the
  // clients sent; false when one is still going. The bound is wide: it is only reached when a
  // client never lets go, and a slow machine must not turn a record read early into a fault.
  bool wait_websockets_ended(std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A page entry of "/json/list" as the browser writes it.
std::string page_entry(const std::string& url, const std::string& title,
                       const std::optional<std::string>& ws, const std::string& type = "page");

// Makes the fake the browser of `profile` as the ownership check sees it: the profile's
// "DevToolsActivePort" names the fake's port and the browser path its "/json/version" answers.
void make_profile_browser(FakeDevTools& fake, const std::string& profile);

}  // namespace merxel::test
