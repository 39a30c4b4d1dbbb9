/*
 * Builds the text that describes the scheduler and the communication tools. The scheduler's text
 * is a fixed guide with the time zone and UTC offset pasted into its last section. Each
 * communication description first passes every id through plain_identity by way of shown. It then
 * writes the ids it needs into its constraints. All but the contacts text end with
 * invocation_context, which names the original trigger and, through caller_line, the immediate
 * caller.
 */
#include "agents/coding/descriptions.h"

#include "tools/collaboration/access.h"

#include <fmt/format.h>


namespace vq_agent_coding::tools {


// tz and offset are pasted in verbatim, so the sign comes from the caller: tz "Asia/Tokyo" and
// offset "+09:00" give "System timezone: Asia/Tokyo (UTC+09:00)".
std::string schedule_task_description(const std::string& tz, const std::string& offset) {
  // The adjacent literals join into one array at compile time; the first + compiles only because
  // tz is a std::string, and each later + appends to that string.
  return "Manage scheduled tasks: create, activate, deactivate, check, delete, or list tasks.\n"
         "\n"
         "\U0001F4A1 If available, load skill 'velquin-scheduler' before action='create' for best practices on message "
         "writing, input/output design, and user confirmation workflow.\n"
         "\n"
         "## Message Rules\n"
         "`message` is executed by a NEW agent with NO conversation history. It must be:\n"
         "- IMPERATIVE: start with an action verb (Fetch, Read, Run, Check, Send)\n"
         "- SELF-CONTAINED: include all file paths, URLs, formats, scope \u2014 no pronouns or vague references\n"
         "- SCHEDULING-FREE: NEVER include 'remind me', 'every X', 'daily', 'at 9am' \u2014 causes infinite recursion\n"
         "- OUTPUT-AWARE: the agent's last message becomes the user notification; instruct what to report back\n"
         "\n"
         "## Schedule Types\n"
         "- once: ISO datetime with timezone, e.g. '2026-01-16T15:30:00+08:00'\n"
         "- after: relative delay from now, e.g. '10m', '1h', '30m' (min 5m). The tool auto-converts to a 'once' task "
         "with computed absolute time.\n"
         "- interval: duration string, e.g. '30s', '5m', '2h'\n"
         "- daily: HH:MM, e.g. '09:00'\n"
         "- weekly: weekday:HH:MM (0=Monday), e.g. '1:09:00'\n"
         "- monthly: day:HH:MM, e.g. '15:09:00'\n"
         "- file_watch: no schedule_value; requires `paths` param (relative to project root)\n"
         "\n"
         "## Execution Logs\n"
         "Each task execution writes a local log file (except silent HEARTBEAT_OK runs):\n"
         "- Path: `.velquin/.runs/{task_name}/{YYYY-MM-DD}_{HH-MM-SS}.md`\n"
         "- Content: status, execution result (top), execution process with timestamps (bottom)\n"
         "- To check past results, read files under `.velquin/.runs/{task_name}/`; the latest file (sorted by name) "
         "is the most recent run.\n"
         "\n"
         "## Timezone Context\n"
         "System timezone: " +
         tz + " (UTC" + offset +
         "). All local times (e.g. from `ls -al`, `date`, file timestamps) are in this timezone. When constructing "
         "'once' schedule_value, always use this offset. For relative delays, prefer schedule_type='after' which "
         "handles timezone automatically.";
}

namespace {
using vq_tools::collaboration::plain_identity;

// Returns a copy in which each id has gone through plain_identity; an absent optional id stays
// absent, so the agent-or-user choice in caller_line still follows what was set in the raw ids.
CommunicationIds shown(const CommunicationIds& ids) {
  CommunicationIds out;
  out.current_project_id = plain_identity(ids.current_project_id);
  out.current_agent_id = plain_identity(ids.current_agent_id);
  out.trigger_project_id = plain_identity(ids.trigger_project_id);
  out.trigger_user_id = plain_identity(ids.trigger_user_id);
  out.from_project_id = plain_identity(ids.from_project_id);
  if (ids.from_user_id) out.from_user_id = plain_identity(*ids.from_user_id);
  if (ids.from_agent_id) out.from_agent_id = plain_identity(*ids.from_agent_id);
  return out;
}
}  // namespace

// The agent branch wins whenever from_agent_id is set, whatever from_user_id holds: shown ids with
// from_agent_id "a1" and from_project_id "p2" give "agent `a1` from project `p2` (delegated
// task)". It applies shown itself, so it accepts raw ids.
std::string caller_line(const CommunicationIds& raw) {
  const CommunicationIds ids = shown(raw);
  if (ids.from_agent_id)
    return fmt::format("agent `{}` from project `{}` (delegated task)", *ids.from_agent_id, ids.from_project_id);
  // With neither from id set the trigger user stands in, so shown ids with only trigger_user_id
  // "u9" give "user `u9` (direct request)".
  return fmt::format("user `{}` (direct request)", ids.from_user_id.value_or(ids.trigger_user_id));
}

namespace {
// The shared tail of the delegator and both send-message descriptions; caller_line passes the
// already shown ids through shown once more.
std::string invocation_context(const CommunicationIds& raw) {
  const CommunicationIds ids = shown(raw);
  return fmt::format(
      "## Invocation context\n- Original trigger: user `{}` from project `{}`\n- Immediate caller: {}",
      ids.trigger_user_id, ids.trigger_project_id, caller_line(ids));
}
}  // namespace

// Any literal brace added to this format string has to be doubled, or fmt takes it for a
// placeholder.
std::string agent_delegator_description(const CommunicationIds& raw) {
  const CommunicationIds ids = shown(raw);
  return fmt::format(
             "Delegate a task to another project's Team Agent and optionally wait for its reply.\n"
             "\n"
             "## How to extract IDs from `@` mentions\n"
             "User messages may contain two kinds of `@` references:\n"
             "- **Project**: `@[project:<id>|<name>]` -> use `<id>` as the `to_project_id` parameter.\n"
             "- **Agent/User**: `@[<id>|<name>]` -> `<id>` is an identity (e.g. an agent_id).\n"
             "\n"
             "## Constraints\n"
             "- Your current project_id is `{}` and your agent_id is `{}`. Never delegate to yourself -- only target a "
             "different project.\n"
             "- Keep the `content` self-contained: the target agent has no access to your conversation history.\n"
             "\n",
             ids.current_project_id, ids.current_agent_id) +
         invocation_context(ids);
}

// Only current_project_id goes into the constraints; the other ids reach this text only through
// invocation_context.
std::string send_message_to_project_description(const CommunicationIds& raw) {
  const CommunicationIds ids = shown(raw);
  return fmt::format(
             "Send a message to a project's Discussion thread. Fire-and-forget -- the target agent will NOT respond.\n"
             "\n"
             "## How to extract project ID from `@` mentions\n"
             "- **Project**: `@[project:<id>|<name>]` -> use `<id>` as the `to_project_id` parameter.\n"
             "\n"
             "## Constraints\n"
             "- Your current project_id is `{}`. You can send to your own project or to a different one.\n"
             "- The message is posted to the Discussion thread, visible to all project members.\n"
             "\n",
             ids.current_project_id) +
         invocation_context(ids);
}

// With no placeholder this text is built as a std::string, not with fmt::format, so braces in it
// stay literal. The ids appear only in the appended invocation context.
std::string send_message_to_user_description(const CommunicationIds& raw) {
  const CommunicationIds ids = shown(raw);
  return std::string(
             "Send a direct message to a specific user. Fire-and-forget -- the target agent will NOT respond.\n"
             "\n"
             "The backend finds or creates a private chat room with the target user and delivers the message via "
             "Agent.\n"
             "\n"
             "## How to extract user ID from `@` mentions\n"
             "- **Agent/User**: `@[<id>|<name>]` -> use `<id>` as the `to_user_id` parameter.\n"
             "\n") +
         invocation_context(ids);
}

// Uses only current_project_id and appends no invocation context, so neither trigger nor caller
// appears in this description.
std::string get_contacts_description(const CommunicationIds& raw) {
  const CommunicationIds ids = shown(raw);
  return fmt::format(
      "Query contacts -- organization members, project members, or linked agent projects.\n"
      "You can query any project by providing its project_id. Queries may be rejected due to permission "
      "restrictions.\n"
      "Your own project_id is `{}`.\n"
      "If TEAMS.md contains team role/responsibility info, use it alongside query results for richer context. When "
      "TEAMS.md conflicts with live query results (e.g. different roles or members), treat TEAMS.md as higher "
      "priority but inform the user about the discrepancy. If genuinely confused, stop and ask the user to clarify.",
      ids.current_project_id);
}

}  // namespace vq_agent_coding::tools
