#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/blocking_pool.hpp"

namespace merxel::test {

// The one coroutine runner of the tests. Runs one coroutine on a fresh io_context on the calling
// thread and returns its value. The wait is bounded: a coroutine that has not finished by then is a
// failure of the test.
template <typename T>
T run_co(boost::asio::awaitable<T> body,
         std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
    done = true;
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done && std::chrono::steady_clock::now() < until) {
    if (io.stopped()) break;
    io.run_one_until(until);
  }
  // Lets closing sockets and ended reads finish their handlers.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  // A blocking call hands its result back from a pool thread, which may still be letting go of
  // this runtime after the coroutine has resumed and ended; the runtime is destroyed only after.
  // Calls of another runtime (an application the test runs) count too, hence the short bound.
  (void)blocking_calls_returned(std::chrono::milliseconds(500));
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("coroutine did not finish within its bound");
  return std::move(*out);
}

}  // namespace merxel::test
