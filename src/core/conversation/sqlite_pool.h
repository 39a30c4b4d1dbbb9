#pragma once
// A small pool of SQLite connections to one database file: at most
// `max_connections` open at once, each opened with WAL journaling, foreign
// keys on and a busy timeout, waited for up to `acquire_timeout`. Blocking:
// call it from the blocking pool only.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace vq_core::conversation {

struct SqlitePoolOptions {
  std::string path;
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30000};
  int busy_timeout_ms = 30000;
};

class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
 public:
  // Opens (creating when missing) the file with one first connection.
  static std::expected<std::shared_ptr<SqlitePool>, std::string> open(SqlitePoolOptions options);

  class Lease {
   public:
    Lease(std::shared_ptr<SqlitePool> pool, std::unique_ptr<SQLite::Database> db)
        : pool_(std::move(pool)), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    ~Lease();
    SQLite::Database& db() { return *db_; }

   private:
    std::shared_ptr<SqlitePool> pool_;
    std::unique_ptr<SQLite::Database> db_;
  };

  // A connection, or an error after the acquire timeout or a failed open.
  std::expected<Lease, std::string> acquire();

 private:
  explicit SqlitePool(SqlitePoolOptions options) : options_(std::move(options)) {}
  std::expected<std::unique_ptr<SQLite::Database>, std::string> connect() const;
  void release(std::unique_ptr<SQLite::Database> db);

  SqlitePoolOptions options_;
  std::mutex mutex_;  // guards idle_ and open_count_
  std::condition_variable returned_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
  std::size_t open_count_ = 0;
};

}  // namespace vq_core::conversation
