#include "dispatcher.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "app_state.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// Only the name and the outcome are logged: arguments and results can hold codes and tokens.
Reply finish(std::string_view name, Reply reply) {
  if (reply) {
    spdlog::debug("command {}: ok", name);
  } else {
    spdlog::debug("command {}: {}", name,
                  reply.error().kind == CommandError::Kind::BadArgs ? "bad arguments" : "error");
  }
  return reply;
}

Reply from_outcome(Outcome outcome) {
  if (outcome) return std::move(*outcome);
  return std::unexpected(CommandError{CommandError::Kind::Failed, std::move(outcome.error())});
}

Reply from_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const ArgError& e) {
    return std::unexpected(CommandError{CommandError::Kind::BadArgs, e.what()});
  } catch (const std::exception& e) {
    spdlog::error("command failed with an exception: {}", e.what());
    return std::unexpected(CommandError{CommandError::Kind::Failed, e.what()});
  } catch (...) {
    return std::unexpected(CommandError{CommandError::Kind::Failed, "unknown failure"});
  }
}

}  // namespace

void Dispatcher::dispatch(std::string_view name, nlohmann::json args, Done done) {
  const Command* command = table_.find(name);
  if (!command) {
    done(
        finish(name, std::unexpected(CommandError{CommandError::Kind::UnknownCommand,
                                                  "unknown command `" + std::string(name) + "`"})));
    return;
  }
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    done(
        finish(name, std::unexpected(CommandError{CommandError::Kind::BadArgs,
                                                  "invalid args for command `" + std::string(name) +
                                                      "`: expected a JSON object"})));
    return;
  }
  Args decoded(name, std::move(args));

  if (command->runs_on == RunsOn::Main) {
    Reply reply;
    try {
      reply = from_outcome(command->main(state_, decoded));
    } catch (...) {
      reply = from_exception(std::current_exception());
    }
    done(finish(name, std::move(reply)));
    return;
  }

  std::string owned_name(name);
  asio::co_spawn(
      *state_.runtime, command->task(state_, std::move(decoded)),
      [owned_name, done = std::move(done)](std::exception_ptr ep, Outcome outcome) {
        done(finish(owned_name, ep ? from_exception(ep) : from_outcome(std::move(outcome))));
      });
}

}  // namespace merxel
