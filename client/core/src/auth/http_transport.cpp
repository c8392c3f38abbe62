#include "auth/http_transport.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "auth/text.hpp"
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

Result<HttpResponse> HttpTransport::perform(const std::string& url, const std::string& body) const {
  auto share = SharedCache::get();
  if (!share) return fail(share.error());
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return fail(AppError::network("curl_easy_init failed"));
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));

  std::array<char, CURL_ERROR_SIZE> error{};
  Body received;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_SHARE, *share);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  // Time-outs are enforced without signals: requests run on several threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (received.too_large) {
      return fail(
          AppError::network("response body larger than " + std::to_string(kMaxBody) + " bytes"));
    }
    return fail(AppError::network(error[0] ? error.data() : curl_easy_strerror(rc)));
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  const char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  response.text = decode_to_utf8(received.bytes, charset_of(content_type ? content_type : ""));
  return response;
}

asio::awaitable<Result<HttpResponse>> HttpTransport::post_json(std::string url,
                                                               std::string body) const {
  // The request keeps the transport alive itself, as it may finish after its caller is gone.
  return run_blocking([self = shared_from_this(), url = std::move(url), body = std::move(body)] {
    return self->perform(url, body);
  });
}

}  // namespace merxel
