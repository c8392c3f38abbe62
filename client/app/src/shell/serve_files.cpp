#include <boost/beast/http.hpp>

#include "shell/assets.hpp"
#include "shell/serve.hpp"
#include "shell/serve_http.hpp"

namespace merxel::serve {

Response answer_file(const Request& req) {
  const bool ka = req.keep_alive();
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return error_response(req.version(), http::status::method_not_allowed, "not allowed",
                          error_code::kServeBadMethod.name(), ka);
  }
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  const Asset* asset = find_asset(path);
  if (!asset) {
    return error_response(req.version(), http::status::not_found, "not found",
                          error_code::kServeNotFound.name(), ka);
  }
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset->mime);
  res.keep_alive(ka);
  std::string_view accept = req[http::field::accept_encoding];
  if (accept.find("gzip") != std::string_view::npos) {
    res.set(http::field::content_encoding, "gzip");
    res.body() = std::string(asset->gzip);
  } else {
    res.body() = gunzip(asset->gzip);
  }
  if (req.method() == http::verb::head) {
    res.content_length(res.body().size());
    res.body().clear();
  } else {
    res.prepare_payload();
  }
  return res;
}

}  // namespace merxel::serve
