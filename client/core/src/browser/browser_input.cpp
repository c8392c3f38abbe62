/*
 * Carries a person's mouse, keyboard, text and clipboard actions into a browser page over the
 * DevTools protocol. JSON events are first checked by read_input_events, which yields a full list
 * or the first error. send_input then merges runs of mouse moves and passes the rest in order to
 * one Sender, which either dispatches protocol input or runs a small script in a separate script
 * world of the page. What the view must show or keep itself (an open drop-down, a context menu,
 * copied text) gathers in an InputOutcome, which to_json writes out.
 */
#include "browser/browser_input.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "browser/input.hpp"
#include "browser/page_world.hpp"
#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// More than a person makes between two answers of the browser by far.
constexpr std::size_t kMostEvents = 1000;
// Modifiers are the protocol's bit mask: Alt 1, Ctrl 2, Meta 4, Shift 8.
constexpr int kCtrl = 2;
// Shift is left out on purpose of the test this serves: Shift with a letter still types, while the
// other three make a command.
constexpr int kAltCtrlMeta = 1 | 2 | 4;

// Read in both directions: kind_named finds the kind for an incoming name, and input_type_name
// gives the name back. The mouse names are also the protocol's own `type` values and are sent as
// they stand, so they cannot be renamed freely.
constexpr std::array<std::pair<InputKind, const char*>, 14> kTypes{{
    {InputKind::MouseMoved, "mouseMoved"},
    {InputKind::MousePressed, "mousePressed"},
    {InputKind::MouseReleased, "mouseReleased"},
    {InputKind::MouseWheel, "mouseWheel"},
    {InputKind::KeyDown, "keyDown"},
    {InputKind::KeyUp, "keyUp"},
    {InputKind::Char, "char"},
    {InputKind::Composition, "imeSetComposition"},
    {InputKind::InsertText, "insertText"},
    {InputKind::Paste, "paste"},
    {InputKind::Copy, "copy"},
    {InputKind::Cut, "cut"},
    {InputKind::SelectAll, "selectAll"},
    {InputKind::ChooseOption, "chooseOption"},
}};

constexpr std::array<const char*, 6> kButtons{"none", "left", "middle", "right", "back", "forward"};

// Keys whose virtual code is not the letter or digit they name.
constexpr std::array<std::pair<std::string_view, int>, 44> kKeyCodes{{
    {"Backspace", 8},    {"Tab", 9},
    {"Enter", 13},       {"NumpadEnter", 13},
    {"Shift", 16},       {"ShiftLeft", 16},
    {"ShiftRight", 16},  {"Control", 17},
    {"ControlLeft", 17}, {"ControlRight", 17},
    {"Alt", 18},         {"AltLeft", 18},
    {"AltRight", 18},    {"Pause", 19},
    {"CapsLock", 20},    {"Escape", 27},
    {"Space", 32},       {" ", 32},
    {"PageUp", 33},      {"PageDown", 34},
    {"End", 35},         {"Home", 36},
    {"ArrowLeft", 37},   {"ArrowUp", 38},
    {"ArrowRight", 39},  {"ArrowDown", 40},
    {"Insert", 45},      {"Delete", 46},
    {"Meta", 91},        {"MetaLeft", 91},
    {"MetaRight", 92},   {"ContextMenu", 93},
    {"Semicolon", 186},  {"Equal", 187},
    {"Comma", 188},      {"Minus", 189},
    {"Period", 190},     {"Slash", 191},
    {"Backquote", 192},  {"BracketLeft", 219},
    {"Backslash", 220},  {"BracketRight", 221},
    {"Quote", 222},      {"NumpadDecimal", 110},
}};

bool is_mouse(InputKind kind) {
  return kind == InputKind::MouseMoved || kind == InputKind::MousePressed ||
         kind == InputKind::MouseReleased || kind == InputKind::MouseWheel;
}

bool is_key(InputKind kind) {
  return kind == InputKind::KeyDown || kind == InputKind::KeyUp || kind == InputKind::Char;
}

// Char also carries text but is read as a key, because it has no caret positions.
bool takes_text(InputKind kind) {
  return kind == InputKind::Composition || kind == InputKind::InsertText ||
         kind == InputKind::Paste;
}

// Reads one event's fields; the first one wrong, described.
class EventReader {
 public:
  // Keeps a reference to the event, which must outlive the reader.
  EventReader(const json& event, std::size_t index) : event_(event), index_(index) {}

  const std::string& error() const { return error_; }

  // No fallback means the field is required. After a refusal a number is still returned so that
  // reading can go on; the caller must look at error() before using the result. JSON null counts
  // as missing here and in the other two readers.
  double number(const char* key, std::optional<double> fallback) {
    auto it = event_.find(key);
    if (it == event_.end() || it->is_null()) {
      if (!fallback) refuse(key, "a number, found nothing");
      return fallback.value_or(0);
    }
    if (!it->is_number() || !std::isfinite(it->get<double>())) refuse(key, "a finite number");
    return it->is_number() ? it->get<double>() : 0;
  }

  // The fallback is not held to the range. That lets selectionStart use -1 for "not given" while a
  // -1 in the event itself is refused. A number written as 1.0 is refused too, since JSON holds it
  // as a float.
  int integer(const char* key, int fallback, int min, int max) {
    auto it = event_.find(key);
    if (it == event_.end() || it->is_null()) return fallback;
    if (!it->is_number_integer() || it->get<std::int64_t>() < min ||
        it->get<std::int64_t>() > max) {
      refuse(key, "an integer from " + std::to_string(min) + " to " + std::to_string(max));
      return fallback;
    }
    return static_cast<int>(it->get<std::int64_t>());
  }

  // `required` refuses a missing or null value but lets an empty string through; a caller that
  // needs content must test for it.
  std::string text(const char* key, bool required) {
    auto it = event_.find(key);
    if (it == event_.end() || it->is_null()) {
      if (required) refuse(key, "a string, found nothing");
      return {};
    }
    if (!it->is_string()) {
      refuse(key, "a string");
      return {};
    }
    return it->get<std::string>();
  }

  // Keeps the first problem only, so a later one caused by a fallback value cannot hide it. A
  // message reads: event 3: `x` must be a finite number.
  void refuse(const char* key, const std::string& expected) {
    if (error_.empty()) {
      error_ = "event " + std::to_string(index_) + ": `" + key + "` must be " + expected;
    }
  }

 private:
  const json& event_;
  std::size_t index_;
  std::string error_;
};

std::optional<InputKind> kind_named(std::string_view name) {
  for (const auto& [kind, type] : kTypes) {
    if (name == type) return kind;
  }
  return std::nullopt;
}

// Reads on past a wrong field, so the event returned is meaningful only while in.error() is empty.
// Fields that do not belong to the kind are not read and keep their defaults.
InputEvent read_event(EventReader& in, InputKind kind) {
  InputEvent e{.kind = kind};
  e.modifiers = in.integer("modifiers", 0, 0, 15);
  if (is_mouse(kind) || kind == InputKind::ChooseOption) {
    e.x = in.number("x", std::nullopt);
    e.y = in.number("y", std::nullopt);
  }
  if (is_mouse(kind)) {
    // A press or release that names no button means one left click; a move or wheel means no
    // button and a click count of 0.
    const bool pressing = kind == InputKind::MousePressed || kind == InputKind::MouseReleased;
    e.button = in.text("button", false);
    if (e.button.empty()) e.button = pressing ? "left" : "none";
    if (std::find(kButtons.begin(), kButtons.end(), e.button) == kButtons.end()) {
      in.refuse("button", "one of none, left, middle, right, back, forward");
    }
    // A mask of the buttons held down, five bits in all: 1 + 2 + 4 + 8 + 16 = 31.
    e.buttons = in.integer("buttons", 0, 0, 31);
    e.click_count = in.integer("clickCount", pressing ? 1 : 0, 0, 3);
  }
  if (kind == InputKind::MouseWheel) {
    e.delta_x = in.number("deltaX", 0.0);
    e.delta_y = in.number("deltaY", 0.0);
  }
  if (is_key(kind)) {
    // Key presses must name the key and may lack text. Char is the reverse: the text is what it
    // types, and the key name is optional.
    e.key = in.text("key", kind != InputKind::Char);
    e.code = in.text("code", false);
    e.text = in.text("text", kind == InputKind::Char);
    if (kind == InputKind::Char && e.text.empty()) in.refuse("text", "a non-empty string");
  }
  if (takes_text(kind)) {
    e.text = in.text("text", true);
    // JavaScript counts the caret in UTF-16 units; the view gives them as it counted them.
    e.selection_start = in.integer("selectionStart", -1, 0, 1 << 20);
    // A position left out stays -1, which the Composition case of Sender::send turns into the end
    // of the text.
    e.selection_end = in.integer("selectionEnd", -1, 0, 1 << 20);
  }
  // A missing option becomes -1, and the next line refuses it. This gives a required integer,
  // which the reader has no form for.
  if (kind == InputKind::ChooseOption) e.option = in.integer("option", -1, 0, 100000);
  if (kind == InputKind::ChooseOption && e.option < 0) in.refuse("option", "an option's index");
  return e;
}

// An act whose request went out and then failed may have reached the page: the answer says so,
// and nothing sends it again.
AppError may_have_landed(const AppError& e) {
  return AppError::browser(e.message() + "，操作可能已送达页面");
}

json mouse_params(const InputEvent& e) {
  json p = {{"type", input_type_name(e.kind)}, {"x", e.x},           {"y", e.y},
            {"modifiers", e.modifiers},        {"button", e.button}, {"buttons", e.buttons},
            {"clickCount", e.click_count}};
  if (e.kind == InputKind::MouseWheel) {
    p["deltaX"] = e.delta_x;
    p["deltaY"] = e.delta_y;
  }
  return p;
}

// With no modifier, key "a" with text "a" goes out as keyDown with its text; with Ctrl held it
// becomes rawKeyDown without text. A key without text, such as an arrow, is also rawKeyDown.
json key_params(const InputEvent& e) {
  // A shortcut types nothing: with Ctrl, Alt or Meta held the key is a command to the page.
  const bool types = !e.text.empty() && (e.modifiers & kAltCtrlMeta) == 0;
  const char* type = e.kind == InputKind::KeyUp  ? "keyUp"
                     : e.kind == InputKind::Char ? "char"
                     : types                     ? "keyDown"
                                                 : "rawKeyDown";
  json p = {{"type", type}, {"modifiers", e.modifiers}};
  if (!e.key.empty()) p["key"] = e.key;
  if (!e.code.empty()) p["code"] = e.code;
  // Zero means the key is unknown; the code fields are then left out instead of naming a wrong
  // key.
  if (const int vk = virtual_key_code(e.code, e.key); vk != 0) {
    p["windowsVirtualKeyCode"] = vk;
    p["nativeVirtualKeyCode"] = vk;
  }
  // Char sends its text whatever modifiers are held, since the text is all it consists of.
  if (types || e.kind == InputKind::Char) {
    p["text"] = e.text;
    p["unmodifiedText"] = e.text;
  }
  return p;
}

// The key a person presses for an editing command, down and up.
std::vector<InputEvent> shortcut(const std::string& key) {
  // Expects one lower-case letter: "c" gives key "c" with code "KeyC". No text is set, so
  // key_params sends the press as a command and nothing is typed.
  InputEvent down{.kind = InputKind::KeyDown, .modifiers = kCtrl, .key = key};
  down.code = "Key" + std::string(1, static_cast<char>(std::toupper(key[0])));
  InputEvent up = down;
  up.kind = InputKind::KeyUp;
  return {down, up};
}

// A JSON string is also a JavaScript literal, so quotes, backslashes and line breaks in the text
// cannot end the argument early. Empty text gives two quote marks, not an empty string, and
// call_js relies on that.
std::string js_string(const std::string& text) {
  return json(text).dump();
}

// The length JavaScript gives the UTF-8 text: a code point above the basic plane counts twice.
int utf16_length(const std::string& text) {
  // "a" followed by U+1F600 is the bytes 61 F0 9F 98 80: one unit for 61, two for F0, none for the
  // three continuation bytes, 3 in total.
  int units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if (c >= 0xF0) ++units;           // four bytes: a surrogate pair
  }
  return units;
}

// The <select> at the point, focused, with its options; null when none is there (or one that
// shows as a list box, which draws itself).
constexpr const char* kSelectAt = R"((x, y) => {
  const hit = document.elementFromPoint(x, y);
  const el = hit && hit.closest('select');
  if (!el || el.multiple || el.size > 1 || el.disabled) return null;
  el.focus();
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height, selected: el.selectedIndex,
    options: Array.from(el.options, (o) => ({ label: o.label,
      disabled: o.disabled || (o.parentElement instanceof HTMLOptGroupElement && o.parentElement.disabled) })) };
})";

// Sets the choice as a person's is set: the value, then input and change, only when it changes.
constexpr const char* kChoose = R"((x, y, i) => {
  const hit = document.elementFromPoint(x, y);
  const el = hit && hit.closest('select');
  if (!el || el.disabled || i >= el.options.length || el.options[i].disabled) return false;
  if (el.selectedIndex === i) return true;
  el.selectedIndex = i;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
})";

// Whether the next contextmenu event is left to the browser: then no menu of the page's shows.
constexpr const char* kWatchMenu = R"((() => {
  globalThis.merxelMenu = null;
  if (!globalThis.merxelMenuWatch) {
    globalThis.merxelMenuWatch = true;
    addEventListener('contextmenu', (e) => { globalThis.merxelMenu = !e.defaultPrevented; });
  }
  return true;
})())";

// The selected text: inside the focused field its selection, elsewhere the document's. A
// password field gives none, as in any browser.
constexpr const char* kSelection = R"((() => {
  const el = document.activeElement;
  if (el && (el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement)) {
    if (el.type === 'password' || typeof el.selectionStart !== 'number') return '';
    return el.value.slice(el.selectionStart, el.selectionEnd);
  }
  return String(document.getSelection() || '');
})())";

// A paste event with the text for the page's own handlers; true when they left it to the
// browser. The page's scripts see the text pasted, never the clipboard.
constexpr const char* kPaste = R"((text) => {
  const data = new DataTransfer();
  data.setData('text/plain', text);
  const target = document.activeElement || document.body;
  return target.dispatchEvent(new ClipboardEvent('paste',
    { clipboardData: data, bubbles: true, cancelable: true, composed: true }));
})";

// One call's state: the world, opened when an event first needs it.
class Sender {
 public:
  // The page is held by reference and must outlive the sender and its running calls.
  explicit Sender(Cdp& page) : page_(page) {}

  asio::awaitable<Status> send(const InputEvent& e, InputOutcome& outcome) {
    switch (e.kind) {
      case InputKind::MousePressed:
        // A drop-down is looked for before the press goes out. When one is found the press is
        // withheld, and its place and options are reported for the view to draw.
        if (e.button == "left") {
          std::string at = call_js(kSelectAt, std::vector<double>{e.x, e.y});
          // A failure here is not marked as possibly delivered, because the press has not been
          // sent yet.
          MERXEL_CO_TRY(auto list, co_await in_world(std::move(at)));
          if (!list.is_null()) {
            outcome.select = read_select(list);
            co_return Status{};  // the view draws the list; the page's would stay unseen
          }
        }
        if (e.button == "right") {
          // The listener must be in place before the press, which is what sets off the contextmenu
          // event. Each run also resets the flag to null, so an earlier click's answer is not read
          // as this one's.
          MERXEL_CO_TRY(auto watching, co_await in_world(kWatchMenu));
          (void)watching;
          MERXEL_CO_CHECK(co_await call("Input.dispatchMouseEvent", mouse_params(e)));
          // Null (no contextmenu event came) and false (the page handled it) both compare unequal
          // to true, so a menu is reported only when the page left it to the browser. The press is
          // already out, so a failure now is marked as possibly delivered.
          auto left = co_await in_world(std::string("globalThis.merxelMenu === true"));
          if (!left) co_return fail(may_have_landed(left.error()));
          if (*left == true) outcome.menu = std::pair(e.x, e.y);
          co_return Status{};
        }
        co_return co_await call("Input.dispatchMouseEvent", mouse_params(e));
      case InputKind::MouseMoved:
      case InputKind::MouseReleased:
      case InputKind::MouseWheel:
        co_return co_await call("Input.dispatchMouseEvent", mouse_params(e));
      case InputKind::KeyDown:
      case InputKind::KeyUp:
      case InputKind::Char:
        co_return co_await call("Input.dispatchKeyEvent", key_params(e));
      case InputKind::Composition: {
        // With no positions given, both ends fall at the end of the text: three units give
        // selection 3 to 3, a caret after the last one.
        const int length = utf16_length(e.text);
        json p = {{"text", e.text},
                  {"selectionStart", e.selection_start < 0 ? length : e.selection_start},
                  {"selectionEnd", e.selection_end < 0 ? length : e.selection_end}};
        co_return co_await call("Input.imeSetComposition", std::move(p));
      }
      case InputKind::InsertText: {
        json p = {{"text", e.text}};
        co_return co_await call("Input.insertText", std::move(p));
      }
      case InputKind::Paste: {
        std::string paste = call_js(kPaste, {}, js_string(e.text));
        // The page's paste handlers may have run even when the answer is lost, hence the marked
        // failure.
        auto left = co_await in_world(std::move(paste));
        if (!left) co_return fail(may_have_landed(left.error()));
        // Not true means a handler cancelled the event and took over the paste; inserting the text
        // as well could paste it twice.
        if (*left != true) co_return Status{};
        json p = {{"text", e.text}};
        co_return co_await call("Input.insertText", std::move(p));
      }
      case InputKind::Copy:
      case InputKind::Cut: {
        // The selection is read before the keys are sent, since a cut removes it. With nothing
        // selected `copied` becomes an empty string, which to_json keeps apart from null.
        MERXEL_CO_TRY(auto selected, co_await in_world(kSelection));
        outcome.copied = selected.is_string() ? selected.get<std::string>() : std::string();
        co_return co_await keys(shortcut(std::string(e.kind == InputKind::Copy ? "c" : "x")));
      }
      case InputKind::SelectAll:
        co_return co_await keys(shortcut(std::string("a")));
      case InputKind::ChooseOption: {
        std::string choose = call_js(kChoose, std::vector<double>{e.x, e.y, double(e.option)});
        auto set = co_await in_world(std::move(choose));
        // The script may have changed the choice before the failure, so the error is marked. A
        // plain false below means it changed nothing: no usable drop-down at the point, or an
        // option that is out of range or disabled.
        if (!set) co_return fail(may_have_landed(set.error()));
        if (*set != true) co_return fail(AppError::browser("这个下拉框已不在原处"));
        co_return Status{};
      }
    }
    co_return Status{};
  }

 private:
  // The one place where protocol input is sent. Failures are marked as possibly delivered because
  // a lost answer does not show whether the page acted.
  asio::awaitable<Status> call(std::string method, json params) {
    auto answered = co_await page_.call(method, std::move(params));
    if (!answered) co_return fail(may_have_landed(answered.error()));
    co_return Status{};
  }

  asio::awaitable<Status> keys(std::vector<InputEvent> pair) {
    for (const auto& key : pair)
      MERXEL_CO_CHECK(co_await call("Input.dispatchKeyEvent", key_params(key)));
    co_return Status{};
  }

  // The context is opened on first use and then reused by this sender. The right-click check
  // depends on that: the flag kWatchMenu sets on globalThis can be read back only in the same
  // context.
  asio::awaitable<Result<json>> in_world(std::string expression) {
    if (!world_) {
      MERXEL_CO_TRY(const int context, co_await own_world(page_, "merxel-workspace"));
      world_ = context;
    }
    co_return co_await evaluate_in(page_, *world_, std::move(expression));
  }

  // Builds a call expression such as (function)(10, 20); the first parentheses are needed to call
  // an arrow function in place. `last` is pasted in as source text, so it must already be a
  // literal, as js_string makes it.
  static std::string call_js(const char* function, const std::vector<double>& numbers,
                             const std::string& last = {}) {
    std::string args;
    for (double n : numbers) {
      if (!args.empty()) args += ", ";
      args += js_number(n);
    }
    if (!last.empty()) args += (args.empty() ? "" : ", ") + last;
    return std::string("(") + function + ")(" + args + ")";
  }

  // The answer comes from a script, so it is read leniently: a missing or mistyped number becomes
  // 0, a label "" and a disabled flag false.
  static SelectList read_select(const json& list) {
    SelectList out;
    auto number = [&](const char* key) {
      const json* v = json_at(list, {key});
      return v && v->is_number() ? v->get<double>() : 0.0;
    };
    out.x = number("x");
    out.y = number("y");
    out.width = number("width");
    out.height = number("height");
    out.selected = static_cast<int>(number("selected"));
    if (const json* options = json_at(list, {"options"}); options && options->is_array()) {
      // Each entry is kept, disabled or malformed ones too, so that a position in this list stays
      // the index ChooseOption later hands to kChoose.
      for (const auto& option : *options) {
        const json* label = json_at(option, {"label"});
        const json* disabled = json_at(option, {"disabled"});
        out.options.push_back({label && label->is_string() ? label->get<std::string>() : "",
                               disabled && disabled->is_boolean() && disabled->get<bool>()});
      }
    }
    return out;
  }

  Cdp& page_;
  std::optional<int> world_;
};

}  // namespace

// The pointer is to a string literal and stays valid; a value outside the table gives "".
const char* input_type_name(InputKind kind) {
  for (const auto& [k, type] : kTypes) {
    if (k == kind) return type;
  }
  return "";
}

// All or nothing: one bad event refuses the list, so no part of it is sent. The size is checked
// before room is reserved for it.
std::expected<std::vector<InputEvent>, std::string> read_input_events(const json& events) {
  if (!events.is_array()) return std::unexpected("an array of events");
  if (events.size() > kMostEvents) {
    return std::unexpected("at most " + std::to_string(kMostEvents) + " events");
  }
  std::vector<InputEvent> out;
  out.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& event = events[i];
    if (!event.is_object()) return std::unexpected("event " + std::to_string(i) + ": an object");
    EventReader in(event, i);
    auto type = in.text("type", true);
    auto kind = kind_named(type);
    // For a missing type the reader has already noted the error, and that first message stands.
    // The test that follows must come before `*kind`, which is empty for an unknown name.
    if (!kind) in.refuse("type", "an input event type");
    if (!in.error().empty()) return std::unexpected(in.error());
    out.push_back(read_event(in, *kind));
    if (!in.error().empty()) return std::unexpected(in.error());
  }
  return out;
}

// Only neighbouring moves merge, and the later one replaces the earlier whole. Move A, move B,
// press, move C becomes move B, press, move C: the press still happens where the pointer last was.
std::vector<InputEvent> merge_moves(std::vector<InputEvent> events) {
  std::vector<InputEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    if (e.kind == InputKind::MouseMoved && !out.empty() &&
        out.back().kind == InputKind::MouseMoved) {
      out.back() = std::move(e);
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// `code` is tried first and `key` only when it names nothing known; 0 means neither does. The name
// rules give KeyA 65, Digit7 55, Numpad3 99 and F5 116.
int virtual_key_code(const std::string& code, const std::string& key) {
  auto from_name = [](std::string_view name) -> int {
    for (const auto& [n, vk] : kKeyCodes) {
      if (n == name) return vk;
    }
    if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z') {
      return name[3];
    }
    if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9') {
      return name[5];
    }
    if (name.size() == 7 && name.starts_with("Numpad") && name[6] >= '0' && name[6] <= '9') {
      return 96 + (name[6] - '0');
    }
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
      int n = 0;
      // A character that is not a digit sets n to -1000, and the one digit that could still follow
      // leaves it negative, so "Fn" or "F1x" fails the range test. "F12" gives 1, then 12, and so
      // 123.
      for (char c : name.substr(1)) n = c >= '0' && c <= '9' ? n * 10 + (c - '0') : -1000;
      if (n >= 1 && n <= 24) return 111 + n;
    }
    return 0;
  };
  if (int vk = from_name(code); vk != 0) return vk;
  if (key.size() == 1) {
    const char c = key[0];
    // Virtual codes of letters are their upper-case ASCII values, so "a" and "A" both give 65.
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
  }
  // Catches named keys that came without a usable code, such as "Enter" or " ".
  return from_name(key);
}

// Events go out one after another, each answered before the next is sent. The first failure ends
// the batch with the error alone: earlier events have already reached the page, and the outcome
// gathered so far is not returned. `page` must stay alive until the coroutine finishes.
asio::awaitable<Result<InputOutcome>> send_input(Cdp& page, std::vector<InputEvent> events) {
  Sender sender(page);
  InputOutcome outcome;
  for (const auto& e : merge_moves(std::move(events))) {
    MERXEL_CO_CHECK(co_await sender.send(e, outcome));
  }
  co_return outcome;
}

json to_json(const InputOutcome& outcome) {
  // The three keys are present in each answer, null where nothing happened, so the reader need not
  // test for missing ones.
  json out = {{"select", nullptr}, {"menu", nullptr}, {"copied", nullptr}};
  if (outcome.select) {
    json options = json::array();
    for (const auto& o : outcome.select->options) {
      options.push_back({{"label", o.label}, {"disabled", o.disabled}});
    }
    out["select"] = {{"x", outcome.select->x},
                     {"y", outcome.select->y},
                     {"width", outcome.select->width},
                     {"height", outcome.select->height},
                     {"selected", outcome.select->selected},
                     {"options", std::move(options)}};
  }
  if (outcome.menu) out["menu"] = {{"x", outcome.menu->first}, {"y", outcome.menu->second}};
  if (outcome.copied) out["copied"] = *outcome.copied;
  return out;
}

}  // namespace merxel
