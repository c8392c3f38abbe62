#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "common/app_error.hpp"
#include "common/json.hpp"

namespace merxel {

struct AppState;

// What a command body ends with: its JSON result, or the error that stopped it.
using Outcome = Result<Json>;

// The codes of the dispatcher's own errors; a body's error carries its `AppError` code.
// An error as the page receives it: the text it shows and the code it decides on.
struct CommandError {
  enum class Kind { UnknownCommand, BadArgs, Failed };
  Kind kind;
  std::string message;
  std::string code;
};

// What the front door answers with.
using Reply = std::expected<Json, CommandError>;

enum class RunsOn { Main, Task };

using MainBody = std::function<Outcome(AppState&, const Args&)>;
using TaskBody = std::function<boost::asio::awaitable<Outcome>(AppState&, Args)>;

struct Command {
  RunsOn runs_on;
  MainBody main;  // set for RunsOn::Main
  TaskBody task;  // set for RunsOn::Task
};

// Command names are matched exactly and case-sensitively.
class CommandTable {
 public:
  void add_main(std::string name, MainBody body);
  void add_task(std::string name, TaskBody body);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  // Every name, in ascending order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Every command this build offers. Each group registers its own.
CommandTable build_command_table();
void register_store_commands(CommandTable& table);
void register_stream_commands(CommandTable& table);
void register_browser_commands(CommandTable& table);
void register_view_commands(CommandTable& table);
void register_auth_commands(CommandTable& table);
void register_app_commands(CommandTable& table);
void register_environment_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_proxy_commands(CommandTable& table);
void register_account_commands(CommandTable& table);
void register_group_commands(CommandTable& table);

}  // namespace merxel
