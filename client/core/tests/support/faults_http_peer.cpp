/*
 * A single background thread takes loopback connections one after another, answers each fully
 * received request with the same fixed bytes, and closes. Listening starts before the thread does,
 * so a client can connect as soon as the constructor returns. Waits for connections and for
 * request bytes both go through `readable`, which lets the destructor's stop flag end the thread.
 */
#include "support/faults_http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace merxel::test {

namespace {

// Waits at most 100 ms at a time, so the stop flag is seen promptly; false once stopped.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    // A hang-up or socket error also lands here; the recv that follows reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

CutOffPeer::CutOffPeer(std::string head_and_part) : reply_(std::move(head_and_part)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0, so bind picks a free one and getsockname reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

CutOffPeer::~CutOffPeer() {
  stop_ = true;
  // Joined before the close, so `serve` cannot poll a closed descriptor.
  thread_.join();
  ::close(listen_fd_);
}

std::string CutOffPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void CutOffPeer::serve() {
  while (readable(listen_fd_, stop_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The request: its head, then as many body bytes as Content-Length says.
    std::string got;
    std::size_t want = std::string::npos;
    while (readable(fd, stop_)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      auto head_end = got.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      if (want == std::string::npos) {
        std::size_t length = 0;
        for (const char* key : {"Content-Length: ", "content-length: "}) {
          if (auto at = got.find(key); at != std::string::npos && at < head_end) {
            length = std::stoul(got.substr(at + std::string(key).size()));
          }
        }
        // With the blank line at 120 and a length of 30, want is 154; without the header the
        // request ends at its head.
        want = head_end + 4 + length;
      }
      if (got.size() >= want) {
        // Counted before the send, so a client holding the answer finds it in `requests`.
        ++requests_;
        ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        break;
      }
    }
    ::close(fd);
  }
}

}  // namespace merxel::test
