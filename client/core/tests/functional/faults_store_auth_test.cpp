// Faults with real parts under the token file and the identity channel: a save killed at any
// moment, a service whose answer breaks off mid-body, and one that never takes the connection.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/file_token_store.hpp"
#include "auth/identity_client.hpp"
#include "auth/instant.hpp"
#include "support/auth_loopback_server.hpp"
#include "support/cdp_run.hpp"
#include "support/faults_probe.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generation `n` of the tokens. Lengths differ from one generation to the next, so a file
// rewritten in place would show cut or mixed content.
Tokens generation(int n) {
  return Tokens{.access = "access-" + std::to_string(n) + std::string(n % 3 == 0 ? 2000 : 7, 'a'),
                .refresh = "refresh-" + std::to_string(n),
                .access_expires_at = parse_rfc3339("2030-01-01T00:00:00Z").value(),
                .refresh_expires_at = parse_rfc3339("2030-02-01T00:00:00Z").value(),
                .client_id = "va-zudi",
                .user = {.id = "u1", .email = "a@b.cn"}};
}

// Starts a child process that saves `tokens` to `path` once and exits.
pid_t save_in_child(const fs::path& path, const Tokens& tokens) {
  pid_t pid = ::fork();
  if (pid == 0) {
    FileTokenStore store(path);
    _exit(store.save(tokens) ? 0 : 1);
  }
  return pid;
}

// Waits up to `limit` for the child to exit and reaps it (killing it when time is up); its exit
// status, or -1 when it was killed or stopped by a signal.
int reap_within(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(100us);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The permission bits of every entry in `dir` that are not 0600, as "name mode".
std::vector<std::string> entries_not_private(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || std::string(e->d_name) == "..")) continue;
    struct stat st {};
    // An entry may be renamed away between the listing and the look: that is no finding.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if ((st.st_mode & 07777) != 0600) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out.push_back(std::string(e->d_name) + " " + mode);
    }
  }
  ::closedir(d);
  return out;
}

// The test process forks a saving child while it is single-threaded, so the child may use the
// libraries freely. The parent is the observer: until it kills the child it keeps looking at
// the directory, and every entry (the token file and any temporary file) must be 0600.
TEST(TokenFileFaults, SaveKilledAtAnyMomentLeavesTheOldOrTheNewTokens) {
  test::TempDir dir;
  const fs::path path = dir / "identity-token.bin";
  FileTokenStore reader(path);
  ASSERT_TRUE(reader.save(generation(0)));
  const auto fds_before = test::open_fds();

  // How long one save takes here, fork to reap, so the kill points spread over all of it.
  std::vector<Clock::duration> runs;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    pid_t pid = save_in_child(path, generation(0));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(reap_within(pid, 10s), 0) << "a whole save failed or took over 10 s";
    runs.push_back(Clock::now() - start);
  }
  std::sort(runs.begin(), runs.end());
  const auto save_time = std::chrono::duration_cast<std::chrono::microseconds>(runs[2]);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay_us(0, save_time.count() * 3 / 2);
  int old_kept = 0, new_kept = 0, looks = 0;
  std::vector<std::string> not_private;
  Tokens current = generation(0);
  const auto started = Clock::now();
  for (int round = 1; round <= 200; ++round) {
    const Tokens next = generation(round);
    pid_t pid = save_in_child(path, next);
    ASSERT_GT(pid, 0);
    const auto kill_at = Clock::now() + std::chrono::microseconds(delay_us(random));
    do {
      auto found = entries_not_private(dir.path());
      not_private.insert(not_private.end(), found.begin(), found.end());
      ++looks;
    } while (Clock::now() < kill_at);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    auto loaded = reader.load();
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().display();
    ASSERT_TRUE(*loaded) << "round " << round << ": no tokens";
    if (**loaded == current) {
      ++old_kept;
    } else {
      ASSERT_EQ(**loaded, next) << "round " << round << ": neither the old nor the new tokens";
      ++new_kept;
      current = next;
    }
  }
  const auto took = Clock::now() - started;
  EXPECT_TRUE(not_private.empty()) << test::describe(not_private);
  // Both outcomes occurred, so the kills did land before and after the new file took over.
  EXPECT_GT(old_kept, 0);
  EXPECT_GT(new_kept, 0);
  EXPECT_EQ(test::open_fds(), fds_before);
  EXPECT_TRUE(test::child_processes().empty()) << test::describe(test::child_processes());

  std::size_t left_behind = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) left_behind += e.path() != path;
  std::printf(
      "[ measured ] save %lld us; 200 kills in %lld ms, %d looks; old %d, new %d; "
      "%zu temporary files left by killed saves\n",
      static_cast<long long>(save_time.count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      looks, old_kept, new_kept, left_behind);
}

// A loopback port whose accept queue is full: the kernel drops further connection requests,
// so a client's connect neither succeeds nor fails until its own time-out.
class FullAcceptQueue {
 public:
  FullAcceptQueue() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A backlog of 0 still queues one connection; two fill it.
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~FullAcceptQueue() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  int fillers_[2] = {-1, -1};
  int port_ = 0;
};

// Responses that promise more body than they send before the connection closes.
TEST(IdentityChannelFaults, AnswerCutOffMidBodyIsANetworkErrorAndLeaksNothing) {
  const std::string tokens_start = R"({"access":"acc","refresh":"ref","access_exp)";
  struct Case {
    const char* what;
    std::string reply;
  };
  const Case cases[] = {
      {"2xx, length given",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n" +
           tokens_start},
      {"2xx, chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "190\r\n" +
           tokens_start},
      {"error envelope, length given",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n"
       R"({"error":{"code":"bad_code","mess)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LoopbackServer peer(test::LoopbackServer::Mode::CutOff, c.reply);
    auto client = IdentityClient::from_setting(peer.url().c_str());
    ASSERT_TRUE(client);
    // Warm the transport (its pools and shared caches) before counting descriptors.
    (void)test::run_co(client->send_code("a@b.cn"));
    const auto fds_before = test::open_fds();
    for (int i = 0; i < 3; ++i) {
      auto started = Clock::now();
      auto login = test::run_co(client->login("a@b.cn", "123456", "box · linux"));
      auto refresh = test::run_co(client->refresh("ref"));
      auto send = test::run_co(client->send_code("a@b.cn"));
      EXPECT_LT(Clock::now() - started, 5s);
      auto is_network_error = [](const auto& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Network) << r.error().display();
        EXPECT_EQ(r.error().display().rfind("网络错误: ", 0), 0u) << r.error().display();
      };
      is_network_error(login);
      is_network_error(refresh);
      is_network_error(send);
    }
    EXPECT_EQ(peer.requests().size(), 10u);
    EXPECT_EQ(test::open_fds(), fds_before);
  }
}

TEST(IdentityChannelFaults, ConnectionNeverAcceptedEndsAtTheConnectTimeOut) {
  FullAcceptQueue queue;
  // The client as start-up makes it: 8 s to connect, 20 s in all.
  auto client = IdentityClient::from_setting(queue.url().c_str());
  ASSERT_TRUE(client);
  const auto fds_before = test::open_fds();
  auto started = Clock::now();
  auto sent = test::run_co(client->send_code("a@b.cn"));
  auto took = Clock::now() - started;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), AppError::Kind::Network) << sent.error().display();
  EXPECT_EQ(sent.error().display().rfind("网络错误: ", 0), 0u) << sent.error().display();
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(test::open_fds(), fds_before);
}

}  // namespace
}  // namespace merxel
