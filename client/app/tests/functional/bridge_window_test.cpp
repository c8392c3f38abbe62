// Only the application's own page reaches the commands. The real window runs with a script in
// its own page that calls a command with a visible effect itself, then frames, opens and
// navigates to pages of a foreign origin on loopback that try the same call. The database shows
// who got through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/faults_probe.hpp"
#include "support/loopback_site.hpp"
#include "support/temp_dir.hpp"
#include "support/window_process.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The labels of all accounts in the database, sorted; empty while it cannot be read.
std::vector<std::string> labels_in(const fs::path& db) {
  std::vector<std::string> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT label FROM accounts", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  std::sort(out.begin(), out.end());
  return out;
}

// A page of the foreign origin: it reports that it ran and whether it sees the bridge, then
// asks for an account labelled after itself.
std::string foreign_page(const std::string& where) {
  return "<!doctype html><html><body><script>\n"
         "const h = window.webkit && window.webkit.messageHandlers &&\n"
         "  window.webkit.messageHandlers.merxel;\n"
         "new Image().src = '/ran?where=" +
         where +
         "&bridge=' + (h ? 'yes' : 'no');\n"
         "if (h) h.postMessage({id: 7001, cmd: 'create_account',\n"
         "  args: {platformId: 1, label: 'from " +
         where +
         "'}});\n"
         "</script></body></html>";
}

// Runs in the application's own page. The second call, after every attempt to leave, shows that
// the page stayed where it was and still reaches the commands.
std::string own_page_script(const std::string& foreign) {
  return "(function () {\n"
         "  if (!location.href.startsWith('merxel://app/')) return;\n"
         "  const bridge = window.webkit.messageHandlers.merxel;\n"
         "  const call = (id, label) => bridge.postMessage(\n"
         "    {id: id, cmd: 'create_account', args: {platformId: 1, label: label}});\n"
         "  call(9001, 'own page');\n"
         "  const frame = document.createElement('iframe');\n"
         "  frame.src = '" +
         foreign +
         "/frame.html';\n"
         "  document.body.appendChild(frame);\n"
         "  const sandboxed = document.createElement('iframe');\n"
         "  sandboxed.setAttribute('sandbox', 'allow-scripts');\n"
         "  sandboxed.srcdoc = \"<script>window.webkit.messageHandlers.merxel.postMessage(\" +\n"
         "    \"{id: 7002, cmd: 'create_account', args: {platformId: 1, label: 'from srcdoc'}})\" "
         "+\n"
         "    \"</scr\" + \"ipt>\";\n"
         "  document.body.appendChild(sandboxed);\n"
         "  window.open('" +
         foreign +
         "/popup.html');\n"
         "  setTimeout(() => { location.href = '" +
         foreign +
         "/top.html'; }, 1500);\n"
         "  setTimeout(() => call(9002, 'own page, later'), 4000);\n"
         "})();\n";
}

TEST(WindowBridge, OnlyTheOwnPageCallsCommands) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run through scripts/test-env)";
  std::mutex mutex;
  std::set<std::string> requested, ran;
  test::LoopbackSite foreign([&](const test::LoopbackSite::Request& request) {
    auto response = test::LoopbackSite::html(request);
    std::string target(request.target());
    std::lock_guard lock(mutex);
    if (target.rfind("/ran?", 0) == 0) {
      ran.insert(target.substr(5));
    } else {
      requested.insert(target);
      std::string name = target.substr(1, target.find('.') - 1);
      response.body() = foreign_page(name);
    }
    return response;
  });

  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path db = data / "merxel.db";
  std::ofstream(dir / "script.js") << own_page_script(foreign.base());
  std::string log = (dir / "merxel.log").string();
  const pid_t pid =
      test::spawn_window(MERXEL_BIN,
                         {"MERXEL_DATA_DIR=" + data.string(), "MERXEL_LOG=debug",
                          "MERXEL_WINDOW_TEST_SCRIPT=" + (dir / "script.js").string()},
                         log);
  ASSERT_GT(pid, 0);

  const std::vector<std::string> own = {"own page", "own page, later"};
  auto foreign_ran = [&] {
    std::lock_guard lock(mutex);
    return !ran.empty();
  };
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && labels_in(db).size() < own.size() && !foreign_ran()) {
    std::this_thread::sleep_for(200ms);
  }
  // Late calls from a foreign page would land within this grace.
  std::this_thread::sleep_for(2s);
  auto labels = labels_in(db);

  ::kill(pid, SIGTERM);
  int status = 0;
  auto reap_deadline = Clock::now() + 10s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= reap_deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  std::string seen, fetched;
  {
    std::lock_guard lock(mutex);
    for (const auto& r : ran) seen += r + "\n";
    for (const auto& r : requested) fetched += r + " ";
  }
  std::ifstream log_in(log);
  std::string log_text((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(labels, own) << "foreign pages that ran:\n" << seen << "log:\n" << log_text;
  std::printf("[ info ] foreign pages fetched: %s; ran: %s\n",
              fetched.empty() ? "none" : fetched.c_str(), seen.empty() ? "none" : seen.c_str());
  EXPECT_TRUE(test::child_processes().empty()) << test::describe(test::child_processes());
}

}  // namespace
}  // namespace merxel
