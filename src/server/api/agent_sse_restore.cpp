/*
 * Performs the restore step of a request that asks to restart before an earlier session or time:
 * it puts files back, cuts the conversation history and, for direct_tool_execution, answers the
 * request itself. restore_before_request confines the workspace, then uses claude_rollback for the
 * ClaudeAgent engine or builtin_restore otherwise. builtin_restore calls run_restore by session
 * and may fall back to a timestamp. cut_history runs after either one and keeps the history when
 * the built-in restore failed. A response in an expected's error side is returned at once and ends
 * the request; an empty result lets the caller go on to build a fresh agent.
 */
#include "infra/checkpoint/manager.h"
#include "infra/log/log.h"
#include "core/config/domains/conversation.h"
#include "core/conversation/service.h"
#include "server/api/agent_sse_routes.h"

namespace vq_server::api::agent_sse {

using Json = vq_infra::json::Json;

namespace {

constexpr const char* kTarget = "vq_server::api::agent_sse";
using vq_infra::checkpoint::CheckpointRestoreResult;

std::string opt(const std::optional<std::string>& v) { return v ? *v : "None"; }
// A double is printed by std::to_string with six decimals, e.g. 120.5 becomes "120.500000".
std::string opt(const std::optional<double>& v) { return v ? std::to_string(*v) : "None"; }

// Follows context_info.agent_config.workspace and gives nothing when a level is missing or not an
// object, or when the last value is not a string. An empty string passes here and is then refused
// by confined_workspace.
std::optional<std::string> workspace_text(const Json& data) {
  const Json* v = &data;
  for (const char* key : {"context_info", "agent_config", "workspace"}) {
    if (!v->is_object() || !v->contains(key)) return std::nullopt;
    v = &(*v)[key];
  }
  return v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

// The file restore as the restore-only answer reports it: the built-in
// restore's result, or the Claude Code rewind's outcome (which names no
// files, only whether any were rewound), or neither when none ran.
Json restore_result_json(bool skipped, const std::optional<CheckpointRestoreResult>& r,
                         const std::optional<ClaudeRollbackOutcome>& rewound) {
  Json j = Json::object();
  j["skipped"] = skipped;
  // Success comes from the built-in result when there is one, otherwise from the rewind, and is
  // false when neither ran. For example, a skipped restore reports skipped true, success false,
  // empty lists and a null error.
  j["success"] = r ? r->success : rewound ? rewound->success : false;
  j["operations_reverted"] = r ? r->operations_reverted : 0;
  j["restored_files"] = r ? Json(r->restored_files) : Json::array();
  j["deleted_files"] = r ? Json(r->deleted_files) : Json::array();
  j["error"] = r && r->error ? Json(*r->error) : Json(nullptr);
  // A rewind names no files, so it alone says whether any went back: a
  // rewind of turns that changed nothing succeeds too. The built-in
  // restore's lists already say so, and its answer keeps its six keys.
  if (rewound) j["files_restored"] = rewound->files_restored;
  return j;
}

// An error is kept as a failed result, so it is never taken for a restore
// that happened.
asio::awaitable<CheckpointRestoreResult> run_restore(std::shared_ptr<vq_infra::checkpoint::CheckpointManager> m,
                                                     std::optional<std::string> session, double time,
                                                     std::string error_prefix) {
  // A given session selects restore_by_session and the time argument is then ignored; without one,
  // the timestamp is used.
  std::expected<CheckpointRestoreResult, vq_infra::checkpoint::CheckpointError> r;
  if (session)
    r = co_await m->restore_by_session(*session);
  else
    r = co_await m->restore_by_timestamp(time);
  if (r) co_return *r;
  VQ_ERROR(kTarget, "{}{}", error_prefix, r.error().message);
  // For example, a session failure with message "x" becomes a result with success false and error
  // "Failed to restore by session: x".
  CheckpointRestoreResult failed;
  failed.success = false;
  failed.error = error_prefix + r.error().message;
  co_return failed;
}

// The built-in file restore: none (nothing restored), a result, or the answer.
asio::awaitable<std::expected<std::optional<CheckpointRestoreResult>, http::Response>> builtin_restore(
    const types::SSERequest& r, const std::filesystem::path& workspace) {
  auto manager =
      co_await vq_infra::checkpoint::CheckpointManager::create(r.human_user_id, workspace, ".coding-agent/checkpoints");
  if (!manager) {
    VQ_ERROR(kTarget, "[Checkpoint] Failed to create checkpoint manager: chat_id={}, session={}, error={}", r.chat_id,
             r.session_id, manager.error().message);
    co_return std::unexpected(
        http::Response::text(500, "Failed to create checkpoint manager: " + manager.error().message));
  }
  auto m = *manager;
  auto initialized = co_await m->initialize();
  if (!initialized) {
    VQ_ERROR(kTarget, "[Checkpoint] Failed to initialize checkpoint manager: chat_id={}, session={}, error={}",
             r.chat_id, r.session_id, initialized.error().message);
    co_return std::unexpected(
        http::Response::text(500, "Failed to initialize checkpoint manager: " + initialized.error().message));
  }
  std::optional<CheckpointRestoreResult> result;
  // Starts true only when no session was named. A session restore that finds nothing can switch it
  // on below.
  bool by_time = !r.restart_before_session.has_value();
  if (r.restart_before_session) {
    VQ_INFO(kTarget,
            "[Checkpoint] Attempting restore by session_id: chat_id={}, current_session={}, "
            "restore_target_session={}, human_user_id={}",
            r.chat_id, r.session_id, *r.restart_before_session, r.human_user_id);
    auto by_session = co_await run_restore(m, r.restart_before_session, 0, "Failed to restore by session: ");
    // A session restore counts as done when it reverted at least one operation or named a
    // checkpoint.
    if (by_session.operations_reverted > 0 || !by_session.checkpoint_id.empty()) {
      VQ_INFO(kTarget,
              "[Checkpoint] Session-based restore succeeded: chat_id={}, restore_target_session={}, "
              "operations_reverted={}, checkpoint_id={}",
              r.chat_id, *r.restart_before_session, by_session.operations_reverted, by_session.checkpoint_id);
      result = std::move(by_session);
    } else if (by_session.error) {
      result = std::move(by_session);  // a failed restore stays a failure
    } else {
      VQ_WARN(kTarget,
              "[Checkpoint] Session {} has no file operations (chat_id={}, human_user_id={}). This may happen if "
              "session had no file changes or due to network sync issues.",
              *r.restart_before_session, r.chat_id, r.human_user_id);
      // Example: session "s1" has no operations and timestamp 120.5 was sent, so by_time becomes
      // true and the timestamp restore below replaces the empty session result.
      if (r.restart_before_timestamp) {
        VQ_INFO(kTarget,
                "[Checkpoint] Falling back to timestamp-based restore: chat_id={}, current_session={}, "
                "restore_target_timestamp={}, human_user_id={}",
                r.chat_id, r.session_id, *r.restart_before_timestamp, r.human_user_id);
        by_time = true;
      } else {
        // result stays empty here, so the request reads as nothing restored rather than as failed.
        VQ_WARN(kTarget,
                "[Checkpoint] Session {} has no operations and no timestamp provided for fallback (chat_id={}, "
                "human_user_id={}). Checkpoint restore skipped (may be OK if session had no file changes).",
                *r.restart_before_session, r.chat_id, r.human_user_id);
      }
    }
  } else {
    VQ_INFO(kTarget,
            "[Checkpoint] Restoring by timestamp: chat_id={}, current_session={}, restore_target_timestamp={}, "
            "human_user_id={}",
            r.chat_id, r.session_id, opt(r.restart_before_timestamp), r.human_user_id);
  }
  // With a session restore that succeeded or failed, by_time stays false and this is skipped.
  if (by_time && r.restart_before_timestamp)
    result = co_await run_restore(m, std::nullopt, *r.restart_before_timestamp, "Failed to restore by timestamp: ");
  if (result && result->success)
    VQ_INFO(kTarget,
            "[Checkpoint] Restore succeeded: chat_id={}, current_session={}, restore_target_session={}, "
            "restore_target_timestamp={}, human_user_id={}, operations_reverted={}, files_restored={}, "
            "files_deleted={}, checkpoint_id={}",
            r.chat_id, r.session_id, opt(r.restart_before_session), opt(r.restart_before_timestamp), r.human_user_id,
            result->operations_reverted, result->restored_files.size(), result->deleted_files.size(),
            result->checkpoint_id);
  else if (result)
    VQ_ERROR(kTarget,
             "[Checkpoint] Restore failed: chat_id={}, current_session={}, restore_target_session={}, "
             "restore_target_timestamp={}, human_user_id={}, error={}",
             r.chat_id, r.session_id, opt(r.restart_before_session), opt(r.restart_before_timestamp),
             r.human_user_id, opt(result->error));
  co_return result;
}

// The Claude Code rewind: its successful outcome, none when there was no
// target to rewind to, or the answer that ends the request.
asio::awaitable<std::expected<std::optional<ClaudeRollbackOutcome>, http::Response>> claude_rollback(
    const types::SSERequest& r, const std::filesystem::path& workspace) {
  // A rewind only works by session: a request with only a timestamp leaves the files as they are,
  // while the history is still cut afterwards.
  if (!r.restart_before_session) {
    VQ_WARN(kTarget, "[Claude Rewind] No target session provided for rollback: chat_id={}", r.chat_id);
    co_return std::nullopt;
  }
  VQ_INFO(kTarget,
          "[Claude Rewind] Attempting rollback by session_id: chat_id={}, current_session={}, "
          "restore_target_session={}, human_user_id={}",
          r.chat_id, r.session_id, *r.restart_before_session, r.human_user_id);
  ClaudeRollbackOutcome outcome;
  // An engine without a rollback function is treated as an error and gives a 500 answer.
  if (const auto& engine = claude_engine(); engine.rollback) {
    // Named first: g++ 12 destroys a braced temporary inside co_await twice.
    ClaudeRollbackRequest request{r.chat_id,    r.org_id, r.human_user_id, r.app_id, r.session_id,
                                  *r.restart_before_session, workspace};
    auto rollback = engine.rollback(std::move(request));
    outcome = co_await std::move(rollback);
  } else {
    outcome.error = "the ClaudeAgent engine is not available on this server";
  }
  // The two failure forms, an error text and success false with an optional failure text, both end
  // the request with a 500.
  if (outcome.error) {
    VQ_ERROR(kTarget, "[Claude Rewind] Rollback failed with exception: chat_id={}, session={}, error={}", r.chat_id,
             r.session_id, *outcome.error);
    co_return std::unexpected(http::Response::text(500, "Rollback failed: " + *outcome.error));
  }
  if (!outcome.success) {
    VQ_ERROR(kTarget, "[Claude Rewind] Rollback failed: chat_id={}, session={}, error={}", r.chat_id, r.session_id,
             opt(outcome.failure));
    co_return std::unexpected(http::Response::text(500, outcome.failure.value_or("Rollback failed")));
  }
  VQ_INFO(kTarget, "[Claude Rewind] Rollback succeeded: chat_id={}, restore_target_session={}, files_restored={}",
          r.chat_id, *r.restart_before_session, outcome.files_restored);
  co_return outcome;
}

// files_failed is true only when a built-in restore failed; a failed rewind has already ended the
// request before this runs.
asio::awaitable<void> cut_history(const types::SSERequest& r, bool files_failed) {
  VQ_INFO(kTarget, "[Conversation] Discarding conversation history for chat_id={}", r.chat_id);
  if (files_failed) {
    // The history must keep matching the files: with the files where they
    // were, the turns that made them stay too.
    VQ_WARN(kTarget, "[Conversation] Keeping the history of chat_id={}: the file restore failed", r.chat_id);
    co_return;
  }
  auto settings = vq_core::conversation::ConversationStoreSettings::from_config(
      vq_core::config::domains::conversation::repository_config());
  auto service = co_await vq_core::conversation::ConversationService::create(std::nullopt, std::move(settings));
  if (!service) {
    VQ_WARN(kTarget, "[Conversation] Failed to create conversation service: {}", service.error().message);
    co_return;
  }
  // A named session with the file restore skipped clears the whole chat history, since a start
  // time of 0.0 discards from the beginning.
  if (r.restart_before_session && r.skip_checkpoint_restore) {
    VQ_INFO(kTarget, "[Conversation] skip_checkpoint_restore=True, clearing ALL history: chat_id={}, human_user_id={}",
            r.chat_id, r.human_user_id);
    auto cleared = co_await (*service)->discard_from_timestamp(r.chat_id, 0.0);
    if (cleared)
      VQ_INFO(kTarget, "[Conversation] Cleared ALL history: chat_id={}, discarded={}, method={}", r.chat_id,
              cleared->discarded, cleared->method);
    else
      VQ_WARN(kTarget, "[Conversation] Failed to clear all history: chat_id={}, error={}", r.chat_id,
              cleared.error().message);
    co_return;
  }
  // Without a target session the current session id is used, and the timestamp, if any, is passed
  // along with it.
  const std::string target = r.restart_before_session.value_or(r.session_id);
  auto discarded = co_await (*service)->discard_sessions_from(r.chat_id, target, r.restart_before_timestamp);
  if (discarded)
    VQ_INFO(kTarget, "[Conversation] Discarded sessions: chat_id={}, session={}, discarded={}, target_found={}, "
                     "fallback={}, method={}",
            r.chat_id, target, discarded->discarded, discarded->target_found, opt(discarded->fallback),
            discarded->method);
  else
    VQ_WARN(kTarget, "[Conversation] Failed to discard sessions: chat_id={}, session={}, error={}", r.chat_id, target,
            discarded.error().message);
}

}  // namespace

// Runs only for requests that name a session or a timestamp to restart before. It returns a
// response when the request ends here, either as an error or as the direct_tool_execution answer,
// and nothing when the caller should go on to start an agent.
asio::awaitable<std::optional<http::Response>> restore_before_request(const AgentRouteState& state,
                                                                      const types::SSERequest& r,
                                                                      const std::string& agent_id) {
  VQ_INFO(kTarget, "Processing checkpoint restore: session_id={}, timestamp={}", opt(r.restart_before_session),
          opt(r.restart_before_timestamp));
  std::optional<CheckpointRestoreResult> result;
  std::optional<ClaudeRollbackOutcome> rewound;
  // With the file restore skipped, no workspace is needed, so a request without one still gets its
  // history cut.
  if (r.skip_checkpoint_restore) {
    VQ_INFO(kTarget,
            "\u23ed [Checkpoint] Skipping file restore (skip_checkpoint_restore=True): chat_id={}, session={}, "
            "timestamp={}",
            r.chat_id, opt(r.restart_before_session), opt(r.restart_before_timestamp));
  } else {
    auto text = workspace_text(r.data);
    if (!text) {
      VQ_ERROR(kTarget, "Workspace is required for checkpoint restore operation");
      co_return http::Response::text(400, "Workspace is required for checkpoint restore operation");
    }
    auto workspace = confined_workspace(state, *text);
    if (!workspace) co_return http::Response::text(400, workspace.error());
    if (r.agent_engine == "ClaudeAgent") {
      auto rollback = co_await claude_rollback(r, *workspace);
      if (!rollback) co_return std::move(rollback.error());
      rewound = std::move(*rollback);
    } else {
      auto restored = co_await builtin_restore(r, *workspace);
      if (!restored) co_return std::move(restored.error());
      result = std::move(*restored);
    }
  }
  // The history is cut even when no file restore ran, either because it was skipped or because
  // there was nothing to restore.
  co_await cut_history(r, result && !result->success);
  VQ_INFO(kTarget,
          "Checkpoint restore completed, will create fresh agent with restored state: chat_id={}, current_session={}, "
          "human_user_id={}",
          r.chat_id, r.session_id, r.human_user_id);
  // Every other message type continues into a normal agent start after the restore.
  if (r.message_type != "direct_tool_execution") co_return std::nullopt;
  VQ_INFO(kTarget, "Direct tool execution mode, returning restore results immediately: chat_id={}, session_id={}",
          r.chat_id, r.session_id);
  Json answer = Json::object();
  answer["connection_id"] = "agent_sse_" + r.session_id;
  answer["agent_id"] = agent_id;
  // Only a failed built-in restore counts as failed here. An empty result or a rewind reports
  // restore_completed true, since rewind failures already returned a 500.
  const bool failed = result && !result->success;
  answer["restore_completed"] = !failed;
  answer["restore_result"] = restore_result_json(r.skip_checkpoint_restore, result, rewound);
  answer["agent_cleared"] = true;
  if (failed)
    answer["message"] = "Checkpoint restore failed: " + result->error.value_or("unknown error") +
                        ". Conversation history kept.";
  else
    answer["message"] = r.skip_checkpoint_restore
                            ? "Conversation history cleared. File restore skipped."
                            : "Checkpoint restore completed successfully. Agent ready for new session.";
  co_return http::Response::json(200, vq_infra::json::to_string(answer));
}

}  // namespace vq_server::api::agent_sse
