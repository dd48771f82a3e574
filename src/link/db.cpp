#include "link/db.hpp"

namespace phone_link {

boost::asio::thread_pool& link_blocking_pool() {
  // Storage work of phone sessions is short (indexed reads, single-row writes); the database pool
  // itself bounds how many run at once.
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace phone_link
