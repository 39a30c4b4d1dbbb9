/*
 * A thread-local pointer names the cache that CacheInUse scopes put in place. Prepared takes its
 * statement from that cache when the cache belongs to the same database and the text is free;
 * otherwise it prepares a private one. On destruction it gives a cached statement back with its
 * step reset and its bindings cleared.
 */
#include "infra/sqlite/statement_cache.h"

namespace vq_infra::sqlite {

namespace {
thread_local StatementCache* current_cache = nullptr;
}  // namespace

SQLite::Statement* StatementCache::take(const std::string& sql) {
  auto [at, added] = entries_.try_emplace(sql);
  Entry& entry = at->second;
  if (entry.taken) return nullptr;
  if (added) {
    try {
      entry.statement = std::make_unique<SQLite::Statement>(db_, sql);
    } catch (...) {
      // Dropping the empty entry lets a later take retry the preparation instead of handing out a
      // null statement.
      entries_.erase(at);
      throw;
    }
  }
  entry.taken = true;
  return entry.statement.get();
}

void StatementCache::release(SQLite::Statement& st) {
  st.tryReset();
  // Every user binds all its parameters; clearing them lets go of the texts
  // the last one bound.
  try {
    st.clearBindings();
  } catch (const std::exception&) {  // sqlite3_clear_bindings cannot fail
  }
  entries_.find(st.getQuery())->second.taken = false;
}

Prepared::Prepared(SQLite::Database& db, const std::string& sql) {
  if (current_cache && &current_cache->db() == &db) {
    statement_ = current_cache->take(sql);
    if (statement_) cache_ = current_cache;
  }
  if (!statement_) statement_ = &own_.emplace(db, sql);
}

Prepared::~Prepared() {
  if (cache_) cache_->release(*statement_);
}

namespace detail {
CacheInUse::CacheInUse(StatementCache& cache) : previous_(current_cache) { current_cache = &cache; }
CacheInUse::~CacheInUse() { current_cache = previous_; }
}  // namespace detail

}  // namespace vq_infra::sqlite
