// The dispatcher with arbitrary arguments for every command that stays offline. An input is a
// command name, a newline, and the argument text as a front door receives it; the text is read
// as the window reads a message (size and nesting capped) and handed to the real dispatcher.
// Names of commands that would launch a browser or call the identity service are refused.
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json.hpp"
#include "dispatcher.hpp"
#include "fuzz_app.hpp"
#include "fuzz_check.hpp"

using namespace merxel;

namespace {

std::unique_ptr<fuzz::FuzzApp> app;
const CommandTable* all_commands = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_fuzz_logging();
  all_commands = new CommandTable(build_command_table());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return -1;
  std::string_view name = input.substr(0, newline);
  // Started with the first input: in fork mode only the worker processes run inputs.
  if (app && app->additions() >= fuzz::kAdditionsBeforeRenewal) app.reset();
  if (!app) app = std::make_unique<fuzz::FuzzApp>();
  // A registered name outside the offline set is not run; an unregistered one is, and must be
  // answered as unknown.
  bool offline = app->table().find(name) != nullptr;
  if (!offline && all_commands->find(name) != nullptr) return -1;

  auto args = parse_json(input.substr(newline + 1));
  if (!args) return 0;

  Dispatcher dispatcher(app->state(), app->table());
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto reply = promise->get_future();
  dispatcher.dispatch(name, std::move(*args), [promise, answers](Reply r) {
    fuzz::check(answers->fetch_add(1) == 0, "a call is answered once");
    promise->set_value(std::move(r));
  });
  fuzz::check(reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
              "a call is answered within 10 s");
  Reply answer = reply.get();
  if (!offline) {
    fuzz::check(!answer && answer.error().kind == CommandError::Kind::UnknownCommand,
                "an unregistered name is answered as an unknown command");
  }
  // The answer goes back to the page as text; it must always serialise.
  if (answer) (void)dump_json(*answer);
  return 0;
}
