/*
 * Checks the shared helpers that other code leans on: errors and the macros that pass them up, the
 * lock that remembers a failure, bounded JSON parsing, and directory and path functions. The
 * helpers report failure through a returned result, so the tests look at the error's code and
 * text, and not at exceptions. File system checks work below a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/app_error.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/poison.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

TEST(AppError, DisplayIsPrefixThenMessageAndTheCodeIsTheKindsUnlessGiven) {
  struct Case {
    AppError error;
    std::string shown, code;
  };
  // The browser kind keeps its prefix when a specific code is given; plain() takes a code too but
  // shows the message with no prefix.
  const Case cases[] = {
      {AppError::tenant_isolation("x"), "租户隔离校验失败: x", "tenant_isolation"},
      {AppError::browser("x"), "浏览器环境错误: x", "browser"},
      {AppError::browser(error_code::kBrowserStartTimeout, "启动超时"), "浏览器环境错误: 启动超时",
       "browser.start_timeout"},
      {AppError::scheduler("x"), "任务调度错误: x", "scheduler"},
      {AppError::store("账号不存在: 999"), "存储错误: 账号不存在: 999", "store"},
      {AppError::proxy("x"), "代理或出口错误: x", "proxy"},
      {AppError::platform_auth("x"), "平台认证失败: x", "platform_auth"},
      {AppError::network("x"), "网络错误: x", "network"},
      {AppError::plain(error_code::kBrowserNotStarted, "环境尚未启动"), "环境尚未启动",
       "browser.not_started"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.shown);
    EXPECT_EQ(c.error.code(), c.code) << c.shown;
  }
}

// The propagation helpers hand on the first error unchanged and bind the value otherwise.
Result<int> half(int n) {
  if (n % 2 != 0) return fail(AppError::store("odd: " + std::to_string(n)));
  return n / 2;
}
// 12 goes to 6 and then 3. 6 fails in the second step, on 3, and 5 fails in the first, so the
// number in the error tells which step stopped.
Result<int> quarter(int n) {
  MERXEL_TRY(const int h, half(n));
  MERXEL_TRY(const int q, half(h));
  return q;
}
// Drops the halved value and passes on only the error.
Status even(int n) {
  MERXEL_CHECK(half(n));
  return {};
}

TEST(AppError, TryHandsOnTheFirstErrorAndBindsTheValue) {
  EXPECT_EQ(quarter(12).value(), 3);
  EXPECT_EQ(quarter(6).error(), AppError::store("odd: 3"));
  EXPECT_EQ(quarter(5).error(), AppError::store("odd: 5"));
  EXPECT_TRUE(even(4));
  EXPECT_EQ(even(3).error(), AppError::store("odd: 3"));
}

TEST(Poisonable, GuardLeftByExceptionPoisonsEveryLaterLock) {
  Poisonable<int> value(1);
  try {
    // The guard lives inside the try block, so the throw destroys it during unwinding, which is
    // what marks the value as poisoned.
    auto g = value.lock();
    ASSERT_TRUE(g);
    **g = 2;
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "poisoned lock: another task failed inside");
  EXPECT_EQ(again.error().code(), error_code::kPoisonedLock);
  // Being refused once doesn't clear the mark.
  EXPECT_FALSE(value.lock());
}

// The temporary guard in the inner block is released at the end of its statement with no exception
// under way, so the second lock succeeds and sees 5.
TEST(Poisonable, NormalReleaseKeepsItUsable) {
  Poisonable<int> value(1);
  { **value.lock() = 5; }
  auto g = value.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 5);
}

TEST(Json, OutsideTextIsCappedBeforeParsing) {
  EXPECT_TRUE(parse_json(R"({"a":[1,{"b":"[[[["}]})"));
  // Well-formed text, so depth is the only ground for refusing it.
  EXPECT_FALSE(parse_json(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(parse_json(std::string(200, '['), {.max_depth = 128}));
  EXPECT_FALSE(parse_json(R"("abc)"));
  EXPECT_FALSE(parse_json("\"\xff\""));  // invalid UTF-8
  EXPECT_FALSE(parse_json(std::string(2048, ' '), {.max_bytes = 1024}));
  // 127 closed levels still fit the default depth limit.
  EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')));
}

// The byte FF can't occur in UTF-8, and nlohmann's dump throws on it by default. Here it becomes
// U+FFFD, the bytes EF BF BD.
TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  Json j = {{"path", std::string("/tmp/\xff")}};
  EXPECT_EQ(dump_json(j), "{\"path\":\"/tmp/\xEF\xBF\xBD\"}");
}

TEST(Fs, PrivateDirsAndUniqueNames) {
  test::TempDir tmp;
  auto deep = tmp / "a" / "b";
  ASSERT_TRUE(create_private_dirs(deep));
  ASSERT_TRUE(create_private_dirs(deep));  // existing is fine
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The parent "p" doesn't exist yet and is created on the way. A taken name gets a counter
  // starting at 2, and the path actually made is returned.
  auto first = create_unique_dir(tmp / "p" / "doudian-20240105-093007");
  auto second = create_unique_dir(tmp / "p" / "doudian-20240105-093007");
  auto third = create_unique_dir(tmp / "p" / "doudian-20240105-093007");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "doudian-20240105-093007");
  EXPECT_EQ(second->filename(), "doudian-20240105-093007-2");
  EXPECT_EQ(third->filename(), "doudian-20240105-093007-3");

  ASSERT_TRUE(std::filesystem::create_directories(tmp / "file-parent"));
  {
    std::FILE* f = std::fopen((tmp / "file-parent" / "x").c_str(), "w");
    std::fclose(f);
  }
  // "x" is a regular file, so no directory can be made below it.
  auto under_file = create_private_dirs(tmp / "file-parent" / "x" / "y");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().code(), error_code::kFsPrivateDir);
  EXPECT_EQ(under_file.error().message().rfind("Not a directory (", 0), 0u);
}

TEST(Fs, PathTextReplacesInvalidUtf8) {
  EXPECT_EQ(path_text("/数据/a"), "/数据/a");
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(path_text(std::string("/a\xff"
                                  "b")),
            "/a\xEF\xBF\xBD"
            "b");
  // Each of the two bytes is replaced separately, giving two replacement characters.
  EXPECT_EQ(path_text(std::string("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

}  // namespace
}  // namespace merxel
