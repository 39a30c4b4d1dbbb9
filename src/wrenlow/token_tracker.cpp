/*
 * Accumulates token and cost totals from result usage objects and compares them with an optional
 * budget. record_result and totals share totals_mutex_, while check_budget, set_budget and
 * set_warning_callback share budget_mutex_; check_budget takes its snapshot through totals(), so
 * it briefly holds both locks, budget first. The status comes from evaluate_budget, and
 * warning_sent_ keeps one warning from being reported twice.
 */
#include "wrenlow/token_tracker.h"

#include "infra/log/log.h"

namespace wrenlow {
namespace {
constexpr const char* kTarget = "wrenlow::token_tracker";

// A missing usage object, a missing key or a value that as_u64 rejects each count as zero tokens.
std::uint64_t tokens(const std::optional<Json>& usage, const char* key) {
  if (!usage) return 0;
  const Json* v = member(*usage, key);
  return v ? as_u64(*v).value_or(0) : 0;
}
}  // namespace

void TokenUsage::record_result(const std::optional<Json>& usage, std::optional<double> cost) {
  std::lock_guard lock(totals_mutex_);
  totals_.total_input_tokens += tokens(usage, "input_tokens");
  totals_.total_output_tokens += tokens(usage, "output_tokens");
  totals_.total_cost_usd += cost.value_or(0.0);
  // Every call counts as one session, whether or not usage or a cost was given.
  totals_.session_count += 1;
}

BudgetStatus evaluate_budget(const TokenTracker& t, const BudgetLimit& limit) {
  BudgetStatus status = BudgetOk{};
  if (limit.max_cost_usd) {
    // Example: max 10.0, cost 8.5 and threshold 0.8 give ratio 0.85 and the warning "Cost usage at
    // 85.0% ($8.50/$10.00)".
    double ratio = t.total_cost_usd / *limit.max_cost_usd;
    if (ratio >= 1.0)
      status = BudgetExceeded{};
    else if (ratio >= limit.warning_threshold)
      status = BudgetWarning{fmt::format("Cost usage at {:.1f}% (${:.2f}/${:.2f})", ratio * 100.0,
                                         t.total_cost_usd, *limit.max_cost_usd)};
  }
  // The token check runs second: reaching its limit gives Exceeded, and its warning replaces a
  // cost warning but never an Exceeded set by cost.
  if (limit.max_tokens) {
    double ratio = static_cast<double>(t.total_tokens()) / static_cast<double>(*limit.max_tokens);
    if (ratio >= 1.0)
      status = BudgetExceeded{};
    else if (ratio >= limit.warning_threshold && !std::holds_alternative<BudgetExceeded>(status))
      status = BudgetWarning{fmt::format("Token usage at {:.1f}% ({}/{})", ratio * 100.0, t.total_tokens(),
                                         *limit.max_tokens)};
  }
  return status;
}

BudgetStatus TokenUsage::check_budget() {
  std::lock_guard lock(budget_mutex_);
  if (!limit_) return BudgetOk{};
  TokenTracker t = totals();
  BudgetStatus status = evaluate_budget(t, *limit_);
  if (const auto* w = std::get_if<BudgetWarning>(&status)) {
    // warning_sent_ is cleared only by an Ok status, so a warning is logged and passed to the
    // callback once until usage drops back below the threshold, while Exceeded is reported on
    // every call.
    if (!warning_sent_) {
      warning_sent_ = true;
      VQ_WARN(kTarget, "Budget warning: {}", w->message);
      if (callback_) (*callback_)(w->message);
    }
  } else if (std::holds_alternative<BudgetExceeded>(status)) {
    VQ_WARN(kTarget, "Budget exceeded! Current usage: {} tokens, ${:.2f}", t.total_tokens(), t.total_cost_usd);
    if (callback_) (*callback_)("Budget limit exceeded");
  } else {
    warning_sent_ = false;
  }
  return status;
}

TokenTracker TokenUsage::totals() const {
  std::lock_guard lock(totals_mutex_);
  return totals_;
}

void TokenUsage::set_budget(std::optional<BudgetLimit> limit) {
  std::lock_guard lock(budget_mutex_);
  limit_ = std::move(limit);
}

void TokenUsage::set_warning_callback(std::shared_ptr<BudgetWarningCallback> callback) {
  std::lock_guard lock(budget_mutex_);
  callback_ = std::move(callback);
}

}  // namespace wrenlow
