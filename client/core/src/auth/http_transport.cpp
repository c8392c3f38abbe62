#include "auth/http_transport.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "auth/charset.hpp"
#include "common/blocking_pool.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// A body larger than this is not an answer of the identity service.
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// The connection cache (and DNS and TLS session caches) shared by every request of the process.
class SharedCache {
 public:
  static Result<CURLSH*> get() {
    static SharedCache* cache = new SharedCache();  // lives until the process ends
    if (!cache->share_) return fail(AppError::network(cache->error_));
    return cache->share_;
  }

 private:
  SharedCache() {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      error_ = curl_easy_strerror(rc);
      return;
    }
    share_ = curl_share_init();
    if (!share_) {
      error_ = "curl_share_init failed";
      return;
    }
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
        error_ = curl_share_strerror(rc);
        curl_share_cleanup(share_);
        share_ = nullptr;
        return;
      }
    }
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCache*>(self)->mutexes_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCache*>(self)->mutexes_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> mutexes_;
  CURLSH* share_ = nullptr;
  std::string error_;
};

struct Body {
  std::string bytes;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (body->bytes.size() + n > kMaxBody) {
    body->too_large = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<std::shared_ptr<const HttpTransport>> HttpTransport::create(HttpOptions options) {
  if (auto share = SharedCache::get(); !share) return fail(share.error());
  return std::shared_ptr<const HttpTransport>(std::make_shared<HttpTransport>(std::move(options)));
}

namespace {

// The failure of a request that went through a proxy, by what the proxy told.
AppError proxy_failure(CURL* c, CURLcode rc, const std::string& text) {
  long connect_code = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return AppError(AppError::Kind::Network, error_code::kHttpTimeout, text);
  }
  long proxy_verify = 0;
  curl_easy_getinfo(c, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy_verify);
  // The proxy's own certificate, apart from the address's: that one is not the proxy's fault.
  if (proxy_verify != 0) {
    return AppError(AppError::Kind::Network, error_code::kHttpProxyTls, text);
  }
  // Some proxies (tinyproxy) refuse with 401 rather than 407.
  if (connect_code == 407 || connect_code == 401) {
    return AppError(AppError::Kind::Network, error_code::kHttpProxyAuth, text);
  }
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    return AppError(AppError::Kind::Network, error_code::kHttpProxyConnect, text);
  }
  // The tunnel was refused, or the SOCKS proxy could not reach the address.
  if (connect_code >= 300 || rc == CURLE_PROXY) {
    return AppError(AppError::Kind::Network, error_code::kHttpProxyTarget, text);
  }
  return AppError::network(text);
}

}  // namespace

namespace {

// libcurl asks this about once a second while it waits, and often while data flows.
int abort_when_stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopFlag*>(stop)->load() ? 1 : 0;
}

}  // namespace

Result<HttpResponse> HttpTransport::perform(const Request& request,
                                            const std::atomic<bool>* stop) const {
  auto share = SharedCache::get();
  if (!share) return fail(share.error());
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return fail(AppError::network("curl_easy_init failed"));
  std::unique_ptr<curl_slist, ListDeleter> headers;

  std::array<char, CURL_ERROR_SIZE> error{};
  Body received;
  CURL* c = h.get();
  // A request through a proxy stays out of the shared caches: a TLS session or connection
  // resumed through another exit, or made directly, would tell the far side that both exits
  // belong to one client. The easy handle of its own is dropped after it, with whatever it held.
  if (!request.proxy) curl_easy_setopt(c, CURLOPT_SHARE, *share);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.json_body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  if (request.proxy) {
    const HttpProxy& proxy = *request.proxy;
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.url.c_str());
    // An empty list: no host bypasses the proxy, whatever `no_proxy` says.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (!proxy.username.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.username.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, options_.ca_file.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  // Time-outs are enforced without signals: requests run on several threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  if (stop) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abort_when_stopped);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (received.too_large) {
      return fail(
          AppError::network("response body larger than " + std::to_string(kMaxBody) + " bytes"));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(AppError::network("request cancelled"));
    std::string text = error[0] ? error.data() : curl_easy_strerror(rc);
    if (request.proxy) return fail(proxy_failure(c, rc, text));
    return fail(AppError::network(text));
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Without a tunnel the proxy's refusal arrives as the response itself, as 407 or, from some
  // proxies, 401; an address asked through a proxy here never wants credentials of its own.
  if (request.proxy && (response.status == 407 || response.status == 401)) {
    return fail(AppError(AppError::Kind::Network, error_code::kHttpProxyAuth,
                         "proxy answered " + std::to_string(response.status)));
  }
  const char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  response.text = decode_to_utf8(received.bytes, charset_of(content_type ? content_type : ""));
  return response;
}

asio::awaitable<Result<HttpResponse>> HttpTransport::post_json(std::string url,
                                                               std::string body) const {
  // The request keeps the transport alive itself, as it may finish after its caller is gone.
  return run_blocking([self = shared_from_this(), url = std::move(url), body = std::move(body)] {
    return self->perform(Request{.url = url, .json_body = body});
  });
}

asio::awaitable<Result<HttpResponse>> HttpTransport::get_via(std::string url,
                                                             HttpProxy proxy) const {
  // A check may wait many seconds on a slow proxy; one asked to end stops at once.
  return run_blocking([self = shared_from_this(), url = std::move(url),
                       proxy = std::move(proxy)](const StopFlag& stop) {
    return self->perform(Request{.url = url, .proxy = proxy}, &stop);
  });
}

}  // namespace merxel
