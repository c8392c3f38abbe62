#include "common/blocking_pool.hpp"

namespace merxel {

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(4);  // lives until the process ends
  return *pool;
}

}  // namespace merxel
