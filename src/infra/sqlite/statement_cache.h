#pragma once
// Statements prepared once per pooled connection and kept while it stays
// open, for SQL that busy loops run many times a second.
//
//   vq_infra::sqlite::Prepared st(db, "SELECT name FROM t WHERE id = ?");
//   st->bind(1, id);
//   while (st->executeStep()) ...
//
// On the connection that Pool::with (or run) leased to the calling thread,
// the statement comes from that connection's cache; on any other connection,
// or while the cached one is in use further up the stack, it is prepared
// anew. Only for fixed SQL texts: each text stays prepared for the
// connection's life. A Prepared is reset when it goes, so a statement stopped after its
// first row never keeps a read open on the connection.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace vq_infra::sqlite {

class StatementCache {
 public:
  explicit StatementCache(SQLite::Database& db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  const SQLite::Database& db() const { return db_; }
  // The statement for `sql`, prepared on first use; nullptr while it is
  // taken. Give it back with `release`.
  SQLite::Statement* take(const std::string& sql);
  void release(SQLite::Statement& st);

 private:
  struct Entry {
    std::unique_ptr<SQLite::Statement> statement;
    bool taken = false;
  };
  SQLite::Database& db_;
  std::unordered_map<std::string, Entry> entries_;
};

class Prepared {
 public:
  Prepared(SQLite::Database& db, const std::string& sql);
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  SQLite::Statement& operator*() { return *statement_; }
  SQLite::Statement* operator->() { return statement_; }

 private:
  StatementCache* cache_ = nullptr;  // set when the statement came from it
  std::optional<SQLite::Statement> own_;
  SQLite::Statement* statement_ = nullptr;
};

namespace detail {
// Makes `cache` the calling thread's connection cache while it lives.
class CacheInUse {
 public:
  explicit CacheInUse(StatementCache& cache);
  ~CacheInUse();
  CacheInUse(const CacheInUse&) = delete;
  CacheInUse& operator=(const CacheInUse&) = delete;

 private:
  StatementCache* previous_;
};
}  // namespace detail

}  // namespace vq_infra::sqlite
