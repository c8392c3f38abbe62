#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/app_error.hpp"

namespace merxel {

class Cdp;

// What a person does over the picture of a page, in DevTools' own vocabulary where it has one
// (the `type` names of Input.dispatchMouseEvent and Input.dispatchKeyEvent), and the few acts a
// headless page cannot take from keys alone: a composition of the input method, text inserted
// or pasted, copy, cut, select-all and a choice in a native list the view drew.
enum class InputKind {
  MouseMoved,
  MousePressed,
  MouseReleased,
  MouseWheel,
  KeyDown,
  KeyUp,
  Char,
  Composition,  // imeSetComposition: the text being composed, shown in the field, not yet typed
  InsertText,   // insertText: typed text, a finished composition among it
  Paste,        // paste: the app's clipboard text, given to the page as a person's paste
  Copy,
  Cut,
  SelectAll,
  ChooseOption,  // chooseOption: the option `option` of the <select> at x, y
};

// One checked event. Coordinates are the page's CSS pixels.
struct InputEvent {
  InputKind kind = InputKind::MouseMoved;
  double x = 0;
  double y = 0;
  std::string button = "none";  // none, left, middle, right, back, forward
  int buttons = 0;              // the buttons held, as DevTools' bit mask
  int click_count = 0;
  double delta_x = 0;
  double delta_y = 0;
  int modifiers = 0;  // Alt 1, Ctrl 2, Meta 4, Shift 8
  std::string key;
  std::string code;
  std::string text;
  int selection_start = 0;  // Composition: the caret within the composed text
  int selection_end = 0;
  int option = 0;  // ChooseOption
};

// The wire name of each kind ("mouseMoved", …, "chooseOption").
const char* input_type_name(InputKind kind);

// Reads the `events` array; what is wrong with the first bad event ("event 2: `x` must be a
// number") when one is, so that nothing is sent of a list that is refused.
std::expected<std::vector<InputEvent>, std::string> read_input_events(const nlohmann::json& events);

// A run of moves leaves only its last: the pointer ends where the person left it and nothing
// between is an act. A move never passes any other event.
std::vector<InputEvent> merge_moves(std::vector<InputEvent> events);

// The Windows virtual key code DevTools wants for a key, from its physical `code` or else its
// `key` ("KeyA" and "a" give 65, "Enter" 13); 0 when there is none.
int virtual_key_code(const std::string& code, const std::string& key);

// A native <select> the person pressed: the view draws its list, the page's own never opens.
struct SelectList {
  double x = 0;  // its box in the page's CSS pixels
  double y = 0;
  double width = 0;
  double height = 0;
  struct Option {
    std::string label;
    bool disabled = false;
  };
  std::vector<Option> options;
  int selected = -1;
};

// What the view has to do after the events landed.
struct InputOutcome {
  std::optional<SelectList> select;  // a <select> was pressed: draw its list
  // A right press the page showed no menu of its own for: where the view's menu goes.
  std::optional<std::pair<double, double>> menu;
  std::optional<std::string> copied;  // copy or cut: the page's selected text
};

// Sends the events to the page on `page`, in order, each once. The first failure ends the
// sequence; one after an event went out says that it may have landed, and nothing is sent
// again.
boost::asio::awaitable<Result<InputOutcome>> send_input(Cdp& page, std::vector<InputEvent> events);

nlohmann::json to_json(const InputOutcome& outcome);

}  // namespace merxel
