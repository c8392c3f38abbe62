// A shop's page that asks a question in a headless environment: the question is told at once,
// shown on the environment's row, answered only as the person chooses (through either front
// door), and the page's scripts run again afterwards — on a busy machine, and after the
// connection that watches the browser was cut from under it.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_state.hpp"
#include "browser/browser_table.hpp"
#include "browser/dialog_notices.hpp"
#include "browser/ownership.hpp"
#include "cdp/cdp.hpp"
#include "os/process.hpp"
#include "support/cdp_run.hpp"
#include "support/cpu_load.hpp"
#include "support/faults_browser_procs.hpp"
#include "support/fixture_platform.hpp"
#include "support/page_script.hpp"
#include "support/served_app.hpp"
#include "support/test_app.hpp"
#include "support/view_pages.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::run_co;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A backend page whose scripts beat while they run and which asks what `ask` is told to.
constexpr const char* kAskingPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>商品</title>"
    "<style>html,body{margin:0;width:100%;height:100%}</style></head><body>"
    "<div id='pad' style='position:fixed;inset:0'></div>"
    "<script>window.beats=0;setInterval(()=>{window.beats++},20);"
    "document.getElementById('pad').addEventListener('click',"
    "()=>{window.answer=confirm('确定删除这个商品吗？')});"
    "window.ask=(type,text)=>setTimeout(()=>{"
    "if(type==='beforeunload'){onbeforeunload=e=>{e.preventDefault();e.returnValue='';};"
    "location.reload();return;}"
    "window.answer=window[type](text,type==='prompt'?'一件':undefined);},0);"
    "</script></body></html>";

// The events of one name the application sent, in order, told apart by one field.
class DialogEvents {
 public:
  // `field` names the JSON key that `wait_for` compares: `type` for dialogs, and `kind` for the
  // health notices the fixture collects below.
  explicit DialogEvents(std::string field = "type") : field_(std::move(field)) {}
  void add(const json& payload) {
    // The application may deliver events while the test's own thread sits in `wait_for`, so the
    // list is touched only under the mutex, and each arrival wakes the waiter to look again.
    std::lock_guard lock(mutex_);
    seen_.push_back(payload);
    changed_.notify_all();
  }
  // The first event after the `from`th whose field is `type` (null: gone), within a bound.
  std::optional<json> wait_for(std::size_t from, const json& type,
                               std::chrono::milliseconds bound = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    // The predicate is tried before the first sleep and searches what was already stored, so an
    // event that arrives between the action and this call is still found. That is why callers take
    // `size()` before they act and pass it as `from`.
    changed_.wait_for(lock, bound, [&] {
      for (auto i = from; i < seen_.size(); ++i) {
        // `operator[]` on a non-const object yields null for a missing key, so a payload without
        // the field also matches a wait for null.
        if (seen_[i][field_] == type) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    // Still empty when the bound ran out, which lets callers assert both that an event came and
    // that none did.
    return found;
  }
  // The mark for a later `wait_for`: with 3 events stored it returns 3, the index the next one
  // will get.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::string field_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> seen_;
};

// Opens a tab of the backend in the browser on `port` and has it ask `question`; the tab's id,
// empty when that failed.
asio::awaitable<std::string> ask_in_new_tab(std::string profile, std::uint16_t port,
                                            std::string url, std::string question) {
  // The browser-level connection only creates the tab. The script is then run over a second
  // connection to the tab's own DevTools address, built from the returned target id.
  auto address = co_await our_browser_address(profile, port);
  if (!address) co_return std::string();
  auto browser = co_await Cdp::connect(*address);
  if (!browser) co_return std::string();
  json target = json::object();
  target["url"] = url;
  auto created = co_await browser->call("Target.createTarget", std::move(target));
  if (!created) co_return std::string();
  const std::string id = (*created)["targetId"];
  auto tab =
      co_await Cdp::connect("ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" + id);
  if (!tab) co_return std::string();
  // The new tab may still be loading, so the expression looks for `window.ask` every 20 ms before
  // it calls it. The question is pasted into a single-quoted script string as it is, so it must
  // hold no quote or backslash.
  const std::string ask = "new Promise(r => { const go = () => window.ask ? r(ask('confirm', '" +
                          question + "')) : setTimeout(go, 20); go(); })";
  json evaluate = json::object();
  evaluate["expression"] = ask;
  // The evaluation does not ask for the promise to be awaited, so a returned id means the script
  // was started, not that the dialog is open. The caller learns that from the `confirm` event.
  auto ran = co_await tab->call("Runtime.evaluate", std::move(evaluate));
  co_return ran ? id : std::string();
}

// Gives each test its own page server, application, platform and account, with a headless browser
// already on the asking page. Tests act through `call` and `page`, then compare what the events,
// the usage row and the page itself say. `SetUp` has to subscribe before the browser starts, and
// `TearDown` has to unsubscribe before the members go.
class PageDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    pages.set("/goods", kAskingPage);
    {
      // The inner scope gives the store's lock back before the next command is sent to the
      // application.
      auto store = served.app.state().store.lock();
      auto added = test::add_fixture_platform(**store, {.site_url = pages.base(),
                                                        .login_url = pages.url("/goods"),
                                                        .home_url = pages.url("/goods")});
      ASSERT_TRUE(added) << added.error().display();
      platform_id = *added;
    }
    auto account = served.app.call("create_account", {{"platformId", platform_id}});
    ASSERT_TRUE(account) << test::outcome_of(account);
    account_id = (*account)["id"];
    {
      auto store = served.app.state().store.lock();
      // Kept for the whole test: `TearDown` finds the browser's processes by it, and
      // `ask_in_new_tab` the browser's address.
      profile = (*store)->get_account(account_id)->profile_path.value_or("");
    }
    // Subscribed before `embed_browser`, so nothing the starting browser causes is missed. Events
    // of other names are dropped.
    listener = served.app.state().events.subscribe([this](const std::string& name, const Json& j) {
      if (name == "mx-dialog") events.add(j);
      if (name == "mx-health") health.add(j);
    });
    ASSERT_EQ(call("embed_browser", {}), "ok");
    // The page's script has run once `window.ask` exists; the tests call it without checking
    // again.
    ASSERT_EQ(page("typeof window.ask"), "function");
  }

  void TearDown() override {
    // The listener captures `this` and writes into `events` and `health`, so it is taken off
    // before the environment is stopped and the fixture destroyed.
    served.app.state().events.unsubscribe(listener);
    // The lambda is a temporary that lives until this statement ends. The coroutine may use its
    // captures because `run_co` finishes it within the same statement.
    run_co([&]() -> asio::awaitable<bool> {
      co_await served.app.state().environments.stop(account_id);
      co_return true;
    }());
    // Processes get 10 s to leave by themselves. Those that remain are killed so they cannot
    // disturb the next test, and the test still fails because `left` keeps their ids.
    auto left = test::await_gone(test::profile_processes(profile), 10s);
    for (auto pid : left) signal_process(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the profile outlived the stop";
  }

  // A command for the account through serve mode's HTTP door or straight to the dispatcher;
  // "ok" or what failed.
  std::string call(const std::string& name, json args, bool through_serve = false) {
    // A caller's `{}` arrives as a JSON null, which `operator[]` turns into an object, so commands
    // without arguments of their own work too.
    args["accountId"] = account_id;
    if (through_serve) {
      auto [status, body] = served.invoke(name, args);
      return status == 200 ? "ok" : body.dump();
    }
    return test::outcome_of(served.app.call(name, args));
  }

  std::uint16_t port() {
    // Read from the store on each call instead of being remembered, so that after a restart `page`
    // reaches the browser under the port recorded then. 0 stands for no recorded port.
    auto store = served.app.state().store.lock();
    return (*store)->get_account(account_id)->debug_port.value_or(0);
  }
  json page(const std::string& expression, test::AsUser as_user = test::AsUser::No) {
    return test::page_value(port(), "", expression, as_user);
  }

  // The dialog on the account's row of `environment_usage`.
  json usage_dialog() {
    auto usage = served.app.call("environment_usage");
    // Failures come back as strings, never as null, so a failed command or a missing row cannot
    // pass for a row without a dialog.
    if (!usage) return "environment_usage failed: " + test::outcome_of(usage);
    for (const auto& row : (*usage)["environments"]) {
      if (row["accountId"] == account_id) return row["dialog"];
    }
    return "no row";
  }

  // Whether the page's scripts beat again.
  bool beats() {
    // The page adds one to `window.beats` every 20 ms, and an open dialog holds its scripts up, so
    // a larger second reading shows that the timer runs again. Anything but a number means the
    // page has no counter to compare.
    const json first = page("window.beats");
    if (!first.is_number()) return false;
    for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (page("window.beats") > first) return true;
    }
    return false;
  }

  // Members are destroyed from last to first: the application goes before the page server its
  // browser loads from, but after `events` and `health`, which is why the listener must be gone by
  // then.
  test::ViewPages pages;
  test::ServedApp served;
  DialogEvents events;
  DialogEvents health{"kind"};
  int listener = 0;
  std::int64_t platform_id = 0;
  std::int64_t account_id = 0;
  std::string profile;
};

TEST_F(PageDialog, IsToldAndAnsweredOnlyAsThePersonChoosesOnABusyMachine) {
  struct Case {
    const char* type;
    bool accept;
    const char* prompt_text;
    json answer;  // what the page's script got back
  };
  // The answers are what the browser's own functions return: true or false for `confirm`, nothing
  // for `alert`, and for `prompt` the text, or null when dismissed. The undefined of `alert` is
  // read back as null.
  const Case cases[] = {
      {"confirm", true, nullptr, true},    {"confirm", false, nullptr, false},
      {"alert", true, nullptr, nullptr},   {"prompt", true, "三件", "三件"},
      {"prompt", false, nullptr, nullptr},
  };
  // Keeps the processor busy until the test ends, so the waits below also cover a slow machine.
  test::CpuLoad load;
  int n = 0;
  for (const auto& c : cases) {
    // Cases alternate between the two doors: those at index 0, 2 and 4 go to the dispatcher, 1 and
    // 3 through HTTP. The dismissed `confirm` and the accepted `prompt` are therefore the ones
    // answered through serve mode.
    const bool through_serve = n++ % 2 == 1;
    SCOPED_TRACE(testing::Message() << c.type << (c.accept ? " accepted" : " dismissed")
                                    << (through_serve ? " through serve mode" : ""));
    // Overwrites the previous case's answer, so a stale value cannot match. The trailing `1` gives
    // the evaluation a plain value to return.
    ASSERT_EQ(page("window.answer = 'unanswered'; 1"), 1);
    const auto from = events.size();
    // `ask` only sets a timer, so this evaluation returns before the dialog opens and stops the
    // scripts.
    ASSERT_EQ(page(std::string("ask('") + c.type + "', '确定删除这个商品吗？'); 1"), 1);
    auto told = events.wait_for(from, c.type);
    ASSERT_TRUE(told) << "no mx-dialog told the " << c.type;
    EXPECT_EQ((*told)["accountId"], account_id);
    EXPECT_EQ((*told)["message"], "确定删除这个商品吗？");
    EXPECT_EQ((*told)["defaultPrompt"], std::string(c.type) == "prompt" ? "一件" : "");
    const json dialog = usage_dialog();
    EXPECT_EQ(
        dialog,
        (json{{"tabId", (*told)["tabId"]}, {"type", c.type}, {"message", "确定删除这个商品吗？"}}));

    // Nobody answered it: it still waits.
    EXPECT_FALSE(events.wait_for(from, nullptr, 300ms));
    json answer = {{"accept", c.accept}};
    // The text is sent only when a case has one; a dismissed `prompt` goes without it.
    if (c.prompt_text) answer["promptText"] = c.prompt_text;
    ASSERT_EQ(call("answer_dialog", answer, through_serve), "ok");
    // The same `from` serves for the end as for the opening: the opening event has a type, so a
    // search for null passes over it.
    auto gone = events.wait_for(from, nullptr);
    ASSERT_TRUE(gone) << "the dialog's end was not told";
    EXPECT_EQ((*gone)["tabId"], (*told)["tabId"]);
    EXPECT_EQ(usage_dialog(), nullptr);
    EXPECT_EQ(page("window.answer"), c.answer);
    EXPECT_TRUE(beats()) << "the page's scripts did not run again";
  }
  // Nothing waits now.
  const auto refused = call("answer_dialog", {{"accept", true}});
  EXPECT_NE(refused.find("没有等待回应的对话框"), std::string::npos) << refused;
}

TEST_F(PageDialog, NothingElseWaitsWithThePage) {
  const std::string waits = "页面有对话框等待回应";
  auto frame = [&] { return served.app.call("browser_frame", {{"accountId", account_id}}); };
  auto open = [&](const char* how) {
    const auto from = events.size();
    if (std::string(how) == "click") {
      // The click that opens it is done once the dialog is told, not when it is answered.
      EXPECT_EQ(call("browser_click", {{"x", 200}, {"y", 150}}), "ok");
    } else {
      EXPECT_EQ(page("ask('confirm', '确定删除这个商品吗？'); 1"), 1);
    }
    EXPECT_TRUE(events.wait_for(from, "confirm")) << "opened by " << how;
  };
  // Gives an empty string when the outcome holds the expected refusal and the outcome itself
  // otherwise, so a failed comparison prints what the command really said.
  auto refused = [&](const std::string& outcome) {
    return outcome.find(waits) != std::string::npos ? "" : outcome;
  };
  // No picture was taken yet: there is none to show.
  open("script");
  EXPECT_EQ(refused(test::outcome_of(frame())), "");
  EXPECT_EQ(refused(call("browser_key", {{"key", "Enter"}})), "");
  EXPECT_EQ(refused(call("browser_text", {{"text", "三件"}})), "");
  EXPECT_EQ(refused(call("probe_identity", {})), "");
  // The first question has to be closed before `frame` can take the picture that the second half
  // compares with.
  ASSERT_EQ(call("answer_dialog", {{"accept", false}}), "ok");

  auto before = frame();
  ASSERT_TRUE(before) << test::outcome_of(before);
  // The click lands on the pad that covers the page, and its handler calls `confirm` directly,
  // without the timer that `ask` uses.
  open("click");
  auto during = frame();
  ASSERT_TRUE(during) << test::outcome_of(during);
  // The page cannot be drawn while it waits, so the reply must equal the one taken just before the
  // click.
  EXPECT_EQ(*during, *before) << "the last picture was not shown";
  EXPECT_EQ(refused(call("browser_click", {{"x", 10}, {"y", 10}})), "");
  ASSERT_EQ(call("answer_dialog", {{"accept", true}}), "ok");
  EXPECT_EQ(page("window.answer"), true);
  EXPECT_TRUE(beats());
  auto after = frame();
  EXPECT_TRUE(after) << test::outcome_of(after);
}

TEST_F(PageDialog, AStopOrASwitchDismissesTheQuestionAndSaysSo) {
  for (const char* command : {"detach_browser", "stop_browser"}) {
    SCOPED_TRACE(command);
    // Needed in each round: after `detach_browser` the environment has to be headless again before
    // `stop_browser` can be tried on a waiting question.
    ASSERT_EQ(call("embed_browser", {}), "ok");
    const auto from = events.size();
    ASSERT_EQ(page("ask('confirm', '确定删除这个商品吗？'); 1"), 1);
    auto told = events.wait_for(from, "confirm");
    ASSERT_TRUE(told);
    auto [status, answer] = served.invoke(command, {{"accountId", account_id}});
    ASSERT_EQ(status, 200) << answer.dump();
    // The command's own answer lists the question it dismissed, under the same tab id that the
    // event gave.
    EXPECT_EQ(answer["dismissedDialogs"], (json::array({{{"tabId", (*told)["tabId"]},
                                                         {"type", "confirm"},
                                                         {"message", "确定删除这个商品吗？"}}})));
    EXPECT_TRUE(events.wait_for(from, nullptr));
    EXPECT_EQ(served.app.state().browser_host.dialogs().waiting(account_id).size(), 0u);
  }
}

TEST_F(PageDialog, AQuestionNobodySeesBecomesANoticeUntilItEnds) {
  // Nobody has looked at the environment: the switch that started it was a while ago.
  served.app.state().environments.set_watch_window(100ms);
  const auto from = events.size();
  // Counted separately from `events`, because the notice is collected in `health` with indexes of
  // its own.
  const auto notices = health.size();
  ASSERT_EQ(page("ask('alert', '登录状态已失效'); 1"), 1);
  ASSERT_TRUE(events.wait_for(from, "alert"));
  // The notice is due only after the question has gone unseen for `kDialogUnseenBound`; the 10 s
  // on top are slack for a slow machine.
  auto told = health.wait_for(notices, "dialog_waiting", kDialogUnseenBound + 10s);
  ASSERT_TRUE(told) << "the unseen question was never told";
  EXPECT_EQ((*told)["accountId"], account_id);
  EXPECT_EQ((*told)["recovery"], false);
  EXPECT_EQ((*told)["note"], "页面有对话框等待回应：登录状态已失效");
  ASSERT_EQ(call("answer_dialog", {{"accept", true}}), "ok");
  auto cleared = health.wait_for(notices, "dialog_gone");
  ASSERT_TRUE(cleared) << "the notice was not cleared";
  EXPECT_EQ((*cleared)["recovery"], true);
}

TEST_F(PageDialog, TwoWaitingAreAnsweredOnlyByTab) {
  const auto from = events.size();
  // Two more tabs of the backend, each asking its own question.
  std::vector<std::string> tabs;
  for (std::string question : {"第一个？", "第二个？"}) {
    const std::string asked =
        run_co(ask_in_new_tab(profile, port(), pages.url("/goods"), question));
    ASSERT_NE(asked, "");
    tabs.push_back(asked);
    // Each question adds one event, so the search moves on by one per tab: from `from` for the
    // first and `from + 1` for the second. Without the shift, the first tab's event would satisfy
    // the second wait.
    ASSERT_TRUE(events.wait_for(from + tabs.size() - 1, "confirm"));
  }
  // Without a `tabId` the command cannot tell which question is meant, so it refuses and both stay
  // open for the loop below.
  const auto refused = call("answer_dialog", {{"accept", true}});
  EXPECT_NE(refused.find("有多个对话框等待回应"), std::string::npos) << refused;
  for (const auto& tab : tabs) {
    ASSERT_EQ(call("answer_dialog", {{"accept", false}, {"tabId", tab}}), "ok");
  }
  EXPECT_EQ(served.app.state().browser_host.dialogs().waiting(account_id).size(), 0u);
}

TEST_F(PageDialog, LeavingThePageAsksAndStaysWhenDismissed) {
  // Staying comes first because it leaves the page as it was; accepting reloads it.
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "left" : "stayed");
    // The mark lives on the window object, which a reload replaces. It reads true after staying
    // and false after leaving, hence the comparison with `!accept`.
    ASSERT_EQ(page("window.marked = true; 1"), 1);
    const auto from = events.size();
    // A page may ask before it is left only once the person has acted on it.
    ASSERT_EQ(page("ask('beforeunload'); 1", test::AsUser::Yes), 1);
    auto told = events.wait_for(from, "beforeunload");
    ASSERT_TRUE(told) << "leaving the page asked nothing";
    ASSERT_EQ(call("answer_dialog", {{"accept", accept}, {"tabId", (*told)["tabId"]}}), "ok");
    ASSERT_TRUE(events.wait_for(from, nullptr));
    json marked;
    // A reload takes a while after the dialog is gone, so the mark is polled for up to 5 s instead
    // of being read once.
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      marked = page("window.marked === true");
      if (marked == !accept) break;
    }
    EXPECT_EQ(marked, !accept);
    EXPECT_TRUE(beats());
  }
}

TEST_F(PageDialog, IsStillToldAfterTheWatchingConnectionIsCut) {
  auto& dialogs = served.app.state().browser_host.dialogs();
  // The time at which the present watching connection began. A later value is how the test
  // recognises a new connection.
  const auto before = dialogs.watched_since(account_id);
  ASSERT_TRUE(before) << "nothing watches the headless browser";
  // Every connection to the browser's DevTools is cut, the watching one among them.
  const std::string cut = "ss -K dst 127.0.0.1 dport = :" + std::to_string(port()) + " >/dev/null";
  ASSERT_EQ(std::system(cut.c_str()), 0);
  // Mended within a bound by a new connection.
  bool mended = false;
  for (auto until = Clock::now() + 5s; !mended && Clock::now() < until;) {
    auto since = dialogs.watched_since(account_id);
    // A value alone is not enough: the old connection may still be on record just after the cut,
    // so the time must also be later than before.
    mended = since && *since > *before;
    if (!mended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(mended) << "the watching connection was not made again";
  const auto from = events.size();
  ASSERT_EQ(page("ask('confirm', '还在吗？'); 1"), 1);
  ASSERT_TRUE(events.wait_for(from, "confirm")) << "no dialog was told after the cut";
  ASSERT_EQ(call("answer_dialog", {{"accept", true}}), "ok");
  EXPECT_EQ(page("window.answer"), true);
}

TEST_F(PageDialog, AKeeperThatCannotBeMendedStartsTheEnvironmentAgainOnItsPage) {
  auto& host = served.app.state().browser_host;
  // Remembered so that a replaced browser can be told from one that merely got a new connection.
  const auto pid = recorded_pid(host.browsers(), account_id);
  ASSERT_TRUE(pid);
  // A page other than the platform's home and login address, so ending up on it after the restart
  // shows that the page was restored and not just opened afresh at home.
  pages.set("/kept", kAskingPage);
  ASSERT_EQ(page("location.pathname = '/kept'; 1"), 1);
  bool moved = false;
  for (auto until = Clock::now() + 5s; !moved && Clock::now() < until;) {
    // The old page may answer until the move takes effect, so the path is checked first, and then
    // that the new page's script has run.
    moved = page("location.pathname") == "/kept" && page("typeof window.ask") == "function";
    if (!moved) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(moved);
  // Each new watching connection is cut as soon as it is made, until the browser is replaced.
  const std::string cut = "ss -K dst 127.0.0.1 dport = :" + std::to_string(port()) + " >/dev/null";
  auto& dialogs = served.app.state().browser_host.dialogs();
  std::optional<Clock::time_point> cut_since;
  bool restarted = false;
  for (auto until = Clock::now() + 20s; !restarted && Clock::now() < until;) {
    // This also holds while no process is recorded between the old browser and the new one, so the
    // wait after this loop makes sure the new one is ready.
    restarted = recorded_pid(host.browsers(), account_id) != pid;
    if (restarted) break;
    auto since = dialogs.watched_since(account_id);
    // Cuts once per connection: `cut_since` starts empty, so the first connection qualifies, and
    // afterwards only one with a different start time does.
    if (since && since != cut_since) {
      ASSERT_EQ(std::system(cut.c_str()), 0);
      cut_since = since;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(restarted) << "the browser ran on without its keeper";
  bool again = false;
  for (auto until = Clock::now() + 15s; !again && Clock::now() < until;) {
    // A ready state alone would not do: the dialogs must be watched and the page's script loaded
    // before the question below can be asked and told.
    again = served.app.state().environments.state(account_id) == EnvironmentState::ReadyHeadless &&
            dialogs.watched_since(account_id).has_value() &&
            page("typeof window.ask") == "function";
    if (!again) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(again) << "the environment did not start again headless and watched: "
                     << static_cast<int>(served.app.state().environments.state(account_id)) << ", "
                     << dialogs.watched_since(account_id).has_value() << ", "
                     << page("typeof window.ask");
  EXPECT_EQ(page("location.pathname"), "/kept");
  const auto from = events.size();
  ASSERT_EQ(page("ask('confirm', '还在吗？'); 1"), 1);
  ASSERT_TRUE(events.wait_for(from, "confirm")) << "the restarted browser's dialogs go untold";
  ASSERT_EQ(call("answer_dialog", {{"accept", true}}), "ok");
}

}  // namespace
}  // namespace merxel
