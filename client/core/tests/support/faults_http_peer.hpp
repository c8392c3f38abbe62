#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace merxel::test {

// An HTTP peer on 127.0.0.1 that reads each request whole, sends `head_and_part` (a response
// head and the first part of a body that it promises to be longer) and closes the connection:
// the answer breaks off in the middle of its body.
class CutOffPeer {
 public:
  explicit CutOffPeer(std::string head_and_part);
  ~CutOffPeer();
  CutOffPeer(const CutOffPeer&) = delete;
  CutOffPeer& operator=(const CutOffPeer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  int requests() const { return requests_; }

 private:
  void serve();

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace merxel::test
