/*
 * Lends SQLite connections from a shared set and takes them back when a lease ends, opening them
 * on demand up to kMaxConnections. A borrower takes an idle connection, opens a new one, or waits
 * on the condition variable until one comes back. After close, borrowers are refused and lent
 * connections are dropped on return. create_pool restricts the file's mode and tries one
 * connection; open_database then sets up the schema.
 */
#include "storage/pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "storage/changes.hpp"
#include "storage/protect.hpp"

namespace storage {

namespace detail {
// mu guards idle, open and closed; path, options and protector are set once in create_pool, before
// the first connection.
struct PoolImpl {
  std::string path;
  DatabaseOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<sql::Connection>> idle;
  std::size_t open = 0;  // idle + lent out
  bool closed = false;
  asio::thread_pool workers{kMaxConnections};
  std::unique_ptr<Protector> protector;

  // Queued work may still use the pool. The join sits in the destructor body because protector,
  // declared after workers, would otherwise be destroyed while tasks run.
  ~PoolImpl() { workers.join(); }
};
}  // namespace detail

Pool::Lease::~Lease() {
  std::unique_ptr<sql::Connection> conn(c_);
  // Done before the lock is taken, so the note never runs under mu.
  if (conn && conn->take_layout_change()) detail::note_layout_change();
  {
    std::lock_guard lock(p_->mu);
    if (p_->closed) {
      --p_->open;
    } else {
      p_->idle.push_back(std::move(conn));
    }
  }
  p_->cv.notify_one();
}

Pool::Lease Pool::acquire(detail::PoolImpl* p) {
  if (!p) throw sql::Error("the database pool is not open");
  std::unique_lock lock(p->mu);
  auto deadline = std::chrono::steady_clock::now() + p->options.acquire_timeout;
  for (;;) {
    if (p->closed) throw sql::Error("the database pool is closed");
    if (!p->idle.empty()) {
      auto conn = std::move(p->idle.back());
      p->idle.pop_back();
      return Lease(p, conn.release());
    }
    if (p->open < kMaxConnections) {
      // The slot is counted before unlocking, so other threads cannot pass the limit while this
      // one opens the file without the lock. A failed open gives the slot back and wakes a waiter.
      ++p->open;
      lock.unlock();
      try {
        auto conn = std::make_unique<sql::Connection>(p->path, static_cast<int>(p->options.busy_timeout.count()),
                                                      p->options.fault_hook);
        return Lease(p, conn.release());
      } catch (...) {
        lock.lock();
        --p->open;
        p->cv.notify_one();
        throw;
      }
    }
    // A time-out throws only if there is still nothing to take; if a connection came back at the
    // deadline, the loop goes round and lends it.
    if (p->cv.wait_until(lock, deadline) == std::cv_status::timeout && p->idle.empty() && p->open >= kMaxConnections) {
      throw sql::Error("timed out waiting for a database connection");
    }
  }
}

asio::thread_pool& Pool::workers() const {
  if (!impl_) throw std::logic_error("storage pool is empty");
  return impl_->workers;
}

void Pool::close() const {
  if (!impl_) return;
  // Declared ahead of the lock, so the idle connections close after mu is released.
  std::vector<std::unique_ptr<sql::Connection>> drop;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->open -= impl_->idle.size();
    drop.swap(impl_->idle);
  }
  impl_->cv.notify_all();
}

bool Pool::is_open() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return !impl_->closed;
}

std::size_t Pool::open_connections() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

const std::shared_ptr<platform::SecretStore>& Pool::secrets() const {
  static const std::shared_ptr<platform::SecretStore> none;
  return impl_ ? impl_->options.secrets : none;
}

Protector& Pool::protector() const {
  if (!impl_) throw std::logic_error("storage pool is empty");
  return *impl_->protector;
}

namespace {

// The database and its -wal and -shm files are the user's alone, also when an older version or a
// restored backup left them readable by others. New -wal and -shm files take the database's mode.
void restrict_database_files(const std::filesystem::path& file) {
  // Creating the file here gives it mode 0600 before SQLite opens it. O_NOFOLLOW makes the open
  // fail on a symbolic link.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm"}) ::chmod((file.string() + suffix).c_str(), 0600);
}

}  // namespace

Result<Pool> create_pool(const std::filesystem::path& file, DatabaseOptions options) {
  // Must precede the first connection: closing a descriptor drops the process's POSIX locks on
  // that file, and SQLite relies on them.
  restrict_database_files(file);
  auto impl = std::make_shared<detail::PoolImpl>();
  impl->path = file.string();
  impl->protector = std::make_unique<Protector>(options.secrets);
  impl->options = std::move(options);
  Pool pool(impl);
  // A file that cannot be opened or created fails here rather than at first use.
  auto first = pool.with_connection([](sql::Connection&) {});
  if (!first) return first.error();
  return pool;
}

namespace sync {
Result<Pool> open_database(const std::filesystem::path& file, DatabaseOptions options) {
  auto pool = create_pool(file, std::move(options));
  if (!pool) return pool.error();
  if (auto r = sync::init_database(*pool); !r) {
    pool->close();
    return r.error();
  }
  return pool;
}
}  // namespace sync

}  // namespace storage
