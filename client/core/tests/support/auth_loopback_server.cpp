/*
 * Serves one fixed response over plain TCP or TLS on loopback and records the requests it reads.
 * The constructor binds the socket and starts an accept thread, which gives each accepted
 * connection its own thread running `serve`. Those threads share the stop flag and the counters as
 * atomics and the request list under a mutex; the mode, the response and the TLS context are set
 * before the first thread starts and only read by them. Destruction raises the flag and joins the
 * threads before it releases what they use.
 */
#include "support/auth_loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace merxel::test {

namespace {

SSL_CTX* ctx_of(void* p) {
  return static_cast<SSL_CTX*>(p);
}

// One read or write step, bounded: waits at most 100 ms for the socket, so the stop flag is
// seen promptly.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
  // True also covers a hangup or socket error, since `poll` counts those as events; the read that
  // follows then reports the end. An interrupted `poll` is retried, while false means stop or a
  // failed `poll`.
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

std::string pem_of(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied into the string before the
  // caller frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

LoopbackServer::LoopbackServer(Mode mode, std::string raw_response, const Tls* tls)
    : mode_(mode), raw_response_(std::move(raw_response)) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, which is why both are freed
    // below even on success.
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ok) {
      // A throwing constructor never reaches the destructor, so the context is released here,
      // before `ssl_ctx_` holds it.
      SSL_CTX_free(ctx);
      throw std::runtime_error("cannot load the test certificate");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one; `getsockname` then writes it back
  // into `addr`.
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the new thread reads the listening socket and the TLS context without a
  // lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  // The acceptor goes first: it alone appends to `threads_`, so the loop after it walks a list
  // that no longer changes.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(ctx_of(ssl_ctx_));
}

std::string LoopbackServer::url() const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string LoopbackServer::response(const std::string& status, const std::string& content_type,
                                     const std::string& body) {
  std::string r = "HTTP/1.1 " + status + "\r\n";
  // An empty content type leaves the header out. With "200 OK", "text/plain" and "hi" the result
  // has a Content-Length of 2 and ends in a blank line and "hi".
  if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

void LoopbackServer::accept_loop() {
  while (wait_readable(listen_fd_, stop_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  // Blocking TLS reads inside OpenSSL are bounded too.
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(ctx_of(ssl_ctx_));
    SSL_set_fd(ssl, fd);
  }
  auto recv_some = [&](char* buf, int n) -> int {
    if (!ssl) return static_cast<int>(::recv(fd, buf, static_cast<std::size_t>(n), 0));
    return SSL_read(ssl, buf, n);
  };
  // The blocking handshake ends when the client gives up (it refuses our certificate).
  bool ok = !ssl || (wait_readable(fd, stop_) && SSL_accept(ssl) == 1);
  // Known only once the handshake is complete.
  if (ok && ssl && SSL_session_reused(ssl)) ++resumed_;
  // Carries bytes across reads and requests, as one read may end mid-head or run into the next
  // request.
  std::string pending;
  while (ok && !stop_) {
    // One request: the head, then as many body bytes as Content-Length says.
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      // Bytes OpenSSL has already decrypted no longer show on the socket, so `poll` could wait for
      // data that is in hand; `SSL_pending` is asked first.
      if (!(ssl && SSL_pending(ssl) > 0) && !wait_readable(fd, stop_)) {
        ok = false;
        break;
      }
      char buf[4096];
      int n = recv_some(buf, sizeof buf);
      if (n <= 0) {
        ok = false;
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    if (!ok) break;
    // Stays 0 without a Content-Length, so the request ends at its blank line. With `head_end` 40
    // and a length of 5, the request takes 40 + 4 + 5 = 49 bytes.
    std::size_t length = 0;
    std::string head = pending.substr(0, head_end);
    for (std::string key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos)
        length = std::stoul(head.substr(at + key.size()));
    }
    while (pending.size() < head_end + 4 + length) {
      if (!(ssl && SSL_pending(ssl) > 0) && !wait_readable(fd, stop_)) {
        ok = false;
        break;
      }
      char buf[4096];
      int n = recv_some(buf, sizeof buf);
      if (n <= 0) {
        ok = false;
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    if (!ok) break;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a client that has its response finds its request
      // in `requests()`.
      requests_.push_back(pending.substr(0, head_end + 4 + length));
    }
    pending.erase(0, head_end + 4 + length);
    if (mode_ == Mode::Stall) {
      // Hold the connection open without a word until the client leaves or the server stops.
      char buf[4096];
      while (wait_readable(fd, stop_) && recv_some(buf, sizeof buf) > 0) {
      }
      break;
    }
    if (ssl) {
      SSL_write(ssl, raw_response_.data(), static_cast<int>(raw_response_.size()));
    } else {
      ::send(fd, raw_response_.data(), raw_response_.size(), MSG_NOSIGNAL);
    }
    if (mode_ == Mode::CutOff) break;
  }
  if (ssl) SSL_free(ssl);
  ::close(fd);
}

LoopbackServer::Tls make_self_signed_localhost() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago to an hour from now, in seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which together with signing by its own key makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes after every field and extension is set, since the signature covers them.
  X509_sign(cert, key, EVP_sha256());

  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  // No cipher is given, so the key is written unencrypted and the constructor can load it without
  // a passphrase.
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  LoopbackServer::Tls tls{pem_of(cert_bio), pem_of(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return tls;
}

}  // namespace merxel::test
