/*
 * Keeps a chat's Claude session ids, session chains and file checkpoints in two JSON files,
 * loading the whole file for every operation and writing it whole again for every change. Each
 * public operation wraps its file work in a lambda that owns copies of its arguments, hands it to
 * vq_infra::blocking and awaits the result. Reads hold the file's shared lock. Changes go through
 * change_file, which holds the exclusive lock from load to the end of save. load turns a missing
 * file into empty data, and save writes a temporary file, syncs it and renames it over the target.
 */
#include "core/claude_session_store/file_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "core/utils/utf8.h"
#include "infra/async/blocking.h"
#include "infra/log/log.h"

namespace vq_core::claude_session_store {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "vq_core::claude_session_store::file_store";

// Two maps: `sessions` is the legacy mapping from storage key to one session id, and `chains` maps
// a storage key to its records in append order.
struct SessionsData {
  static constexpr std::string_view json_name = "SessionsData";
  std::map<std::string, std::string> sessions;
  std::map<std::string, std::vector<SessionRecord>> chains;

  // Both fields default to empty, so a file that lacks either key still reads.
  static SessionsData read_json(vq_infra::json::RecordReader& r) {
    SessionsData data;
    data.sessions = r.field<std::map<std::string, std::string>>("sessions", {});
    data.chains = r.field<std::map<std::string, std::vector<SessionRecord>>>("chains", {});
    return data;
  }
  // Empty maps are left out, so a store with nothing in it saves as an empty object.
  Json to_json() const {
    Json out = Json::object();
    if (!sessions.empty()) out["sessions"] = Json(sessions);
    if (!chains.empty()) {
      Json all = Json::object();
      for (const auto& [key, chain] : chains) {
        Json records = Json::array();
        for (const auto& record : chain) records.push_back(record.to_json());
        all[key] = std::move(records);
      }
      out["chains"] = std::move(all);
    }
    return out;
  }
};

// Unlike SessionsData, "checkpoints" is required on read, so an existing file without it is a
// parse failure. It is also always written, even when empty.
struct CheckpointsData {
  static constexpr std::string_view json_name = "CheckpointsData";
  std::map<std::string, std::string> checkpoints;

  static CheckpointsData read_json(vq_infra::json::RecordReader& r) {
    CheckpointsData data;
    data.checkpoints = r.required<std::map<std::string, std::string>>("checkpoints");
    return data;
  }
  Json to_json() const {
    Json out = Json::object();
    out["checkpoints"] = Json(checkpoints);
    return out;
  }
};

// The texts of one file's failures.
struct FileTexts {
  const char* read;
  const char* parse;
  const char* write;
};
// Passed through load and save so that every error names the file it came from.
constexpr FileTexts kSessionsTexts{"Failed to read sessions file", "Failed to parse sessions JSON",
                                   "Failed to write sessions file"};
constexpr FileTexts kCheckpointsTexts{"Failed to read checkpoints file", "Failed to parse checkpoints JSON",
                                      "Failed to write checkpoints file"};

std::string errno_text(int error) { return std::strerror(error); }

// A missing file reads as empty data.
template <class Data>
std::expected<Data, StoreError> load(const fs::path& path, const FileTexts& texts) {
  // The error-code overloads do not throw. A failed existence check is a read failure, while plain
  // absence yields default-constructed Data, so a fresh store starts empty.
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return std::unexpected(StoreError{texts.read, ec.message()});
    return Data{};
  }
  // A directory at the path gets its own read failure instead of being handed to the stream.
  if (fs::is_directory(path, ec)) return std::unexpected(StoreError{texts.read, "Is a directory"});
  std::ifstream in(path, std::ios::binary);  // server-owned: the configured session store
  if (!in) return std::unexpected(StoreError{texts.read, errno_text(errno)});
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(StoreError{texts.read, errno_text(errno)});
  const std::string text = std::move(content).str();
  // Invalid UTF-8 is reported with the read text, before the JSON reader sees the bytes, so it is
  // never counted as a parse failure.
  if (!vq_core::utils::is_valid_utf8(text)) return std::unexpected(StoreError{texts.read, "stream did not contain valid UTF-8"});
  auto data = vq_infra::json::read<Data>(text);
  if (!data) return std::unexpected(StoreError{texts.parse, data.error().message});
  return std::move(*data);
}

// Loops because write may accept fewer bytes than asked. EINTR retries. Any other error returns
// false and leaves errno for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes beside the target and renames over it: readers see the old file or
// the new one, never a torn one. The file is the server's own store, named by
// its settings, so its plain path is safe.
std::expected<void, StoreError> save(const fs::path& path, const Json& value, const FileTexts& texts) {
  const std::string text = vq_infra::json::to_string_pretty(value);
  // The generator is seeded once per thread. Because the temporary is opened with O_EXCL, a name
  // that already exists fails the save rather than reusing a stray file.
  thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(random());
  // server-owned: the configured session store and a temporary name beside it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(StoreError{texts.write, errno_text(errno)});
  // fsync runs before the rename, so the name never points at contents that were not flushed.
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  // errno is captured before close, which could overwrite it.
  const int write_errno = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    // When the write succeeded, errno comes from the failed rename. Otherwise the saved write
    // errno is used. In both cases the temporary is removed.
    const int error = written ? errno : write_errno;
    ::unlink(temp.c_str());
    return std::unexpected(StoreError{texts.write, errno_text(error)});
  }
  return {};
}

// True when the file name has a dot after its first character. For example, "store.json" and "a."
// are true, while "store", ".hidden", "." and ".." are false.
bool has_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name != ".." && name.find('.', 1) != std::string::npos;
}

}  // namespace

std::expected<std::unique_ptr<FileClaudeSessionStore>, StoreError> FileClaudeSessionStore::open(const fs::path& path) {
  // The checkpoints file always sits beside the sessions file. For example, open("data") gives
  // "data/claude_sessions.json" and "data/claude_checkpoints.json", while open("s.json") gives
  // "s.json" and "./claude_checkpoints.json".
  const fs::path sessions = has_extension(path) ? path : path / "claude_sessions.json";
  const fs::path folder = sessions.parent_path();
  const fs::path checkpoints = (folder.empty() ? fs::path(".") : folder) / "claude_checkpoints.json";
  // A bare file name has no folder, so nothing is created.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // server-owned: the configured session store
    if (ec) return std::unexpected(StoreError{"Failed to create directory: " + folder.string(), ec.message()});
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<FileClaudeSessionStore>(new FileClaudeSessionStore(sessions, checkpoints));
}

StoreResult<std::optional<std::string>> FileClaudeSessionStore::get_session(std::string storage_key) {
  auto work = [this, key = std::move(storage_key)]() -> std::expected<std::optional<std::string>, StoreError> {
    std::shared_lock lock(sessions_lock_);
    auto data = load<SessionsData>(sessions_path_, kSessionsTexts);
    if (!data) return std::unexpected(data.error());
    // The last record of a non-empty chain wins. The legacy mapping is read only when the key has
    // no chain or an empty one, and nullopt is returned when neither has the key.
    if (auto chain = data->chains.find(key); chain != data->chains.end() && !chain->second.empty())
      return chain->second.back().claude_session_id;
    if (auto legacy = data->sessions.find(key); legacy != data->sessions.end()) return legacy->second;
    return std::nullopt;
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

StoreResult<std::vector<SessionRecord>> FileClaudeSessionStore::get_session_chain(std::string storage_key) {
  auto work = [this, key = std::move(storage_key)]() -> std::expected<std::vector<SessionRecord>, StoreError> {
    std::shared_lock lock(sessions_lock_);
    auto data = load<SessionsData>(sessions_path_, kSessionsTexts);
    if (!data) return std::unexpected(data.error());
    // A key without a chain returns an empty vector, the same as an empty chain.
    if (auto chain = data->chains.find(key); chain != data->chains.end()) return chain->second;
    return std::vector<SessionRecord>{};
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

namespace {
// Load, change, save under the exclusive lock.
template <class Data, class Change>
std::expected<void, StoreError> change_file(std::shared_mutex& mutex, const fs::path& path, const FileTexts& texts,
                                            Change&& change) {
  // Holding the lock across load and save stops two changes from loading the same content and one
  // save dropping the other's edit.
  std::unique_lock lock(mutex);
  auto data = load<Data>(path, texts);
  // A load failure skips both the change and the save, so a file that cannot be read or parsed is
  // never overwritten.
  if (!data) return std::unexpected(data.error());
  change(*data);
  return save(path, data->to_json(), texts);
}
}  // namespace

// Writes only the legacy mapping, which get_session ignores while the key has a non-empty chain.
StoreResult<void> FileClaudeSessionStore::set_session(std::string storage_key, std::string claude_session_id) {
  auto work = [this, key = std::move(storage_key), id = std::move(claude_session_id)]() {
    return change_file<SessionsData>(sessions_lock_, sessions_path_, kSessionsTexts,
                                     [&](SessionsData& data) { data.sessions[key] = id; });
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

StoreResult<void> FileClaudeSessionStore::remove_session(std::string storage_key) {
  // The key is copied, not moved, because storage_key is still needed as the chat id for removing
  // checkpoints. That step runs only if the sessions save succeeded, and it takes its own lock and
  // save.
  auto work = [this, key = storage_key]() {
    return change_file<SessionsData>(sessions_lock_, sessions_path_, kSessionsTexts, [&](SessionsData& data) {
      data.sessions.erase(key);
      data.chains.erase(key);
    });
  };
  auto removed = co_await vq_infra::blocking(std::move(work));
  if (!removed) co_return removed;
  co_return co_await delete_checkpoints_for_chat(std::move(storage_key));
}

StoreResult<void> FileClaudeSessionStore::append_session_record(std::string storage_key, SessionRecord record) {
  // The time is filled before the file work runs, so every stored record carries one.
  if (!record.created_at) record.created_at = created_at_now();
  auto work = [this, key = std::move(storage_key), record = std::move(record)]() {
    return change_file<SessionsData>(sessions_lock_, sessions_path_, kSessionsTexts,
                                     [&](SessionsData& data) { data.chains[key].push_back(record); });
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

StoreResult<void> FileClaudeSessionStore::truncate_session_chain(std::string storage_key, std::uint64_t from_index) {
  // The chain is resized only when it holds at least from_index records. For example, with 5
  // records, from_index 2 keeps records 0 and 1, while from_index 7, or a key with no chain,
  // leaves things as they are. The file is saved again either way.
  auto work = [this, key = std::move(storage_key), from_index]() {
    return change_file<SessionsData>(sessions_lock_, sessions_path_, kSessionsTexts, [&](SessionsData& data) {
      auto chain = data.chains.find(key);
      if (chain != data.chains.end() && chain->second.size() >= from_index) chain->second.resize(from_index);
    });
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

// Only the chain goes. A legacy mapping entry for the key stays, so get_session can afterwards
// return that older id.
StoreResult<void> FileClaudeSessionStore::clear_session_chain(std::string storage_key) {
  auto work = [this, key = std::move(storage_key)]() {
    return change_file<SessionsData>(sessions_lock_, sessions_path_, kSessionsTexts,
                                     [&](SessionsData& data) { data.chains.erase(key); });
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

StoreResult<void> FileClaudeSessionStore::set_checkpoint(std::string chat_id, std::string client_session_id,
                                                         std::string checkpoint_uuid) {
  // The key comes from checkpoint_key, and delete_checkpoints_for_chat removes by a "<chat id>:"
  // prefix on these keys.
  auto work = [this, key = checkpoint_key(chat_id, client_session_id), uuid = std::move(checkpoint_uuid)]() {
    return change_file<CheckpointsData>(checkpoints_lock_, checkpoints_path_, kCheckpointsTexts,
                                        [&](CheckpointsData& data) { data.checkpoints[key] = uuid; });
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

StoreResult<std::optional<std::string>> FileClaudeSessionStore::get_checkpoint(std::string chat_id,
                                                                              std::string client_session_id) {
  auto work = [this, key = checkpoint_key(chat_id, client_session_id)]()
      -> std::expected<std::optional<std::string>, StoreError> {
    std::shared_lock lock(checkpoints_lock_);
    auto data = load<CheckpointsData>(checkpoints_path_, kCheckpointsTexts);
    if (!data) return std::unexpected(data.error());
    if (auto it = data->checkpoints.find(key); it != data->checkpoints.end()) return it->second;
    return std::nullopt;
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

StoreResult<void> FileClaudeSessionStore::delete_checkpoints_for_chat(std::string chat_id) {
  auto work = [this, chat_id = std::move(chat_id)]() {
    // The colon in the prefix keeps chat "ab" from removing the keys of chat "abc".
    const std::string prefix = chat_id + ":";
    return change_file<CheckpointsData>(checkpoints_lock_, checkpoints_path_, kCheckpointsTexts,
                                        [&](CheckpointsData& data) {
                                          // erase_if returns the count of removed entries. The
                                          // file is saved even when that count is 0.
                                          const auto removed = std::erase_if(data.checkpoints, [&](const auto& entry) {
                                            return entry.first.starts_with(prefix);
                                          });
                                          if (removed > 0) {
                                            VQ_INFO(kTarget, "delete_checkpoints_for_chat: prefix={}, deleted {} entries",
                                                    chat_id, removed);
                                          } else {
                                            VQ_DEBUG(kTarget,
                                                     "delete_checkpoints_for_chat: prefix={}, not found (no "
                                                     "checkpoints for this chat_id)",
                                                     chat_id);
                                          }
                                        });
  };
  co_return co_await vq_infra::blocking(std::move(work));
}

}  // namespace vq_core::claude_session_store
