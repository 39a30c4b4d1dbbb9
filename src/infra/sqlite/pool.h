#pragma once
// A small pool of SQLite connections.
//
//   auto pool = vq_infra::sqlite::Pool::open(path, {.max_connections = 5});
//   auto n = co_await pool->run([](SQLite::Database& db) {
//     return db.execAndGet("SELECT COUNT(*) FROM t").getInt();
//   });  // std::expected<int, sqlite::Error>
//
// `run` executes on the blocking pool, never on an I/O thread; `with` does
// the same work synchronously, for start-up code. Every connection is opened
// with WAL journaling (unless read-only), the busy timeout and, by default,
// foreign-key enforcement. Each connection keeps its own cache of prepared
// statements (statement_cache.h) for the work it runs. A SQLite::Exception
// (or any std::exception) thrown by the work becomes an Error; work that
// returns std::expected<T, Error> gives that result unchanged.
//
// With `checkpoint_in_background`, a commit that leaves the WAL at 1,000
// pages or more (SQLite's own threshold) starts a passive checkpoint on the
// blocking pool, one at a time, rather than running it itself.
//
// Connections idle longer than `idle_timeout` or older than `max_lifetime`
// are closed when next met; a connection given back inside a transaction has
// that transaction rolled back. ":memory:" gives one private in-memory
// database shared by the pool's only connection, which is never closed.
#include "infra/async/blocking.h"
#include "infra/sqlite/error.h"
#include "infra/sqlite/statement_cache.h"

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vq_infra::sqlite {

struct Options {
  std::size_t max_connections = 5;
  bool read_only = false;
  bool create_if_missing = true;
  // The path may hold no link (SQLITE_OPEN_NOFOLLOW), for a database in a
  // folder a repository shapes: a database file planted as a link to a file
  // elsewhere is refused, never written. (SQLite never follows a link at its
  // journal or WAL file.)
  bool no_follow = false;
  bool foreign_keys = true;
  // WAL commits without an fsync each (synchronous = NORMAL): a crash of the
  // process loses nothing, a power cut may lose the last commits. For logs
  // written on every request.
  bool sync_on_checkpoint_only = false;
  // WAL checkpoints (copying the log back into the database, with its
  // fsyncs) run on the blocking pool on a connection of their own, instead
  // of inside whichever commit made the log long enough: writers that commit
  // many times a second never wait for one.
  bool checkpoint_in_background = false;
  std::chrono::milliseconds busy_timeout{30000};
  std::chrono::milliseconds acquire_timeout{30000};
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::minutes(10);
  std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::minutes(30);
};

namespace detail {
template <class T> struct is_expected : std::false_type {};
template <class T> struct is_expected<std::expected<T, Error>> : std::true_type {};

// What `run` and `with` give for work returning R.
template <class T> struct is_any_expected : std::false_type {};
template <class T, class E> struct is_any_expected<std::expected<T, E>> : std::true_type {};

template <class R>
using result_t = std::conditional_t<is_expected<R>::value, R, std::expected<R, Error>>;

Error error_from(const std::exception& e);
}  // namespace detail

class Pool {
 public:
  // Opens one connection at once, so a database that cannot be opened fails
  // here rather than at first use.
  static std::expected<Pool, Error> open(const std::string& path, Options options = {});

  template <class F>
  auto with(F&& work) -> detail::result_t<std::invoke_result_t<F&, SQLite::Database&>>;

  template <class F>
  auto run(F work) -> asio::awaitable<detail::result_t<std::invoke_result_t<F&, SQLite::Database&>>> {
    // Named first: g++ 12 destroys a lambda temporary inside co_await twice.
    auto job = [pool = *this, work = std::move(work)]() mutable { return pool.with(work); };
    co_return co_await vq_infra::blocking(std::move(job));
  }

  const Options& options() const;

 private:
  struct Impl;
  struct Connection;
  // A connection taken from the pool; given back when destroyed.
  class Lease {
   public:
    Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Connection> connection);
    Lease(Lease&&) noexcept;
    ~Lease();
    SQLite::Database& db();
    StatementCache& statements();

   private:
    std::shared_ptr<Impl> pool_;
    std::unique_ptr<Connection> connection_;
  };

  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::expected<Lease, Error> acquire();

  std::shared_ptr<Impl> impl_;
};

template <class F>
auto Pool::with(F&& work) -> detail::result_t<std::invoke_result_t<F&, SQLite::Database&>> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  detail::CacheInUse statements(lease->statements());
  try {
    if constexpr (std::is_void_v<R>) {
      work(lease->db());
      return {};
    } else {
      return work(lease->db());
    }
  } catch (const std::exception& e) {
    return std::unexpected(detail::error_from(e));
  }
}

// Runs `work` inside BEGIN IMMEDIATE ... COMMIT, so the write lock is taken
// up front (waiting through the busy timeout) rather than failing half way.
// The transaction is rolled back when `work` throws (the exception goes on)
// or returns a std::expected holding an error.
template <class F>
auto immediate_transaction(SQLite::Database& db, F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  db.exec("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<R>) {
      work();
      db.exec("COMMIT");
    } else {
      R result = work();
      if constexpr (detail::is_any_expected<R>::value) {
        if (!result) {
          db.exec("ROLLBACK");
          return result;
        }
      }
      db.exec("COMMIT");
      return result;
    }
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (...) {  // the failed statement may have ended the transaction already
    }
    throw;
  }
}

}  // namespace vq_infra::sqlite
