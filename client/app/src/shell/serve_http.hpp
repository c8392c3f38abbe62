#pragma once

// The pieces of one serve-mode connection, split by concern: the checks and the command route
// (serve_routes.cpp), the page's files (serve_files.cpp) and the events socket
// (serve_events.cpp). Private to serve mode; the one place outside serve.cpp that sees Beast.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace merxel {

class Dispatcher;
class EventBus;

namespace serve {

namespace http = boost::beast::http;
using Header = http::request_header<>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A command's argument object is never larger.
inline constexpr std::size_t kMaxBody = 1 << 20;

Response json_response(unsigned version, http::status status, std::string body, bool keep_alive);
// `{error, code}`: the text and the code the page decides on.
Response error_response(unsigned version, http::status status, std::string_view message,
                        std::string_view code, bool keep_alive);

// Who may come in, decided from the request's header alone: Host and Origin stop other web
// pages (DNS rebinding, cross-site requests) from reaching the commands; the token stops other
// local users and programs. Files of the page need no token.
struct Gate {
  std::uint16_t port = 0;
  std::string token;

  enum class Door { File, Invoke, Events };
  static Door door_of(const Header& req);
  // The refusal for a request that may go no further; nothing when it may.
  std::optional<Response> check(const Header& req) const;
};

// A command request whose header has passed the gate, with its body.
boost::asio::awaitable<Response> answer_invoke(Dispatcher& dispatcher, const Request& req);
// GET or HEAD of one of the page's files.
Response answer_file(const Request& req);

// One connection as the server's cap sees it; the session keeps `close` pointing at whatever
// owns the socket now.
struct Connection {
  std::function<void()> close;
  // Shown the token at least once: such connections are the last to be closed at the cap.
  bool trusted = false;
};

// Runs one /events socket after its upgrade request passed the gate: every native event
// becomes one text frame, with the back-pressure of EventQueue.
boost::asio::awaitable<void> run_events(boost::beast::tcp_stream stream,
                                        http::request<http::empty_body> req, EventBus& events,
                                        Connection& connection, std::size_t max_queued_bytes);

}  // namespace serve
}  // namespace merxel
