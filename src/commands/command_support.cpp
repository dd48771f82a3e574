#include "commands/command_support.hpp"

namespace commands {

boost::asio::thread_pool& storage_threads() {
  // As many as the database pool has connections; more would only wait for one.
  static boost::asio::thread_pool threads(storage::kMaxConnections);
  return threads;
}

}  // namespace commands
