/*
 * Rewinds the files of a chat's later turns and provides the default rewinder that runs Claude
 * Code. rewind_before_session reads the chain through ClaudeSessionService and walks from the
 * newest record back to the target. For each record it takes a checkpoint from the record or the
 * checkpoint store and awaits the rewinder, one session at a time. Only when every attempted
 * rewind has succeeded does it cut the chain before the target.
 */
#include "core/claude_session_store/rewind_service.h"

#include <algorithm>

#include "core/utils/utf8.h"
#include "infra/log/log.h"
#include "wrenlow/client.h"

namespace vq_core::claude_session_store {
namespace {
namespace asio = boost::asio;
constexpr const char* kTarget = "vq_core::claude_session_store::rewind_service";

// Counts characters, not bytes. Each step moves one byte on and then up to a character boundary,
// so a multi-byte character is never split. It is used to log only the start of a checkpoint.
std::string first_chars(std::string_view text, int count) {
  std::size_t end = 0;
  for (int i = 0; i < count && end < text.size(); ++i) end = utils::ceil_char_boundary(text, end + 1);
  return std::string(text.substr(0, end));
}

asio::awaitable<std::expected<void, StoreError>> rewind_with_claude_code(
    asio::any_io_executor ex, wrenlow::ClaudeCodeOptions options, std::string claude_session_id,
    std::string checkpoint, std::optional<std::filesystem::path> workspace) {
  // `options` is a copy per call, so these settings never reach the rewinder's base options.
  options.resume = std::move(claude_session_id);
  options.permission_mode = wrenlow::PermissionMode::AcceptEdits;
  options.enable_file_checkpointing = true;
  options.extra_args["replay-user-messages"] = std::nullopt;
  if (workspace) options.cwd = std::move(*workspace);
  wrenlow::ClaudeClient client(std::move(options), ex);
  std::expected<void, StoreError> outcome;
  std::optional<std::string> empty_prompt = std::string();
  auto connected = co_await client.connect(std::move(empty_prompt));
  if (!connected) {
    outcome = std::unexpected(StoreError{"Failed to connect to Claude SDK", connected.error().display()});
  } else {
    auto stream = co_await client.receive_messages();
    // The program is ready for control requests once it has said anything;
    // a stream that ends silently leaves nothing to rewind.
    auto first = co_await stream.next();
    // A stream that ends before its first message skips the rewind, and the outcome stays a
    // success.
    if (first) {
      auto rewound = co_await client.rewind_files(checkpoint);
      if (!rewound) outcome = std::unexpected(StoreError{"Failed to call rewind_files", rewound.error().display()});
    }
  }
  // The process ends here, before the next session's starts.
  auto ended = co_await client.disconnect();
  // Disconnect runs on every path, including connect and rewind failures. Its own failure is only
  // logged and never changes the outcome.
  if (!ended) VQ_DEBUG(kTarget, "Error disconnecting in drop: {}", ended.error().display());
  co_return outcome;
}

}  // namespace

SessionFilesRewinder claude_code_rewinder(asio::any_io_executor ex, wrenlow::ClaudeCodeOptions base) {
  // The executor and base options are captured once, and each call passes a fresh copy of base on.
  return [ex = std::move(ex), base = std::move(base)](std::string claude_session_id, std::string checkpoint,
                                                      std::optional<std::filesystem::path> workspace) {
    return rewind_with_claude_code(ex, base, std::move(claude_session_id), std::move(checkpoint), std::move(workspace));
  };
}

StoreResult<RewindOutcome> RewindService::rewind_before_session(std::string chat_id, std::string target,
                                                                std::optional<std::filesystem::path> workspace) const {
  auto chain = co_await sessions_.get_session_chain(chat_id);
  if (!chain) co_return std::unexpected(StoreError{"Failed to get session chain", chain.error().display()});
  // An empty chain and a missing target are outcomes with success false, not store errors.
  if (chain->empty()) co_return RewindOutcome{false, false, "No session chain found"};
  auto found = std::ranges::find(*chain, target, &SessionRecord::client_session_id);
  if (found == chain->end()) co_return RewindOutcome{false, false, "Target session " + target + " not found in chain"};
  const auto first = static_cast<std::size_t>(found - chain->begin());
  RewindOutcome outcome;
  // Counts down from the last index to `first`, inclusive. For example, with 5 records and the
  // target at index 2, indexes 4, 3 and 2 are visited.
  for (std::size_t i = chain->size(); i-- > first;) {
    const SessionRecord& record = (*chain)[i];
    std::optional<std::string> checkpoint = record.checkpoint_uuid;
    // The record's own checkpoint is preferred. A failed store lookup is treated like an absent
    // checkpoint.
    if (!checkpoint) {
      auto stored = co_await sessions_.get_checkpoint(chat_id, record.client_session_id);
      if (stored) checkpoint = std::move(*stored);
    }
    // A record without a checkpoint or a Claude session id is skipped, and the walk continues with
    // older records.
    if (!checkpoint || record.claude_session_id.empty()) {
      VQ_WARN(kTarget, "[Claude Rewind] No checkpoint for session {}, skipping (no file changes in this turn)",
              record.client_session_id);
      continue;
    }
    auto rewind = rewinder_(record.claude_session_id, *checkpoint, workspace);
    auto rewound = co_await std::move(rewind);
    // The first failure returns at once without truncating. files_restored may already be true
    // from newer sessions.
    if (!rewound) {
      VQ_ERROR(kTarget, "[Claude Rewind] rewind_files failed for session {}: {}", record.client_session_id,
               rewound.error().message);
      outcome.error = "rewind_files failed on session " + record.client_session_id + ": " + rewound.error().message;
      co_return outcome;
    }
    outcome.files_restored = true;
    VQ_INFO(kTarget, "[Claude Rewind] Rewound session {}: checkpoint={}...", record.client_session_id,
            first_chars(*checkpoint, 12));
  }
  // truncate_chain_before searches the chain again for the target, so the cut keeps every record
  // before it.
  auto cut = co_await sessions_.truncate_chain_before(chat_id, target);
  if (!cut) co_return std::unexpected(StoreError{"Failed to truncate session chain", cut.error().display()});
  outcome.success = true;
  co_return outcome;
}

}  // namespace vq_core::claude_session_store
