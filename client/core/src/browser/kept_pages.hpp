#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/snapshot.hpp"
#include "common/app_error.hpp"
#include "common/guarded.hpp"

namespace merxel {

class Cdp;

// Where an account's page is reached: its stored DevTools port, the profile whose browser must
// answer there, the platform host of its page.
struct KeptPageTarget {
  std::uint16_t port = 0;
  std::string profile;
  std::string host;
};

// One DevTools connection per account's page, kept from one picture to the next, so that a
// picture of a watched environment costs the page list and the capture rather than an ownership
// check, a handshake and a viewport lock as well.
//
// - A connection is opened as a one-off picture's is: once the browser on the port is proven the
//   profile's own, on the page `choose_page_ws` picks, with the viewport locked. An open
//   connection to that browser proves it still runs; a browser on the port after it has ended
//   is checked anew.
// - It is used while the page list still picks its page, by one picture at a time: pictures of
//   one account wait for each other, never those of different accounts.
// - A picture that fails lets go of the connection. One that fails because the connection ended
//   (the page closed, the browser went) runs once more on a new one: a picture changes nothing
//   on the page, so taking it again is safe.
// - The owner lets go of it when the environment stops, restarts or is no longer watched.
//
// Connections live on the executor of the picture that opened them: `drop_all` before that
// executor goes.
class KeptPages {
 public:
  KeptPages();
  ~KeptPages();
  KeptPages(const KeptPages&) = delete;
  KeptPages& operator=(const KeptPages&) = delete;

  // A picture of the account's page (see `snapshot`). Fails with "没有可用的页面" when the
  // browser on the port is not the profile's or lists no page to attach to.
  boost::asio::awaitable<Result<std::string>> picture(std::int64_t account_id,
                                                      KeptPageTarget target,
                                                      PictureOptions options);

  // Runs `act` on the account's connection, opened (or opened anew) as a picture's is, but
  // without the viewport lock, when the page list picks another page; one act or picture at a
  // time. An act that fails lets go of
  // the connection and is never run twice: it may have reached the page.
  using Act = std::function<boost::asio::awaitable<Status>(Cdp& page)>;
  boost::asio::awaitable<Status> act(std::int64_t account_id, KeptPageTarget target, Act act);

  // The last picture taken of the account's page, kept while its browser runs: what a viewer
  // is shown while the page cannot draw (a dialog waits in it).
  std::optional<std::string> last_picture(std::int64_t account_id) const;

  // Lets go of the account's connection, and of its last picture; a picture under way finishes
  // on it first.
  void drop(std::int64_t account_id);
  // Lets go of every connection whose last picture began before `cutoff`.
  void drop_unused_since(std::chrono::steady_clock::time_point cutoff);
  void drop_all();

  // How many accounts have a connection kept now.
  std::size_t size() const;

  struct Slot;

 private:
  struct Entry {
    std::shared_ptr<Slot> slot;
    std::chrono::steady_clock::time_point last_used;
  };
  std::shared_ptr<Slot> slot_for(std::int64_t account_id);
  // What failed on `slot` is not kept: the next use proves the browser and opens anew.
  void let_go(std::int64_t account_id, const std::shared_ptr<Slot>& slot);

  mutable Mutex mutex_;  // never held across a wait
  std::map<std::int64_t, Entry> entries_ MX_GUARDED_BY(mutex_);
  std::map<std::int64_t, std::string> last_pictures_ MX_GUARDED_BY(mutex_);
};

}  // namespace merxel
