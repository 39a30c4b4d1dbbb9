#pragma once
// Undoes the file changes of a chat's later Claude Code turns: for every
// session from a target turn on, newest first, a Claude Code process resumes
// that session and rewinds the files to the turn's checkpoint; then the
// chain is cut before the target so the next request continues from there.
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>

#include "core/claude_session_store/service.h"
#include "wrenlow/options.h"

namespace vq_core::claude_session_store {

struct RewindOutcome {
  bool success = false;
  // At least one session's files were rewound (also when a later one failed).
  bool files_restored = false;
  std::optional<std::string> error;
};

// Rewinds one session's files to a checkpoint; the error's message is
// "Failed to connect to Claude SDK" or "Failed to call rewind_files".
using SessionFilesRewinder = std::function<boost::asio::awaitable<std::expected<void, StoreError>>(
    std::string claude_session_id, std::string checkpoint, std::optional<std::filesystem::path> workspace)>;

// The rewinder that runs Claude Code: options from `base` (the defaults in
// the server) with resume, accept-edits, file checkpointing and replayed user
// messages; each process is ended before the next one starts.
SessionFilesRewinder claude_code_rewinder(boost::asio::any_io_executor ex, wrenlow::ClaudeCodeOptions base = {});

class RewindService {
 public:
  RewindService(ClaudeSessionService sessions, SessionFilesRewinder rewinder)
      : sessions_(std::move(sessions)), rewinder_(std::move(rewinder)) {}

  // An outcome for every decision (nothing to rewind, target not in the
  // chain, a session that failed); an error only when the store fails
  // ("Failed to get session chain", "Failed to truncate session chain").
  StoreResult<RewindOutcome> rewind_before_session(std::string chat_id, std::string target_client_session,
                                                   std::optional<std::filesystem::path> workspace) const;

 private:
  ClaudeSessionService sessions_;
  SessionFilesRewinder rewinder_;
};

}  // namespace vq_core::claude_session_store
