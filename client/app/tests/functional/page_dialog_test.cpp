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
    "<!doctype html><html><head><meta charset='utf-8'><title>商品</title></head><body>"
    "<script>window.beats=0;setInterval(()=>{window.beats++},20);"
    "window.ask=(type,text)=>setTimeout(()=>{"
    "if(type==='beforeunload'){onbeforeunload=e=>{e.preventDefault();e.returnValue='';};"
    "location.reload();return;}"
    "window.answer=window[type](text,type==='prompt'?'一件':undefined);},0);"
    "</script></body></html>";

// The dialog events the application sent, in order.
class DialogEvents {
 public:
  void add(const json& payload) {
    std::lock_guard lock(mutex_);
    seen_.push_back(payload);
    changed_.notify_all();
  }
  // The first event after the `from`th whose type is `type` (null: gone), within a bound.
  std::optional<json> wait_for(std::size_t from, const json& type,
                               std::chrono::milliseconds bound = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, bound, [&] {
      for (auto i = from; i < seen_.size(); ++i) {
        if (seen_[i]["type"] == type) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> seen_;
};

class PageDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    pages.set("/goods", kAskingPage);
    {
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
      profile = (*store)->get_account(account_id)->profile_path.value_or("");
    }
    listener = served.app.state().events.subscribe([this](const std::string& name, const Json& j) {
      if (name == "mx-dialog") events.add(j);
    });
    ASSERT_EQ(call("embed_browser", {}), "ok");
    ASSERT_EQ(page("typeof window.ask"), "function");
  }

  void TearDown() override {
    served.app.state().events.unsubscribe(listener);
    run_co([&]() -> asio::awaitable<bool> {
      co_await served.app.state().environments.stop(account_id);
      co_return true;
    }());
    auto left = test::await_gone(test::profile_processes(profile), 10s);
    for (auto pid : left) signal_process(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the profile outlived the stop";
  }

  // A command for the account through serve mode's HTTP door or straight to the dispatcher;
  // "ok" or what failed.
  std::string call(const std::string& name, json args, bool through_serve = false) {
    args["accountId"] = account_id;
    if (through_serve) {
      auto [status, body] = served.invoke(name, args);
      return status == 200 ? "ok" : body.dump();
    }
    return test::outcome_of(served.app.call(name, args));
  }

  std::uint16_t port() {
    auto store = served.app.state().store.lock();
    return (*store)->get_account(account_id)->debug_port.value_or(0);
  }
  json page(const std::string& expression, test::AsUser as_user = test::AsUser::No) {
    return test::page_value(port(), "", expression, as_user);
  }

  // The dialog on the account's row of `environment_usage`.
  json usage_dialog() {
    auto usage = served.app.call("environment_usage");
    if (!usage) return "environment_usage failed: " + test::outcome_of(usage);
    for (const auto& row : (*usage)["environments"]) {
      if (row["accountId"] == account_id) return row["dialog"];
    }
    return "no row";
  }

  // Whether the page's scripts beat again.
  bool beats() {
    const json first = page("window.beats");
    if (!first.is_number()) return false;
    for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (page("window.beats") > first) return true;
    }
    return false;
  }

  test::ViewPages pages;
  test::ServedApp served;
  DialogEvents events;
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
  const Case cases[] = {
      {"confirm", true, nullptr, true},    {"confirm", false, nullptr, false},
      {"alert", true, nullptr, nullptr},   {"prompt", true, "三件", "三件"},
      {"prompt", false, nullptr, nullptr},
  };
  test::CpuLoad load;
  int n = 0;
  for (const auto& c : cases) {
    const bool through_serve = n++ % 2 == 1;
    SCOPED_TRACE(testing::Message() << c.type << (c.accept ? " accepted" : " dismissed")
                                    << (through_serve ? " through serve mode" : ""));
    ASSERT_EQ(page("window.answer = 'unanswered'; 1"), 1);
    const auto from = events.size();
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
    if (c.prompt_text) answer["promptText"] = c.prompt_text;
    ASSERT_EQ(call("answer_dialog", answer, through_serve), "ok");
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

TEST_F(PageDialog, LeavingThePageAsksAndStaysWhenDismissed) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "left" : "stayed");
    ASSERT_EQ(page("window.marked = true; 1"), 1);
    const auto from = events.size();
    // A page may ask before it is left only once the person has acted on it.
    ASSERT_EQ(page("ask('beforeunload'); 1", test::AsUser::Yes), 1);
    auto told = events.wait_for(from, "beforeunload");
    ASSERT_TRUE(told) << "leaving the page asked nothing";
    ASSERT_EQ(call("answer_dialog", {{"accept", accept}, {"tabId", (*told)["tabId"]}}), "ok");
    ASSERT_TRUE(events.wait_for(from, nullptr));
    json marked;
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
  const auto before = dialogs.watched_since(account_id);
  ASSERT_TRUE(before) << "nothing watches the headless browser";
  // Every connection to the browser's DevTools is cut, the watching one among them.
  const std::string cut = "ss -K dst 127.0.0.1 dport = :" + std::to_string(port()) + " >/dev/null";
  ASSERT_EQ(std::system(cut.c_str()), 0);
  // Mended within a bound by a new connection.
  bool mended = false;
  for (auto until = Clock::now() + 5s; !mended && Clock::now() < until;) {
    auto since = dialogs.watched_since(account_id);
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

}  // namespace
}  // namespace merxel
