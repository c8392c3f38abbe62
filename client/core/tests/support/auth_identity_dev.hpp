#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/auth_process.hpp"
#include "support/temp_dir.hpp"

namespace merxel::test {

// The real merxel-identity-dev as a child process on a free loopback port. Its output and
// outbox live in a private temp directory; the process is stopped and reaped on destruction.
class IdentityDev {
 public:
  struct Options {
    std::optional<std::chrono::seconds> access_ttl;
    std::optional<std::chrono::seconds> refresh_ttl;
  };

  explicit IdentityDev(Options options = {});
  IdentityDev(const IdentityDev&) = delete;
  IdentityDev& operator=(const IdentityDev&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& url() const { return url_; }
  std::filesystem::path outbox() const { return dir_ / "outbox.jsonl"; }
  std::filesystem::path output() const { return dir_ / "stdout.txt"; }
  // The last code sent to `email` according to the outbox; "" when none was sent.
  std::string latest_code(const std::string& email) const;

  // The executable the build produced.
  static std::filesystem::path binary();

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProgram> program_;
  std::string url_;
};

}  // namespace merxel::test
