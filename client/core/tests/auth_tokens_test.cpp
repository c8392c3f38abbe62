#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/charset.hpp"
#include "auth/instant.hpp"
#include "auth/tokens.hpp"

namespace merxel {
namespace {

using namespace std::chrono;

SystemTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(SystemTime{});
}

std::string record(
    std::string_view user =
        R"({"id":"u1","tenant_id":"t1","email":"a@b.cn","phone":"","status":"active"})",
    std::string_view refresh_expires = R"("refresh_expires_at":"2030-01-02T03:04:05Z",)") {
  return std::string(
             R"({"access":"acc","refresh":"ref","access_expires_at":"2030-01-01T00:00:00Z",)") +
         std::string(refresh_expires) + R"("client_id":"va-zudi","user":)" + std::string(user) +
         "}";
}

TEST(Instant, WritesFewestFractionDigitsThatAreExact) {
  const SystemTime base = at("2030-05-06T07:08:09Z");
  struct Case {
    nanoseconds sub;
    const char* z;
    const char* offset;
  };
  const Case cases[] = {
      {0ns, "2030-05-06T07:08:09Z", "2030-05-06T07:08:09+00:00"},
      {250ms, "2030-05-06T07:08:09.250Z", "2030-05-06T07:08:09.250+00:00"},
      {1us, "2030-05-06T07:08:09.000001Z", "2030-05-06T07:08:09.000001+00:00"},
      {1ns, "2030-05-06T07:08:09.000000001Z", "2030-05-06T07:08:09.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.sub), c.z);
    EXPECT_EQ(format_rfc3339(base + c.sub, UtcSuffix::Offset), c.offset);
    EXPECT_EQ(at(c.z), base + c.sub) << "reads back";
  }
  EXPECT_EQ(format_rfc3339(at("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59.500Z");
}

TEST(Instant, OffsetsAreConvertedToUtc) {
  EXPECT_EQ(at("2030-01-01T08:30:00+08:00"), at("2030-01-01T00:30:00Z"));
  EXPECT_EQ(at("2030-01-01T00:30:00-01:15"), at("2030-01-01T01:45:00Z"));
  EXPECT_EQ(format_rfc3339(at("2030-01-01T03:00:00.123+08:00")), "2029-12-31T19:00:00.123Z");
  for (const char* wrong :
       {"2030-01-01", "2030-01-01T00:00:00", "2030-02-30T00:00:00Z", "2030-01-01T24:00:00Z",
        "2030-01-01T00:00:00.Z", "2030-01-01T00:00:00+0800", "2030-01-01T00:00:00Zjunk",
        "9999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(wrong)) << wrong;
  }
}

TEST(Instant, EveryInstantReadCanBeWritten) {
  for (const char* edge : {"1677-09-22T00:00:00Z", "2262-04-11T23:47:15.999999999Z"}) {
    EXPECT_EQ(format_rfc3339(at(edge)), edge);
  }
  // The day before the first whole day that fits would overflow when written.
  EXPECT_FALSE(parse_rfc3339("1677-09-21T23:59:59Z"));
  EXPECT_FALSE(parse_rfc3339("1677-09-22T00:00:00+00:01"));
}

TEST(Tokens, Readers) {
  struct Case {
    std::string json;
    const char* error;  // a part of the description, or nullptr for success
    std::string_view code = {};
  };
  const Case cases[] = {
      {record(), nullptr},
      {record(R"({"id":"u1"})"), nullptr},
      {record(R"({"id":"u1","extra":1})"), nullptr},
      {record("{}"), "missing field `user.id`", error_code::kJsonBadField},
      {record(R"({"id":"u1","phone":null})"),
       "invalid type: null, expected a string at `user.phone`", error_code::kJsonBadField},
      {record(R"({"id":"u1","email":"x","email":"y"})"), "duplicate field `email`",
       error_code::kJsonDuplicateKey},
      {record(R"({"id":"u1"})", ""), "missing field `refresh_expires_at`",
       error_code::kJsonBadField},
      {record(R"({"id":"u1"})", R"("refresh_expires_at":"2030-01-02",)"),
       "expected YYYY-MM-DDTHH:MM:SS at `refresh_expires_at`", error_code::kAuthBadInstant},
      {record(R"({"id":"u1"})", R"("access":"again",)"), "duplicate field `access`",
       error_code::kJsonDuplicateKey},
      {record("[]"), "expected an object at `user`", error_code::kJsonBadField},
      {record() + " x", "malformed JSON", error_code::kJsonInvalid},
      {"null", "expected an object", error_code::kJsonBadField},
  };
  for (const auto& c : cases) {
    auto t = read_tokens(c.json);
    if (!c.error) {
      EXPECT_TRUE(t) << c.json << " -> " << t.error().message();
    } else {
      ASSERT_FALSE(t) << c.json;
      EXPECT_NE(t.error().message().find(c.error), std::string::npos) << t.error().message();
      EXPECT_EQ(t.error().code(), c.code) << t.error().message();
    }
  }
  auto only_id = read_tokens(record(R"({"id":"u1"})"));
  ASSERT_TRUE(only_id);
  EXPECT_EQ(only_id->user, (User{.id = "u1"}));
}

TEST(Tokens, WriterKeepsDeclarationOrderAndRoundTrips) {
  auto read = read_tokens(
      R"({"user":{"status":"s","id":"u","phone":"p","email":"e","tenant_id":"t"},"client_id":"c",)"
      R"("refresh_expires_at":"2030-01-02T08:00:00.5+08:00","access_expires_at":"2030-01-01T00:00:00Z",)"
      R"("refresh":"r","access":"a"})");
  ASSERT_TRUE(read) << read.error().message();
  auto text = write_tokens(*read);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"access":"a","refresh":"r","access_expires_at":"2030-01-01T00:00:00Z",)"
                   R"("refresh_expires_at":"2030-01-02T00:00:00.500Z","client_id":"c",)"
                   R"("user":{"id":"u","tenant_id":"t","email":"e","phone":"p","status":"s"}})");
  EXPECT_EQ(read_tokens(*text), *read);

  Tokens bad = *read;
  bad.access = "\xff";
  EXPECT_EQ(write_tokens(bad).error().code(), error_code::kAuthBadRecord);
}

TEST(Tokens, AccessNeedsRefreshWithinSixtySecondsInclusive) {
  Tokens t;
  const SystemTime now = at("2030-01-01T00:00:00Z");
  t.access_expires_at = now + 60s;
  EXPECT_TRUE(t.access_needs_refresh(now));
  t.access_expires_at = now + 60s + 1ns;
  EXPECT_FALSE(t.access_needs_refresh(now));
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("\u3000 \t a@b.cn\u00a0\n"), "a@b.cn");
  EXPECT_EQ(trim_unicode(" 中 文 "), "中 文");
  EXPECT_EQ(trim_unicode("\u2003"), "");
  EXPECT_EQ(trim_unicode("x\xff "), "x\xff");
}

TEST(Text, DecodesNamedCharsetAndReplacesMalformedBytes) {
  EXPECT_EQ(decode_to_utf8("\xd6\xd0\xce\xc4", charset_of("application/json; charset=GBK")),
            "中文");
  EXPECT_EQ(decode_to_utf8("caf\xe9", charset_of("text/plain;Charset=\"ISO-8859-1\"")), "café");
  EXPECT_EQ(decode_to_utf8("a\xff"
                           "b",
                           ""),
            "a\uFFFDb");
  EXPECT_EQ(decode_to_utf8("a\xed\xa0\x80", "utf-8"), "a\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decode_to_utf8("ok", "no-such-charset"), "ok");
  EXPECT_EQ(charset_of("application/json"), "");
}

}  // namespace
}  // namespace merxel
