/*
 * Keeps a chat's conversation items in memory, persists them through the conversation service and
 * builds the model's prompt window from them. Items enter through append, add_item or
 * load_history, each with a rising sequence number. Until the conversation record exists, add_item
 * also queues items as pending, and mark_conversation_created creates the record and then flushes
 * that queue. build_window cuts the history to a token budget along round boundaries and renders
 * it, with sanitize_tool_pairing removing tool calls and results that lost their partner.
 * replace_with_summary swaps older items for one compaction message, whose stored marker makes
 * load_history drop everything before it; one reader-writer lock guards the items, counters, flags
 * and pending queue.
 */
#include "core/conversation/memory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <set>

#include "core/conversation/token_counter.h"
#include "infra/json/json.h"
#include "infra/log/log.h"
#include "infra/time/utc_format.h"

namespace vq_core::conversation {
namespace {

constexpr const char* kTarget = "vq_core::conversation::models";
// Items above this count are listed one by one in the truncation log.
constexpr std::uint32_t kLargeItemTokens = 1000;

template <typename T>
std::optional<T> field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->template get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (it->is_number()) return it->template get<double>();
  }
  return std::nullopt;
}

// The readable tool calls of a stored item. They are read from the stored
// text, not from its parsed Json, which has already merged repeated keys
// (a call with a key given twice is unreadable and left out).
struct StoredToolCalls {
  static constexpr std::string_view json_name = "StoredItem";
  std::vector<ToolCall> calls;
  static StoredToolCalls read_json(vq_infra::json::RecordReader& r) {
    StoredToolCalls stored;
    stored.calls = r.custom<std::vector<ToolCall>>(
        "tool_calls",
        [](const vq_infra::json::ValueRef& list) {
          std::vector<ToolCall> calls;
          // A tool_calls value that is not an array gives no calls, and an element that does not
          // read as a ToolCall is skipped rather than failing the item.
          if (!list.is_array()) return calls;
          for (std::size_t i = 0; i < list.size(); ++i) {
            if (auto call = vq_infra::json::attempt<ToolCall>(list.item(i))) calls.push_back(std::move(*call));
          }
          return calls;
        },
        std::vector<ToolCall>{});
    return stored;
  }
};

std::vector<ToolCall> read_tool_calls(std::string_view text) {
  auto stored = vq_infra::json::read<StoredToolCalls>(text);
  // Text that does not read as a record gives no calls.
  return stored ? std::move(stored->calls) : std::vector<ToolCall>{};
}

std::unique_ptr<ConversationItem> rebuild_user_message(const Json& stored) {
  auto content = field<std::string>(stored, "content");
  // Content is required; without it the row is not rebuilt.
  if (!content) return nullptr;
  Timestamp timestamp = now_utc();
  // A missing or unparsable timestamp falls back to the current time.
  if (auto text = field<std::string>(stored, "timestamp"))
    if (auto parsed = parse_rfc3339(*text)) timestamp = *parsed;
  // A stored message without the flag starts a new round.
  return std::make_unique<UserMessage>(std::move(*content), timestamp,
                                       field<bool>(stored, "starts_new_round").value_or(true));
}

std::unique_ptr<ConversationItem> rebuild_decision(const Json& stored, std::string_view text) {
  auto decision = std::make_unique<PlanningDecision>();
  if (auto v = field<std::string>(stored, "status")) decision->status = std::move(*v);
  if (auto v = field<std::string>(stored, "reasoning")) decision->reasoning = std::move(*v);
  if (auto v = field<double>(stored, "confidence")) decision->confidence = *v;
  if (auto v = field<std::string>(stored, "display_to_user")) decision->display_to_user = std::move(*v);
  if (auto v = field<std::string>(stored, "raw_response")) decision->raw_response = std::move(*v);
  // Each field keeps its default when missing or of another kind; tool calls come from the raw
  // text, not from the parsed object.
  decision->use_native_tool_calls = field<bool>(stored, "use_native_tool_calls").value_or(false);
  decision->tool_calls = read_tool_calls(text);
  return decision;
}

std::unique_ptr<ConversationItem> rebuild_tool_results(const Json& stored, std::string_view text) {
  auto item = std::make_unique<ToolExeResults>();
  // Results that do not read are skipped.
  if (auto it = stored.find("results"); it != stored.end() && it->is_array())
    for (const auto& element : *it)
      if (auto result = tool_result_from_json(element)) item->results.push_back(std::move(*result));
  item->tool_calls = read_tool_calls(text);
  item->use_native_tool_calls = field<bool>(stored, "use_native_tool_calls").value_or(false);
  return item;
}

// Byte size of a rendering's content, as the truncation log lines report it.
std::size_t content_size(const Json& rendering) {
  if (rendering.is_array()) {
    std::size_t total = 0;
    for (const auto& message : rendering) total += content_size(message);
    return total;
  }
  if (!rendering.is_object()) return 0;
  auto content = rendering.find("content");
  if (content == rendering.end()) return 0;
  // Non-string content, such as a list of parts, is measured by its JSON text.
  return content->is_string() ? content->get_ref<const std::string&>().size() : vq_infra::json::to_string(*content).size();
}

std::size_t size_from(const std::vector<MemoryEntry>& items, std::size_t first) {
  std::size_t total = 0;
  // Sums the rendered content of the items from index first to the end, for the truncation note.
  for (std::size_t i = first; i < items.size(); ++i) total += content_size(items[i].item->rendered());
  return total;
}

std::uint64_t recorded_sum(const std::vector<MemoryEntry>& window) {
  std::uint64_t total = 0;
  // Sums the counts recorded in the entries, which are zero for items stored without one.
  for (const auto& entry : window) total += entry.token_count;
  return total;
}

bool opens_round(const ConversationItem& item) {
  const auto* user = item.as<UserMessage>();
  // Only a user message flagged as starting a new round opens one; a user message without the flag
  // belongs to the current round.
  return user && user->starts_new_round;
}

}  // namespace

std::unique_ptr<ConversationItem> rebuild_item(const Json& stored, std::string_view text) {
  // The stored type names the item kind; an unknown or missing type gives null, and the caller
  // then skips the row.
  auto type = field<std::string>(stored, "type");
  if (!type) return nullptr;
  if (*type == "UserMessage") return rebuild_user_message(stored);
  if (*type == "PlanningDecision") return rebuild_decision(stored, text);
  if (*type == "ToolExeResults") return rebuild_tool_results(stored, text);
  VQ_WARN(kTarget, "Unknown conversation item type: {}", *type);
  return nullptr;
}

std::vector<Json> sanitize_tool_pairing(std::vector<Json> messages, bool* repaired) {
  // The flag is cleared first so it stays false whenever nothing is removed.
  if (repaired != nullptr) *repaired = false;
  auto role_is = [](const Json& message, std::string_view role) {
    auto it = message.find("role");
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == role;
  };
  // First pass: collect the ids of calls made by assistant messages and the ids answered by tool
  // messages; ids that are not strings are ignored.
  std::set<std::string> call_ids, result_ids;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    if (role_is(message, "assistant")) {
      if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array())
        for (const auto& call : *calls)
          if (auto id = call.is_object() ? call.find("id") : call.end(); call.is_object() && id != call.end() && id->is_string())
            call_ids.insert(id->get<std::string>());
    } else if (role_is(message, "tool")) {
      if (auto id = message.find("tool_call_id"); id != message.end() && id->is_string())
        result_ids.insert(id->get<std::string>());
    }
  }
  std::set<std::string> orphan_calls, orphan_results;
  // An id seen on one side only is an orphan. For example, if an assistant asks for a and b and
  // the tool messages answer a and c, then b is an orphan call and c an orphan result.
  for (const auto& id : call_ids)
    if (!result_ids.contains(id)) orphan_calls.insert(id);
  for (const auto& id : result_ids)
    if (!call_ids.contains(id)) orphan_results.insert(id);
  // With nothing unmatched, the input is returned unchanged.
  if (orphan_calls.empty() && orphan_results.empty()) return messages;
  if (repaired != nullptr) *repaired = true;

  std::vector<std::string> quoted;
  for (const auto& id : orphan_calls) quoted.push_back(fmt::format("\"{}\"", id));
  VQ_WARN(kTarget, "Sanitizing tool pairing: {} orphan tool_calls (ids={{{}}}), {} orphan tool_results",
          orphan_calls.size(), fmt::join(quoted, ", "), orphan_results.size());

  std::vector<Json> kept;
  kept.reserve(messages.size());
  for (auto& message : messages) {
    if (message.is_object() && role_is(message, "tool")) {
      auto id = message.find("tool_call_id");
      // A tool message answering an orphan id is dropped whole.
      if (id != message.end() && id->is_string() && orphan_results.contains(id->get<std::string>())) continue;
    }
    if (message.is_object() && role_is(message, "assistant") && !orphan_calls.empty()) {
      auto calls = message.find("tool_calls");
      if (calls != message.end() && calls->is_array()) {
        Json remaining = Json::array();
        for (auto& call : *calls) {
          auto id = call.is_object() ? call.find("id") : call.end();
          bool orphan = call.is_object() && id != call.end() && id->is_string() &&
                        orphan_calls.contains(id->get<std::string>());
          // Calls that are not objects or have no string id are kept.
          if (!orphan) remaining.push_back(std::move(call));
        }
        // With every call removed, the tool_calls key goes; the message then survives only if its
        // content is present, not null and not an empty string.
        if (remaining.empty()) {
          message.erase("tool_calls");
          auto content = message.find("content");
          bool has_content = content != message.end() && !content->is_null() &&
                             !(content->is_string() && content->get_ref<const std::string&>().empty());
          if (!has_content) {
            VQ_WARN(kTarget, "Dropping assistant message with no content after removing all orphan tool_calls");
            continue;
          }
        } else {
          *calls = std::move(remaining);
        }
      }
    }
    kept.push_back(std::move(message));
  }
  return kept;
}

// Only stores its arguments; the history is read later by load_history.
ConversationMemory::ConversationMemory(std::string chat_id, std::size_t max_items,
                                       std::shared_ptr<ConversationService> service,
                                       std::optional<std::string> start_from_session)
    : chat_id_(std::move(chat_id)),
      max_items_(max_items),
      service_(std::move(service)),
      start_from_session_(std::move(start_from_session)) {}

void ConversationMemory::append(std::unique_ptr<ConversationItem> item, std::uint32_t token_count) {
  std::unique_lock lock(items_mutex_);
  // Each entry takes the next sequence number; item_counter_ counts items and change_counter_ lets
  // readers see that the list changed.
  items_.push_back({std::move(item), token_count, ++next_seq_});
  ++item_counter_;
  ++change_counter_;
}

std::size_t ConversationMemory::size() const {
  std::shared_lock lock(items_mutex_);
  return items_.size();
}

bool ConversationMemory::conversation_created() const {
  std::shared_lock lock(items_mutex_);
  return conversation_created_;
}

std::int64_t ConversationMemory::item_counter() const {
  std::shared_lock lock(items_mutex_);
  return item_counter_;
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationMemory::load_history() {
  using Done = std::expected<void, ConversationError>;
  // Without a service there is nothing to read, and that counts as success.
  if (!service_) {
    VQ_DEBUG(kTarget, "No conversation service, skipping history load");
    co_return Done{};
  }
  VQ_INFO(kTarget, "Loading history: chat_id={}, max_items={}, start_from_session={}", chat_id_, max_items_,
          start_from_session_.value_or("None"));
  // Reads up to 50 rows per kept item, so a max_items of 20 reads at most 1000 rows.
  const auto limit = static_cast<std::int64_t>(max_items_ * 50);
  std::expected<MessageList, ConversationError> rows;
  // With a start session, that session and the later ones are discarded first, and then only rows
  // before it are read; a discard failure ends the load before any read.
  if (start_from_session_) {
    VQ_INFO(kTarget, "start_from_session set: discarding from session {} and loading messages before it",
            *start_from_session_);
    auto discarded = co_await service_->discard_sessions_from(chat_id_, *start_from_session_, std::nullopt);
    if (!discarded) co_return std::unexpected(discarded.error());
    rows = co_await service_->get_messages_before_session(chat_id_, *start_from_session_, limit);
  } else {
    rows = co_await service_->get_messages(chat_id_, limit);
  }
  if (!rows) co_return std::unexpected(rows.error());

  std::vector<std::unique_ptr<ConversationItem>> loaded;
  bool compaction_seen = false;
  std::int64_t max_seq = 0;
  VQ_INFO(kTarget, "[History Load] Fetched {} messages", rows->size());
  // The lock is taken only after the last await and is held to the end.
  std::unique_lock lock(items_mutex_);
  for (const auto& entry : *rows) {
    const ConversationMessage& row = *entry.message;
    if (row.sequence_number && *row.sequence_number > max_seq) max_seq = *row.sequence_number;
    // Rows with no raw content or unparsable content are skipped, though their sequence number
    // still counts toward max_seq.
    if (!row.raw_content) continue;
    auto parsed = vq_infra::json::parse(*row.raw_content);
    if (!parsed) continue;
    const Json& stored = *parsed;
    if (stored.is_object()) {
      if (auto marker = stored.find("is_compaction"); marker != stored.end() && marker->is_boolean() && marker->get<bool>()) {
        std::size_t before = compaction_seen ? loaded.size() : items_.size() + loaded.size();
        VQ_INFO(kTarget, "[chat_id={}] load_history: encountered compaction marker, clearing {} items before compaction point",
                chat_id_, before);
        compaction_seen = true;
        // A compaction marker discards what was loaded so far; the marker row is itself a stored
        // UserMessage and is rebuilt next, so the history starts with the summary.
        loaded.clear();
      }
    }
    if (auto item = stored.is_object() ? rebuild_item(stored, *row.raw_content) : nullptr) loaded.push_back(std::move(item));
  }
  // Items already in memory are cleared only when a marker was seen; otherwise the loaded items
  // are appended after them.
  if (compaction_seen) items_.clear();
  // Loaded items carry a token count of zero and take fresh sequence numbers.
  for (auto& item : loaded) items_.push_back({std::move(item), 0, ++next_seq_});
  // With nothing loaded, the created flag and the item counter are left as they were.
  if (loaded.empty()) {
    VQ_INFO(kTarget, "History loaded: chat_id={}, loaded={} messages", chat_id_, 0);
    co_return Done{};
  }
  // With history loaded, the conversation counts as created, so add_item persists new items
  // directly instead of queuing them.
  conversation_created_ = true;
  // The counter is set to the loaded count, not added to it.
  item_counter_ = static_cast<std::int64_t>(loaded.size());
  VQ_INFO(kTarget, "History loaded: chat_id={}, loaded={} messages (max_seq in DB={})", chat_id_, loaded.size(),
          max_seq);
  co_return Done{};
}

boost::asio::awaitable<std::vector<Json>> ConversationMemory::get_messages(std::int32_t max_input_tokens) const {
  // Keeps only the rendered messages; the window's token total is dropped.
  MessageWindow window = co_await get_message_window(max_input_tokens);
  co_return std::move(window.messages);
}

boost::asio::awaitable<MessageWindow> ConversationMemory::get_message_window(std::int32_t max_input_tokens) const {
  std::vector<MemoryEntry> snapshot;
  {
    std::shared_lock lock(items_mutex_);
    // The copy shares the items, so the window is built without holding the lock.
    snapshot.assign(items_.begin(), items_.end());
  }
  co_return build_window(std::move(snapshot), max_input_tokens);
}

std::vector<MemoryEntry> ConversationMemory::entries() const {
  std::shared_lock lock(items_mutex_);
  return {items_.begin(), items_.end()};
}

// Works in two steps: choose where to cut so the window fits the budget, then render the kept
// items and repair tool pairing.
MessageWindow ConversationMemory::build_window(std::vector<MemoryEntry> items, std::int32_t max_input_tokens) const {
  const std::size_t n = items.size();
  VQ_INFO(kTarget, "[Get Messages] total_items={}, max_rounds={}, max_input_tokens={}", n, max_items_,
          max_input_tokens);
  std::vector<MemoryEntry> window;
  auto from = [&](std::size_t first) { window.assign(items.begin() + static_cast<std::ptrdiff_t>(first), items.end()); };
  auto log_truncated = [&] {
    VQ_INFO(kTarget, "[chat_id={}] Truncated items: kept={}/{}, max_tokens={}, kept_tokens={}", chat_id_,
            window.size(), n, max_input_tokens, recorded_sum(window));
  };

  // With no budget (zero or negative) or no items, everything is kept.
  if (max_input_tokens <= 0 || n == 0) {
    window = std::move(items);
  } else {
    const std::uint64_t budget = static_cast<std::uint64_t>(max_input_tokens);
    std::vector<std::uint64_t> tokens(n);
    std::vector<std::size_t> boundaries;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      tokens[i] = items[i].item->token_count();
      total += tokens[i];
      // Round starts are recorded as indices in ascending order.
      if (opens_round(*items[i].item)) boundaries.push_back(i);
    }
    VQ_INFO(kTarget, "[chat_id={}] Token truncation: {} items, {} round boundaries, total_tokens={}, max_tokens={}",
            chat_id_, n, boundaries.size(), total, max_input_tokens);
    for (std::size_t i = 0; i < n; ++i)
      if (tokens[i] > kLargeItemTokens)
        VQ_INFO(kTarget, "[chat_id={}]   item[{}] type={}, tokens={}", chat_id_, i, items[i].item->item_type(),
                tokens[i]);

    std::uint64_t sum = 0;
    std::size_t c = n;
    while (c > 0 && sum + tokens[c - 1] <= budget) sum += tokens[--c];
    // c is 0 when the whole history fits.
    if (c == 0) {
      window = std::move(items);
    } else {
      VQ_INFO(kTarget, "[chat_id={}] cutoff_index0={}", chat_id_, c);
      // When even the newest item alone is over budget, the cut moves back to the start of the
      // last round, or to the first item when there is none, keeping that round whole.
      if (c == n) {
        std::size_t start = boundaries.empty() ? 0 : boundaries.back();
        std::uint64_t round_tokens = 0;
        for (std::size_t i = start; i < n; ++i) round_tokens += tokens[i];
        VQ_WARN(kTarget, "[chat_id={}] Most recent item exceeds token budget, keeping last round anyway ({} tokens > {})",
                chat_id_, round_tokens, max_input_tokens);
        c = start;
      }
      std::optional<std::size_t> owning;
      // owning is the latest round start at or before the cut, that is, the round the cut falls
      // into.
      for (auto it = boundaries.rbegin(); it != boundaries.rend(); ++it)
        if (*it <= c) {
          owning = *it;
          break;
        }
      // Continuing the example: with round starts 0 and 2, the cut at 2 falls on a round start and
      // takes the final branch. With the only round start at 0, it falls inside round 0, and the
      // round's question is rebuilt in front of items 2 and 3.
      if (c > 0 && !boundaries.empty() && owning && *owning < c) {
        // Mid-round cut: keep the round's question (noting the cut) and, for
        // kept tool results, an assistant turn that asked for them.
        const std::size_t b = *owning;
        // owning is a round start, so that item is a user message.
        const auto& question = *items[b].item->as<UserMessage>();
        std::size_t total_round = size_from(items, b);
        std::size_t kept = size_from(items, c);
        // The note is a fresh user message that keeps the question's time and round flag, followed
        // by the sizes from size_from, for instance "[Output truncated: 5000 chars to 1200
        // chars]".
        auto note = std::make_shared<UserMessage>(
            fmt::format("{}\n\n[Output truncated: {} chars to {} chars]", question.content, total_round, kept),
            question.timestamp, question.starts_new_round);
        window.push_back({note, note->token_count()});
        // When the first kept item is a tool result, a placeholder assistant turn carries its
        // calls so the results are not left without a matching call.
        if (const auto* results = items[c].item->as<ToolExeResults>()) {
          auto placeholder = std::make_shared<PlanningDecision>();
          placeholder->display_to_user = "[Previous response truncated]";
          placeholder->raw_response = "[Previous response truncated]";
          placeholder->tool_calls = results->tool_calls;
          placeholder->use_native_tool_calls = results->use_native_tool_calls;
          window.push_back({placeholder, placeholder->token_count()});
        }
        // The kept items follow the note and any placeholder unchanged.
        window.insert(window.end(), items.begin() + static_cast<std::ptrdiff_t>(c), items.end());
        VQ_INFO(kTarget,
                "[chat_id={}] Mid-round truncation: owning_round_start={}, cutoff={}, total_round_chars={}, "
                "kept_chars={}, kept={}/{}, kept_tokens={}",
                chat_id_, b, c, total_round, kept, window.size(), n, recorded_sum(window));
      } else if (c > 0 && !boundaries.empty() && !owning) {
        // Every round start lies after the cut, so the window begins at the first round start and
        // drops the items before it.
        from(boundaries.front());
        log_truncated();
      } else {
        // Reached for a cut that falls on a round start, a history with no round starts at all, or
        // a cut moved back to 0.
        from(c);
        log_truncated();
      }
    }
  }

  std::vector<Json> messages;
  messages.reserve(window.size());
  // Items remember their counts: a prompt is built on every planning step,
  // and tokenizing the whole history each time made that grow faster than
  // the history.
  std::uint64_t tokens = 0;
  // Array renderings expand into several chat messages, in order.
  for (const auto& entry : window) {
    const Json& rendering = entry.item->rendered();
    tokens += entry.item->token_count();
    if (rendering.is_array()) {
      for (const auto& message : rendering) messages.push_back(message);
    } else {
      messages.push_back(rendering);
    }
  }
  bool repaired = false;
  messages = sanitize_tool_pairing(std::move(messages), &repaired);
  // Removing orphans changes the text, so only then is the total recounted from the final
  // messages.
  if (repaired) tokens = token_counter::count_message_tokens(Json(messages));
  return MessageWindow{std::move(messages), tokens};
}

std::string_view stored_message_type(std::string_view item_type) {
  // Maps item types to the journal and database message kinds; any other type is "unknown".
  if (item_type == "UserMessage") return "user_message";
  if (item_type == "PlanningDecision") return "assistant_response";
  if (item_type == "ToolExeResults") return "tool_execution";
  return "unknown";
}

namespace {

std::string tool_results_line(const ToolExeResults& item) {
  // A results item with no results still writes a line.
  if (item.results.empty()) return "No tool results";
  std::string line;
  for (const auto& result : item.results) {
    std::string name = "unknown";
    for (const auto& call : item.tool_calls)
      if (call.call_id == result.call_id) {
        name = call.tool_name;
        break;
      }
    if (!line.empty()) line += ", ";
    // A check mark for success and a cross for failure, with names joined by commas.
    line += (result.success ? "\u2713 " : "\u2717 ") + name;
  }
  return line;
}

void write_journal(const LocalContextWriter& writer, const ConversationItem& item) {
  const std::string now = vq_infra::time::rfc3339_utc(now_utc());
  if (const auto* user = item.as<UserMessage>()) {
    writer.write_entry(now, user->content, "user_message");
  } else if (const auto* decision = item.as<PlanningDecision>()) {
    std::optional<std::string> reasoning;
    // Empty reasoning is passed as absent, so the journal leaves it out.
    if (!decision->reasoning.empty()) reasoning = decision->reasoning;
    writer.write_entry(now, decision->display_to_user, "assistant_response", reasoning);
  } else if (const auto* results = item.as<ToolExeResults>()) {
    writer.write_entry(now, tool_results_line(*results), "tool_execution");
  }
}

}  // namespace

void ConversationMemory::set_conversation_created(bool created) {
  std::unique_lock lock(items_mutex_);
  conversation_created_ = created;
}

boost::asio::awaitable<void> ConversationMemory::mark_conversation_created() {
  VQ_INFO(kTarget, "mark_conversation_created: chat_id={}, pending_items={}", chat_id_, pending_count());
  if (service_) {
    // Identity fields that are not set fall back to fixed defaults.
    ConversationRecord record{.chat_id = chat_id_,
                              .agent_id = identity_.agent_id,
                              .org_id = identity_.org_id.value_or("default_org"),
                              .app_id = identity_.app_id.empty() ? std::string("default_app") : identity_.app_id,
                              .human_user_id = identity_.human_user_id.value_or("default_user"),
                              .agent_type = std::string("coding_agent"),
                              .agent_engine = std::string("TovrinAgent"),
                              .title = std::nullopt,
                              .is_active = true,
                              .metadata = std::nullopt};
    auto created = co_await service_->create_conversation(std::move(record));
    if (created) {
      VQ_INFO(kTarget, "Conversation record created in database: chat_id={}", chat_id_);
    } else if (created.error().message.find("UNIQUE constraint failed") != std::string::npos ||
               created.error().message.find("already exists") != std::string::npos) {
      VQ_INFO(kTarget, "Conversation record already exists: chat_id={}, continuing...", chat_id_);
    } else {
      VQ_WARN(kTarget, "Failed to create conversation record: {}", created.error().message);
      // Any other failure leaves the flag unset, so the pending items stay queued for a later
      // call.
      co_return;
    }
  }
  set_conversation_created(true);
  // Pending items are taken out under the lock and persisted in order after it; a failed one is
  // only logged and is not queued again.
  for (const auto& entry : take_pending()) {
    auto persisted = co_await persist_item(*entry.item);
    if (!persisted) VQ_WARN(kTarget, "Failed to persist pending item: {}", persisted.error().message);
  }
}

std::vector<MemoryEntry> ConversationMemory::take_pending() {
  std::unique_lock lock(items_mutex_);
  // Swaps in an empty queue, so each pending item is handed out once.
  return std::exchange(pending_, {});
}

std::size_t ConversationMemory::pending_count() const {
  std::shared_lock lock(items_mutex_);
  return pending_.size();
}

std::uint64_t ConversationMemory::change_counter() const {
  std::shared_lock lock(items_mutex_);
  return change_counter_;
}

std::uint64_t ConversationMemory::newest_seq() const {
  std::shared_lock lock(items_mutex_);
  // Zero when there are no items.
  return items_.empty() ? 0 : items_.back().seq;
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationMemory::add_item(
    std::unique_ptr<ConversationItem> owned) {
  std::shared_ptr<const ConversationItem> item(std::move(owned));
  const std::string name(item->item_type());
  // The journal is written in every mode except "ask", before the item is stored.
  if (identity_.mode != "ask" && identity_.local_context_writer) write_journal(*identity_.local_context_writer, *item);
  const auto* user = item->as<UserMessage>();
  const bool new_round = user && user->starts_new_round;
  bool created = false;
  {
    std::unique_lock lock(items_mutex_);
    // Stored with a token count of zero.
    items_.push_back({item, 0, ++next_seq_});
    ++item_counter_;
    ++change_counter_;
    VQ_INFO(kTarget, "Added {} to memory queue, total items: {}, is_new_round: {}", name, items_.size(), new_round);
    created = conversation_created_;
    // Queued with the same sequence number while the record does not exist yet. The flag is read
    // under the same lock, so an item is either queued or persisted, never both.
    if (service_ && !created) pending_.push_back({item, 0, next_seq_});
  }
  if (!service_) {
    VQ_INFO(kTarget, "No conversation service, {} stored in memory only", name);
    co_return std::expected<void, ConversationError>{};
  }
  // When the record is not created yet, the item waits in the queue and the call succeeds.
  if (!created) {
    VQ_INFO(kTarget, "Queued {} to pending (conversation_created=false), pending_count={}", name, pending_count());
    co_return std::expected<void, ConversationError>{};
  }
  VQ_INFO(kTarget, "Persisting {} to database (conversation_created=true)", name);
  co_return co_await persist_item(*item);
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationMemory::add_user_message(std::string text) {
  // A user message added here always starts a new round.
  std::unique_ptr<ConversationItem> item = std::make_unique<UserMessage>(std::move(text), now_utc(), true);
  co_return co_await add_item(std::move(item));
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationMemory::add_tool_results(
    std::vector<ToolResult> results, std::vector<ToolCall> tool_calls, bool use_native_tool_calls) {
  auto item = std::make_unique<ToolExeResults>();
  item->results = std::move(results);
  item->tool_calls = std::move(tool_calls);
  item->timestamp = now_utc();
  item->use_native_tool_calls = use_native_tool_calls;
  co_return co_await add_item(std::move(item));
}

boost::asio::awaitable<std::expected<void, ConversationError>> ConversationMemory::persist_item(
    const ConversationItem& item) {
  // Without a service, persisting does nothing and succeeds.
  if (!service_) co_return std::expected<void, ConversationError>{};
  const std::string name(item.item_type());
  auto stored = item.to_json();
  // A serialization failure is returned as the error.
  if (!stored) co_return std::unexpected(ConversationError{stored.error()});
  Json message = item.to_chat_message();
  // A multi-message rendering contributes only its first message to role and content; an empty one
  // gives neither.
  if (message.is_array()) message = message.empty() ? Json::object() : Json(message.front());
  auto text_of = [&message](const char* key) {
    auto it = message.is_object() ? message.find(key) : message.end();
    // Missing or non-string fields give empty text.
    return message.is_object() && it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string content = text_of("content");
  NewMessage row{.chat_id = chat_id_,
                 .session_id = identity_.session_id,
                 .app_id = identity_.app_id,
                 .message_type = std::string(stored_message_type(name)),
                 .role = text_of("role"),
                 .content = content,
                 .display_content = content,
                 .raw_content = std::move(*stored)};
  auto added = co_await service_->add_message(std::move(row));
  if (!added) co_return std::unexpected(added.error());
  VQ_DEBUG(kTarget, "Persisted {} to database", name);
  co_return std::expected<void, ConversationError>{};
}

boost::asio::awaitable<std::expected<void, std::string>> ConversationMemory::replace_with_summary(
    std::string summary, std::uint64_t original_token_count, std::optional<std::uint64_t> through_seq) {
  // An empty summary would leave the model with no history at all.
  if (summary.empty()) co_return std::unexpected(std::string("empty compaction summary"));
  // The summary is wrapped in the lead and tail texts.
  std::string content = std::string(kCompactionLead) + summary + std::string(kCompactionTail);
  // The summary is a user message that starts a new round.
  auto item = std::make_shared<UserMessage>(content, now_utc(), true);
  std::size_t before = 0;
  bool created = false;
  {
    std::unique_lock lock(items_mutex_);
    // Without through_seq, every item so far is replaced, since no sequence number exceeds
    // next_seq_.
    const std::uint64_t last = through_seq.value_or(next_seq_);
    std::deque<MemoryEntry> kept;
    for (auto& entry : items_) {
      // With items at seq 1 to 5 and through_seq 3, three are counted as replaced while 4 and 5
      // stay.
      if (entry.seq <= last) {
        ++before;
      } else {
        kept.push_back(std::move(entry));
      }
    }
    // The summary goes first and takes the last replaced sequence number, so the entries kept
    // after it still have larger ones.
    kept.push_front({item, static_cast<std::uint32_t>(token_counter::count_message_tokens(item->to_chat_message())),
                     last});
    items_ = std::move(kept);
    ++change_counter_;
    created = conversation_created_;
  }
  const std::string timestamp = timestamp_text(now_utc());
  Json stored = Json::object();
  stored["type"] = "UserMessage";
  stored["content"] = content;
  stored["starts_new_round"] = true;
  // is_compaction is the marker load_history looks for to drop the rows before it.
  stored["is_compaction"] = true;
  stored["original_item_count"] = before;
  stored["original_token_count"] = original_token_count;
  stored["timestamp"] = timestamp;
  std::string raw = vq_infra::json::to_string(stored);
  // Persisted only once the record exists; a failed write is logged and the call still succeeds.
  if (service_ && created) {
    NewMessage row{.chat_id = chat_id_,
                   .session_id = identity_.session_id,
                   .app_id = identity_.app_id,
                   .message_type = "user_message",
                   .role = "user",
                   .content = content,
                   .display_content = std::string("[Conversation compacted]"),
                   .raw_content = raw};
    auto added = co_await service_->add_message(std::move(row));
    if (!added) VQ_WARN(kTarget, "replace_with_summary: DB persist failed: {}", added.error().message);
  }
  // The journal gets the summary whatever the mode.
  if (identity_.local_context_writer) identity_.local_context_writer->write_entry(timestamp, content, "user_message");
  // The summary is conversation content: only at debug level.
  VQ_INFO(kTarget, "replace_with_summary: replaced {} items (~{} tokens) with summary ({} chars)", before,
          original_token_count, content.size());
  VQ_DEBUG(kTarget, "--- compaction summary ---\n{}\n--- end compaction summary ---", content);
  co_return std::expected<void, std::string>{};
}

}  // namespace vq_core::conversation
