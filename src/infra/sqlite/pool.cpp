#include "infra/sqlite/pool.h"

#include "infra/log/log.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vq_infra::sqlite {

const char* to_string(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Open: return "open";
    case Error::Kind::AcquireTimeout: return "acquire timeout";
    case Error::Kind::Busy: return "busy";
    case Error::Kind::ReadOnly: return "read-only";
    case Error::Kind::Constraint: return "constraint";
    case Error::Kind::Query: return "query";
    case Error::Kind::InvalidUrl: return "invalid url";
  }
  return "unknown";
}

namespace detail {

Error error_from(const std::exception& e) {
  const auto* sql = dynamic_cast<const SQLite::Exception*>(&e);
  if (!sql) return {Error::Kind::Query, e.what(), 0};
  int code = sql->getExtendedErrorCode();
  Error::Kind kind;
  switch (sql->getErrorCode()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: kind = Error::Kind::Busy; break;
    case SQLITE_READONLY: kind = Error::Kind::ReadOnly; break;
    case SQLITE_CONSTRAINT: kind = Error::Kind::Constraint; break;
    default: kind = Error::Kind::Query; break;
  }
  return {kind, sql->what(), code};
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

bool is_memory(const std::string& path) { return path == ":memory:"; }

// SQLite's own threshold for its checkpoint inside a commit.
constexpr int kCheckpointPages = 1000;

// SQLite counts every allocation it makes for sqlite3_status, under a
// process-wide mutex; nothing here reads those counts, and the request log's
// writer makes some eighty allocations a model call. The setting takes only
// before SQLite initialises itself, which the first connection does: a
// static initialiser of this library runs before any code opens one.
[[maybe_unused]] const int memory_status_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

}  // namespace

struct Pool::Connection {
  Connection(std::unique_ptr<SQLite::Database> database, Clock::time_point now)
      : db(std::move(database)), statements(*db), opened(now), last_used(now) {}
  std::unique_ptr<SQLite::Database> db;
  StatementCache statements;  // after db: finalized before it closes
  Clock::time_point opened;
  Clock::time_point last_used;
};

struct Pool::Impl {
  std::string path;
  Options options;
  std::weak_ptr<Impl> self;
  std::atomic<bool> checkpointing{false};

  std::mutex mutex;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mutex
  std::size_t open_count = 0;                     // idle + leased; guarded by mutex

  bool expired(const Connection& c, Clock::time_point now) const {
    if (is_memory(path)) return false;  // closing it would lose the database
    if (options.max_lifetime && now - c.opened >= *options.max_lifetime) return true;
    return options.idle_timeout && now - c.last_used >= *options.idle_timeout;
  }

  std::expected<std::unique_ptr<Connection>, Error> connect() const {
    int flags = options.read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
    if (!options.read_only && options.create_if_missing) flags |= SQLite::OPEN_CREATE;
    if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
    try {
      auto db = std::make_unique<SQLite::Database>(path, flags, static_cast<int>(options.busy_timeout.count()));
      // A read-only connection cannot switch the journal mode; it reads a WAL
      // database all the same.
      if (!options.read_only && !is_memory(path)) db->exec("PRAGMA journal_mode = WAL");
      if (options.foreign_keys) db->exec("PRAGMA foreign_keys = ON");
      if (options.sync_on_checkpoint_only) db->exec("PRAGMA synchronous = NORMAL");
      // Takes the place of SQLite's checkpoint inside the commit.
      if (options.checkpoint_in_background && !options.read_only && !is_memory(path))
        sqlite3_wal_hook(db->getHandle(), &Impl::after_commit, const_cast<Impl*>(this));
      auto now = Clock::now();
      return std::make_unique<Connection>(std::move(db), now);
    } catch (const std::exception& e) {
      auto error = detail::error_from(e);
      error.kind = Error::Kind::Open;
      // The path may be a URL with credentials in it.
      error.message = fmt::format("cannot open SQLite database {}: {}", log::redact_url(path), e.what());
      return std::unexpected(error);
    }
  }

  static int after_commit(void* pool, sqlite3*, const char*, int wal_pages) {
    auto* impl = static_cast<Impl*>(pool);
    if (wal_pages >= kCheckpointPages && !impl->checkpointing.exchange(true)) impl->checkpoint_soon();
    return SQLITE_OK;
  }

  void checkpoint_soon() {
    auto impl = self.lock();  // a commit on one of its connections keeps it alive
    if (!impl) return;
    asio::post(blocking_pool(), [impl = std::move(impl)] {
      // Passive: it copies what no reader still needs and leaves the rest
      // for the next one; a failure is retried by the next long log.
      (void)Pool(impl).with([](SQLite::Database& db) { db.exec("PRAGMA wal_checkpoint(PASSIVE)"); });
      impl->checkpointing = false;
    });
  }

  // A connection given back inside a transaction (work that threw past its
  // BEGIN) must not hand that transaction to the next user.
  static bool reset(Connection& c) {
    if (sqlite3_get_autocommit(c.db->getHandle())) return true;
    try {
      c.db->exec("ROLLBACK");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void give_back(std::unique_ptr<Connection> c) {
    bool keep = reset(*c);
    c->last_used = Clock::now();
    std::unique_ptr<Connection> closing;
    {
      std::lock_guard lock(mutex);
      if (keep && !expired(*c, c->last_used)) {
        idle.push_back(std::move(c));
      } else {
        closing = std::move(c);
        --open_count;
      }
    }
    freed.notify_one();
  }
};

std::expected<Pool, Error> Pool::open(const std::string& path, Options options) {
  if (is_memory(path)) options.max_connections = 1;  // each connection would be its own database
  if (options.max_connections == 0) options.max_connections = 1;
  auto impl = std::make_shared<Impl>();
  impl->self = impl;
  impl->path = path;
  impl->options = options;
  auto first = impl->connect();
  if (!first) return std::unexpected(first.error());
  impl->idle.push_back(std::move(*first));
  impl->open_count = 1;
  return Pool(std::move(impl));
}

const Options& Pool::options() const { return impl_->options; }

std::expected<Pool::Lease, Error> Pool::acquire() {
  auto& p = *impl_;
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
  std::unique_lock lock(p.mutex);
  const auto deadline = Clock::now() + p.options.acquire_timeout;
  while (true) {
    auto now = Clock::now();
    while (!p.idle.empty()) {
      auto c = std::move(p.idle.back());
      p.idle.pop_back();
      if (!p.expired(*c, now)) return Lease(impl_, std::move(c));
      stale.push_back(std::move(c));
      --p.open_count;
    }
    if (p.open_count < p.options.max_connections) {
      ++p.open_count;
      lock.unlock();
      stale.clear();
      auto c = p.connect();
      if (!c) {
        lock.lock();
        --p.open_count;
        lock.unlock();
        p.freed.notify_one();
        return std::unexpected(c.error());
      }
      return Lease(impl_, std::move(*c));
    }
    if (p.freed.wait_until(lock, deadline) == std::cv_status::timeout && p.idle.empty() &&
        p.open_count >= p.options.max_connections)
      return std::unexpected(Error{Error::Kind::AcquireTimeout,
                                  fmt::format("no SQLite connection became free within {} ms",
                                              p.options.acquire_timeout.count()),
                                  0});
  }
}

Pool::Lease::Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}
Pool::Lease::Lease(Lease&&) noexcept = default;
Pool::Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_));
}
SQLite::Database& Pool::Lease::db() { return *connection_->db; }
StatementCache& Pool::Lease::statements() { return connection_->statements; }

}  // namespace vq_infra::sqlite
