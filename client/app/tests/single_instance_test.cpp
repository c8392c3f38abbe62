// One data directory, one instance: real `merxel serve` processes on one directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/auth_process.hpp"
#include "support/served_app.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNoIdentityService = "http://127.0.0.1:9";

// Every file of the directory with its size and last change, to see that nothing was touched.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> listing(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    files[e.path().lexically_relative(dir).string()] = {
        static_cast<std::uintmax_t>(st.st_size),
        st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return files;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SingleInstance, ASecondServeFailsAtOnceNamingTheFirstAndTouchesNothing) {
  test::TempDir data, work;
  test::ServeProcess first(data.path(), work / "first.txt", {.identity_url = kNoIdentityService});
  const std::string first_pid = std::to_string(first.pid());
  const auto before = listing(data.path());

  const auto started = std::chrono::steady_clock::now();
  const int status = test::run_and_wait({MERXEL_BIN, "serve"}, work / "second.txt", 60s,
                                        {.env = {{"MERXEL_DATA_DIR", data.path().string()},
                                                 {"MX_PLATFORM_BASE_URL", kNoIdentityService}}});
  const std::string second = read_text(work / "second.txt");
  EXPECT_NE(status, 0) << second;
  EXPECT_NE(status, -1) << "it had to be killed: " << second;
  // Before any taking-in of browsers, which may wait seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(second.find("Merxel 已在运行 (进程 " + first_pid + ")"), std::string::npos) << second;
  EXPECT_EQ(second.find("MERXEL_URL="), std::string::npos) << second;

  EXPECT_EQ(listing(data.path()), before);
  EXPECT_EQ(read_text(data / "merxel.lock"), first_pid + "\n");
  EXPECT_EQ(first.invoke("list_platforms").first, 200);
}

// The kernel lets go of a dead holder's lock; what it wrote there does not count.
TEST(SingleInstance, ALockLeftByAKilledInstanceDoesNotBlockTheNext) {
  test::TempDir data, work;
  test::ServeProcess killed(data.path(), work / "killed.txt", {.identity_url = kNoIdentityService});
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  killed.stop();
  ASSERT_TRUE(fs::exists(data / "merxel.lock"));

  test::ServeProcess next(data.path(), work / "next.txt", {.identity_url = kNoIdentityService});
  EXPECT_EQ(next.invoke("list_platforms").first, 200);
  EXPECT_EQ(read_text(data / "merxel.lock"), std::to_string(next.pid()) + "\n");
}

}  // namespace
}  // namespace merxel
