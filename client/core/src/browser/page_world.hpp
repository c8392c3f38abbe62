#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/app_error.hpp"

namespace merxel {

class Cdp;

// The value at the path of keys, or nothing.
const nlohmann::json* json_at(const nlohmann::json& value, std::initializer_list<const char*> path);

// A world of our own in the page's top frame, named `name`: it shares the page's document but
// none of its scripts, so nothing the page defines changes what it reads or does. Its execution
// context id.
boost::asio::awaitable<Result<int>> own_world(Cdp& page, std::string_view name);

// The value of `expression` in the world, returned by value; an exception is a failure.
boost::asio::awaitable<Result<nlohmann::json>> evaluate_in(Cdp& page, int context,
                                                           std::string expression);

}  // namespace merxel
