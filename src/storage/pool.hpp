// The database handle: a pool of at most 5 SQLite connections on one file (WAL, foreign keys and a
// busy time-out on each), with its own worker threads so storage work never blocks the runtime.
// Copies share one pool. `with_connection` runs on the caller's thread; `run_blocking` is awaitable.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/secret_store.hpp"
#include "storage/error.hpp"
#include "storage/sqlite.hpp"
#include "util/runtime.hpp"

namespace storage {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxConnections = 5;

struct DatabaseOptions {
  // Where protected values keep their sealing key and the OBS password lives. May be null: then
  // protecting fails with an error, and nothing protected can be read.
  std::shared_ptr<platform::SecretStore> secrets;
  std::chrono::milliseconds busy_timeout{5000};
  std::chrono::milliseconds acquire_timeout{30000};
  sql::FaultHook fault_hook;  // tests only
};

class Protector;

namespace detail {
struct PoolImpl;
template <class R>
struct AsResult {
  using type = Result<R>;
  template <class F>
  static type call(F& f) {
    return f();
  }
};
template <>
struct AsResult<void> {
  using type = Result<void>;
  template <class F>
  static type call(F& f) {
    f();
    return {};
  }
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
  template <class F>
  static type call(F& f) {
    return f();
  }
};
// Runs `f`, turning SQL-layer exceptions into Database errors.
template <class F>
auto guarded(F& f) -> typename AsResult<std::invoke_result_t<F&>>::type {
  try {
    return AsResult<std::invoke_result_t<F&>>::call(f);
  } catch (const sql::Error& e) {
    return StorageError::database(e.what());
  } catch (const std::bad_alloc&) {
    throw;
  }
}
}  // namespace detail

class Pool {
 public:
  Pool() = default;  // an empty handle; every operation on it fails

  // Runs fn(sql::Connection&) on a pooled connection on this thread. fn may return a value, a
  // Result<T> or nothing; SQL errors and pool time-outs come back as Database errors.
  template <class F>
  auto with_connection(F&& fn) const {
    auto body = [&]() { return invoke_on_connection(fn); };
    return detail::guarded(body);
  }

  // Runs a blocking function (one that may use the pool itself) on one of the pool's worker threads
  // through util::spawn_blocking. The caller keeps the pool alive while it waits (the awaitable
  // operations hold a handle in their frame); await the result, do not drop it.
  template <class F>
  auto run_blocking(F fn) const {
    return util::spawn_blocking(workers(), std::move(fn));
  }

  // Closes every idle connection and refuses new work. Idempotent.
  void close() const;
  bool is_open() const;

  const std::shared_ptr<platform::SecretStore>& secrets() const;
  Protector& protector() const;

  // Connections currently open (idle or lent out), for tests.
  std::size_t open_connections() const;

 private:
  friend Result<Pool> create_pool(const std::filesystem::path&, DatabaseOptions);
  explicit Pool(std::shared_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}

  class Lease {
   public:
    Lease(detail::PoolImpl* p, sql::Connection* c) : p_(p), c_(c) {}
    Lease(const Lease&) = delete;
    ~Lease();
    sql::Connection& operator*() const { return *c_; }

   private:
    detail::PoolImpl* p_;
    sql::Connection* c_;
  };
  static Lease acquire(detail::PoolImpl* p);

  asio::thread_pool& workers() const;

  template <class F>
  auto invoke_on_connection(F& fn) const {
    return invoke_with(impl_.get(), fn);
  }
  template <class F>
  static auto invoke_with(detail::PoolImpl* p, F& fn) {
    Lease lease = acquire(p);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, sql::Connection&>>) {
      fn(*lease);
    } else {
      return fn(*lease);
    }
  }

  std::shared_ptr<detail::PoolImpl> impl_;
};

// Opens the pool without touching the schema; one connection is opened at once, so a file that
// cannot be opened or created fails here.
Result<Pool> create_pool(const std::filesystem::path& file, DatabaseOptions options = {});

namespace sync {
// Creates what is missing and brings an older layout to the current schema.
Result<void> init_database(const Pool& pool);
// create_pool + init_database; on an init failure the pool is closed and the error returned.
Result<Pool> open_database(const std::filesystem::path& file, DatabaseOptions options = {});
}  // namespace sync

}  // namespace storage
