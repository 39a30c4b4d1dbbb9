/*
 * Hands out leased SQLite connections from a mutex-guarded list of idle ones, opening new ones up
 * to the limit and otherwise waiting on a condition variable until a lease returns its connection
 * or the acquire timeout passes. open_count_ counts every connection opened, idle or leased. A
 * Lease gives its connection back to idle_ when destroyed and keeps the pool alive through
 * shared_from_this.
 */
#include "core/conversation/sqlite_pool.h"

#include <SQLiteCpp/Exception.h>

namespace vq_core::conversation {

std::expected<std::shared_ptr<SqlitePool>, std::string> SqlitePool::open(SqlitePoolOptions options) {
  // Built with new because the constructor is private; the first connection opens here, so a bad
  // path fails at open rather than at the first acquire.
  std::shared_ptr<SqlitePool> pool(new SqlitePool(std::move(options)));
  auto first = pool->connect();
  if (!first) return std::unexpected(first.error());
  pool->idle_.push_back(std::move(*first));
  pool->open_count_ = 1;
  return pool;
}

std::expected<std::unique_ptr<SQLite::Database>, std::string> SqlitePool::connect() const {
  try {
    auto db = std::make_unique<SQLite::Database>(options_.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                                    SQLite::OPEN_FULLMUTEX);
    db->exec("PRAGMA busy_timeout = " + std::to_string(options_.busy_timeout_ms) + ";");
    db->exec("PRAGMA journal_mode = WAL;");
    db->exec("PRAGMA foreign_keys = ON;");
    return db;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<SqlitePool::Lease, std::string> SqlitePool::acquire() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  // The loop rechecks after a timeout because a connection may have been returned or a slot freed
  // just before the deadline.
  while (idle_.empty() && open_count_ >= options_.max_connections) {
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_count_ >= options_.max_connections)
      return std::unexpected(std::string("pool timed out while waiting for an open connection"));
  }
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return Lease(shared_from_this(), std::move(db));
  }
  // Reserving the slot before unlocking keeps concurrent callers within max_connections while this
  // one connects unlocked; on failure the slot is given back and one waiter woken.
  ++open_count_;
  lock.unlock();
  auto db = connect();
  if (!db) {
    std::lock_guard again(mutex_);
    --open_count_;
    returned_.notify_one();
    return std::unexpected(db.error());
  }
  return Lease(shared_from_this(), std::move(*db));
}

void SqlitePool::release(std::unique_ptr<SQLite::Database> db) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(db));
  returned_.notify_one();
}

// A moved-from lease has null members and returns nothing.
SqlitePool::Lease::~Lease() {
  if (pool_ && db_) pool_->release(std::move(db_));
}

}  // namespace vq_core::conversation
