#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/secure_random.hpp"
#include "dispatcher.hpp"
#include "shell/serve.hpp"
#include "shell/serve_http.hpp"

namespace merxel::serve {

namespace asio = boost::asio;

namespace {

// Resolves the dispatcher's callback back on the connection's loop.
template <typename Token>
auto async_dispatch(Dispatcher& d, asio::any_io_executor ex, std::string name, nlohmann::json args,
                    Token&& token) {
  return asio::async_initiate<Token, void(Reply)>(
      [&d, ex](auto handler, std::string name, nlohmann::json args) {
        // The awaitable's handler can only be moved; holding it through a shared pointer makes the
        // callback copyable.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        d.dispatch(name, std::move(args), [h, ex](Reply reply) {
          // Posting resumes the coroutine on `ex` whichever thread the reply comes from, and never
          // from inside the dispatch call itself.
          asio::post(ex, [h, reply = std::move(reply)]() mutable { (*h)(std::move(reply)); });
        });
      },
      token, std::move(name), std::move(args));
}

// The first match wins and its value is returned as it stands, without percent-decoding. For
// "/events?a=1&token=xy" and "token", the pair "a=1" is skipped and "xy" returned. A missing key
// and an empty value both give an empty string.
std::string query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return std::string(pair.substr(eq + 1));
    }
    // Needed before the next line: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

Response json_response(unsigned version, http::status status, std::string body, bool keep_alive) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

Response error_response(unsigned version, http::status status, std::string_view message,
                        std::string_view code, bool keep_alive) {
  nlohmann::json j = {{"error", message}, {"code", code}};
  return json_response(version, status, dump_json(j), keep_alive);
}

namespace {

Response command_error_response(unsigned version, http::status status, const CommandError& error,
                                bool keep_alive) {
  return error_response(version, status, error.message, error.code, keep_alive);
}

}  // namespace

Gate::Door Gate::door_of(const Header& req) {
  std::string_view target = req.target();
  // Looked at before the path, so an upgrade request for "/invoke/x" counts as Events and `check`
  // answers it with 404.
  if (boost::beast::websocket::is_upgrade(req)) return Door::Events;
  if (target.starts_with("/invoke/")) return Door::Invoke;
  return Door::File;
}

std::optional<Response> Gate::check(const Header& req) const {
  const std::string p = std::to_string(port);
  std::string_view host = req[http::field::host];
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
    return error_response(req.version(), http::status::forbidden, "host not allowed",
                          error_code::kServeForbidden.name(), false);
  }
  if (req.find(http::field::origin) != req.end()) {
    std::string_view origin = req[http::field::origin];
    if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
      return error_response(req.version(), http::status::forbidden, "origin not allowed",
                            error_code::kServeForbidden.name(), false);
    }
  }
  std::string given;
  switch (door_of(req)) {
    case Door::File:
      return std::nullopt;
    case Door::Events:
      if (!std::string_view(req.target()).starts_with("/events")) {
        return error_response(req.version(), http::status::not_found, "not found",
                              error_code::kServeNotFound.name(), false);
      }
      given = query_param(req.target(), "token");
      break;
    case Door::Invoke:
      if (std::string_view auth = req[http::field::authorization]; auth.starts_with("Bearer ")) {
        given = std::string(auth.substr(7));
      }
      break;
  }
  if (!constant_time_equal(given, token)) {
    return error_response(req.version(), http::status::unauthorized, "missing or wrong token",
                          error_code::kServeUnauthorized.name(), false);
  }
  return std::nullopt;
}

asio::awaitable<Response> answer_invoke(Dispatcher& dispatcher, const Request& req) {
  const std::string& body = req.body();
  const bool ka = req.keep_alive();
  if (req.method() != http::verb::post) {
    co_return error_response(req.version(), http::status::method_not_allowed,
                             "use POST for commands", error_code::kServeBadMethod.name(), ka);
  }
  std::string name(std::string_view(req.target()).substr(8));
  nlohmann::json args = nlohmann::json::object();
  if (!body.empty()) {
    auto parsed = parse_json(body, {.max_bytes = kMaxBody, .max_depth = 128});
    if (!parsed) {
      co_return command_error_response(
          req.version(), http::status::bad_request,
          {CommandError::Kind::BadArgs, "request body: " + parsed.error().message(),
           std::string(error_code::kBadArgs.name())},
          ka);
    }
    if (!parsed->is_object()) {
      co_return command_error_response(
          req.version(), http::status::bad_request,
          {CommandError::Kind::BadArgs, "request body: expected a JSON object",
           std::string(error_code::kBadArgs.name())},
          ka);
    }
    args = std::move(*parsed);
  }
  auto ex = co_await asio::this_coro::executor;
  Reply reply = co_await async_dispatch(dispatcher, ex, std::move(name), std::move(args),
                                        asio::use_awaitable);
  if (reply) co_return json_response(req.version(), http::status::ok, dump_json(*reply), ka);
  auto status = reply.error().kind == CommandError::Kind::UnknownCommand
                    ? http::status::not_found
                    : http::status::bad_request;
  co_return command_error_response(req.version(), status, reply.error(), ka);
}

}  // namespace merxel::serve
