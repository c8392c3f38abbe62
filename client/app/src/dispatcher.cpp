#include "dispatcher.hpp"

#include <spdlog/spdlog.h>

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

std::unexpected<CommandError> error(CommandError::Kind kind, std::string message, ErrorCode code) {
  return std::unexpected(CommandError{kind, std::move(message), std::string(code.name())});
}

// The one place an `AppError` becomes what the page is shown.
Reply from_outcome(Outcome outcome) {
  if (outcome) return std::move(*outcome);
  return error(CommandError::Kind::Failed, outcome.error().display(), outcome.error().code());
}

Reply from_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const ArgError& e) {
    return error(CommandError::Kind::BadArgs, e.what(), error_code::kBadArgs);
  } catch (const std::exception& e) {
    spdlog::error("command failed with an exception: {}", e.what());
    return error(CommandError::Kind::Failed, e.what(), error_code::kCommandFailed);
  } catch (...) {
    return error(CommandError::Kind::Failed, "unknown failure", error_code::kCommandFailed);
  }
}

// A task command as one of the application's tasks: answered exactly once, also when it fails
// or is cancelled because the application stops.
asio::awaitable<void> answer_task(std::string name, asio::awaitable<Outcome> body,
                                  Dispatcher::Done done) {
  Reply reply;
  try {
    reply = from_outcome(co_await std::move(body));
  } catch (...) {
    reply = from_exception(std::current_exception());
  }
  done(finish(name, std::move(reply)));
}

}  // namespace

void Dispatcher::dispatch(std::string_view name, nlohmann::json args, Done done) {
  const Command* command = table_.find(name);
  if (!command) {
    done(finish(name,
                error(CommandError::Kind::UnknownCommand,
                      "unknown command `" + std::string(name) + "`", error_code::kUnknownCommand)));
    return;
  }
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    done(finish(
        name, error(CommandError::Kind::BadArgs,
                    "invalid args for command `" + std::string(name) + "`: expected a JSON object",
                    error_code::kBadArgs)));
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
  // The answer is given inside the task; a task that never starts is answered here.
  auto answered = std::make_shared<Done>(std::move(done));
  const auto id =
      state_.tasks.spawn("command " + owned_name,
                         answer_task(owned_name, command->task(state_, std::move(decoded)),
                                     [answered](Reply reply) { (*answered)(std::move(reply)); }));
  if (id == 0) {
    (*answered)(finish(owned_name, std::unexpected(CommandError{CommandError::Kind::Failed,
                                                                "the application is stopping"})));
  }
}

}  // namespace merxel
