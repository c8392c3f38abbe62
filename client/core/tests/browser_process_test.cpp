/*
 * Checks how browser processes are started, recognised by their command line, and killed by
 * profile. The matching rules are tested on hand-written command lines, in which NUL separates
 * arguments as in /proc; the rest starts real processes such as perl and sleep and polls until
 * they reach the expected state. The tests therefore need Linux, and a child that would sleep on
 * is killed before its test ends.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "browser/process_control.hpp"
#include "os/process.hpp"
#include "support/stand_in_browser.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

using namespace std::chrono_literals;

// An ended child keeps its /proc entry as a zombie until its parent reaps it, so this turns true
// on reaping, not merely on exit.
bool gone(std::uint32_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Waits (bounded) for a condition that another process or thread makes true.
template <typename F>
bool eventually(F&& f, std::chrono::milliseconds bound = 5s) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (f()) return true;
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// A process runs on a profile when its "--user-data-dir" is the profile by canonical path: an
// exact path, never a pattern, however it was spelt; merely naming the path is not enough.
TEST(BrowserProcess, ProfileMatchIsTheUserDataDirByCanonicalPath) {
  using namespace std::string_literals;
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "real" / "p");
  // Gives the profile directory a second spelling, used from both sides in the last two rows.
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  const std::string real = (tmp / "real" / "p").string();
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string cmdline;
    std::string dir;
    bool match;
  };
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. When adding
  // rows, do not let a digit follow "\0" directly, as it would be read as part of the escape. The
  // characters ".+[x]" must match literally, a trailing slash makes no difference, letter case
  // does, and an empty profile matches nothing.
  const Case cases[] = {
      {"chromium\0--user-data-dir=/d/p.1+[x]\0https://s/"s, "/d/p.1+[x]", true},
      {"chromium\0--user-data-dir=/d/pX1+[x]\0"s, "/d/p.1+[x]", false},
      {"chromium\0--user-data-dir=/d/p.1+[x]-2\0"s, "/d/p.1+[x]", false},
      {"chromium\0--user-data-dir=/d/p.1"s, "/d/p.1", true},
      {"chromium\0--user-data-dir=/d/p.1/\0"s, "/d/p.1", true},
      // The browser rewrites a helper's title with blanks between the arguments.
      {"/usr/lib/chromium/chromium --user-data-dir=/d/p.1 --no-first-run"s, "/d/p.1", true},
      {"/usr/lib/chromium/chromium --user-data-dir=/d/p.1-2 --no-first-run"s, "/d/p.1", false},
      {"/usr/lib/chromium/chromium --type=gpu --user-data-dir=/d/my p --x"s, "/d/my p", true},
      // ... where the start address may follow a path that holds blanks.
      {"/usr/lib/chromium/chromium --user-data-dir=/d/my p https://s/?q=a b"s, "/d/my p", true},
      {"/usr/lib/chromium/chromium --user-data-dir=/d/my p2 https://s/"s, "/d/my p", false},
      {"/usr/lib/chromium/chromium --user-data-dir=/d/my p --x https://s/\0"s, "/d/my p", true},
      {"chromium\0--user-data-dir=/d/p.1-2\0--x=/d/p.1\0"s, "/d/p.1", false},
      // Naming the path is not running on it.
      {"vim\0/d/p.1/Default/Preferences\0"s, "/d/p.1", false},
      {"tail\0-f\0/d/p.1/chrome_debug.log\0"s, "/d/p.1", false},
      {"crashpad\0--database=/d/p.1/Crash Reports\0"s, "/d/p.1", false},
      {"chromium\0--user-data-dir=/d/p\0"s, "", false},
      {"chromium\0--user-data-dir=/d/P\0"s, "/d/p", false},
      // Another spelling of the same directory: relative to the process's own directory, or
      // through a link.
      {"chromium\0--user-data-dir=rel/p\0"s, cwd + "/rel/p", true},
      {"chromium\0--user-data-dir="s + (tmp / "link" / "p").string() + "\0"s, real, true},
      {"chromium\0--user-data-dir="s + real + "\0"s, (tmp / "link" / "p").string(), true},
  };
  // A relative directory is resolved against the working directory of the process with this pid.
  // Passing the test's own pid makes that the cwd used in the "rel/p" row.
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& c : cases) {
    // The profile is made canonical before the call, which is why the last row matches although
    // its profile, not the command line, goes through the link.
    EXPECT_EQ(runs_on_profile(self, c.cmdline, canonical_profile_dir(c.dir)), c.match)
        << testing::PrintToString(c.cmdline) << " on " << c.dir;
  }
}

TEST(BrowserProcess, ChildrenAreReapedWhetherTheHandleIsKeptOrDropped) {
  auto quick = spawn_process({"true"});
  ASSERT_TRUE(quick);
  // Taken before the handle is moved into the block below, where it is destroyed at the closing
  // brace.
  const auto dropped_pid = quick->pid();
  { auto released = std::move(*quick); }
  EXPECT_TRUE(eventually([&] { return gone(dropped_pid); })) << "zombie left behind";

  auto kept = spawn_process({"true"});
  ASSERT_TRUE(kept);
  // Waits on /proc without calling exited(), which shows that reaping does not depend on someone
  // asking the handle. The handle must still know the outcome afterwards.
  EXPECT_TRUE(eventually([&] { return gone(kept->pid()); }));
  EXPECT_TRUE(kept->exited());

  auto sleeper = spawn_process({"sleep", "30"});
  ASSERT_TRUE(sleeper);
  // Sleeping 30 s is far beyond the 5 s bound of the wait, so the end seen below can only come
  // from kill().
  EXPECT_FALSE(sleeper->exited());
  sleeper->kill();
  EXPECT_TRUE(eventually([&] { return sleeper->exited() && gone(sleeper->pid()); }));
  sleeper->kill();  // already reaped: nothing happens

  // A program that cannot be found fails the spawn itself, with the system's error text, instead
  // of yielding a child that exits at once.
  auto missing = spawn_process({"merxel-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Switches are whole arguments; a helper whose title the browser rewrote into one argument
// has its switches separated by blanks.
TEST(BrowserProcess, SwitchesAreWholeArgumentsNeverTextInAnAddress) {
  using namespace std::string_literals;
  // Ends in a NUL, so whatever is appended starts as a new argument.
  const std::string program = "/usr/lib/chromium/chromium\0"s;
  struct Case {
    std::string cmdline;
    bool headless;
    bool helper;
  };
  // A switch counts with or without a value, but "--headless-mode" is a different switch. In the
  // fourth row the blanks lie inside one NUL-separated argument, so the text after them is still
  // part of the address. Only a command line that is a single argument is split at blanks, as in
  // the two helper rows.
  const Case cases[] = {
      {program + "--headless=new\0--user-data-dir=/p\0about:blank\0"s, true, false},
      {program + "--user-data-dir=/p\0--headless\0"s, true, false},
      {program + "--user-data-dir=/p\0https://s.test/?q=--headless\0"s, false, false},
      {program + "--headless-mode\0https://s.test/a --headless --type=x\0"s, false, false},
      {program + "--user-data-dir=/p\0https://s.test/?t=--type=gpu\0"s, false, false},
      {"/usr/lib/chromium/chromium --type=renderer --headless=new --user-data-dir=/p ", true, true},
      {"/usr/lib/chromium/chromium --type=zygote --user-data-dir=/p", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    EXPECT_EQ(has_switch(c.cmdline, "--headless"), c.headless);
    EXPECT_EQ(has_switch(c.cmdline, "--type"), c.helper);
  }
  // Row 5 is the renderer and row 4 the window, so the helper comes first in the list and has the
  // lower pid, yet 9 must be chosen. The indexes depend on the row order: a row inserted above
  // them shifts both.
  const std::vector<ProcessLine> lines = {{7, cases[5].cmdline}, {9, cases[4].cmdline}};
  EXPECT_EQ(main_process(lines), 9u);
}

TEST(BrowserProcess, FindsHeadlessStateAndKillsOnlyTheProfilesProcesses) {
  test::TempDir tmp;
  const std::string dir = (tmp / "p.1+[x]").string();
  auto fake_browser = [](const std::string& profile, bool headless) {
    // The "--" ends perl's own options, so the switches after it are left to the script, which
    // ignores them, while they still show in the command line.
    std::vector<std::string> argv = {"perl", "-e", "sleep 60", "--", "--user-data-dir=" + profile};
    if (headless) argv.push_back("--headless=new");
    // The start address comes last; it may hold any text.
    argv.push_back("https://shop.test/?q=--headless&t=--type=renderer");
    auto child = spawn_process(argv);
    EXPECT_TRUE(child);
    test::claim_profile(profile, child->pid());
    return std::move(*child);
  };
  auto target = fake_browser(dir, true);
  // These two paths differ from the target's by one character and by a suffix. The second begins
  // with the whole target path, so a prefix comparison would wrongly take it in.
  auto like_a_regex = fake_browser((tmp / "pX1+[x]").string(), false);
  auto sibling = fake_browser(dir + "-2", false);
  // A fresh child does not show its new arguments until perl has replaced the copied process, so
  // the lookup is polled before anything is asserted.
  ASSERT_TRUE(eventually([&] { return profile_pid(dir).has_value(); }));

  EXPECT_EQ(profile_pid(dir), target.pid());
  EXPECT_TRUE(is_headless(target.pid()));
  EXPECT_FALSE(is_headless(sibling.pid())) << "an address holding the text made a window headless";
  EXPECT_EQ(profile_pid(tmp.path().string() + "/nothing"), std::nullopt);
  // An empty profile finds nothing; if it matched freely, a kill by profile could reach unrelated
  // processes.
  EXPECT_EQ(profile_pid(""), std::nullopt);

  kill_profile(dir);
  EXPECT_TRUE(eventually([&] { return target.exited(); }));
  // A pid that has ended answers false instead of raising an error.
  EXPECT_FALSE(is_headless(target.pid()));
  EXPECT_EQ(profile_pid(dir), std::nullopt);
  // Asked only after the target has ended, so the kill has already taken effect when the other two
  // are found alive.
  EXPECT_FALSE(like_a_regex.exited());
  EXPECT_FALSE(sibling.exited());

  // Both would sleep for up to a minute, so they are ended and waited for here.
  like_a_regex.kill();
  sibling.kill();
  EXPECT_TRUE(eventually([&] { return like_a_regex.exited() && sibling.exited(); }));
}

TEST(BrowserProcess, ShowingWindowsOfAProcessWithoutAnyFails) {
  // `sleep` opens no window, so there is nothing to show, and the call must report that instead of
  // claiming success.
  auto child = spawn_process({"sleep", "30"});
  ASSERT_TRUE(child);
  auto shown = set_window_visible(child->pid(), true);
  EXPECT_FALSE(shown);
  // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is one.
  if (!shown) {
    EXPECT_TRUE(shown.error().display().starts_with("浏览器环境错误: "));
  }
  child->kill();
}

}  // namespace
}  // namespace merxel
