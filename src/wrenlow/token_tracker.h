#pragma once
// Running token and cost totals of one client, with an optional budget that
// only warns: it never stops the run or a message.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "wrenlow/json.h"

namespace wrenlow {

struct TokenTracker {
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double total_cost_usd = 0.0;
  std::uint64_t session_count = 0;

  std::uint64_t total_tokens() const { return total_input_tokens + total_output_tokens; }
};

struct BudgetLimit {
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_tokens;
  double warning_threshold = 0.8;
};

struct BudgetOk {};
struct BudgetWarning {
  std::string message;
};
struct BudgetExceeded {};
using BudgetStatus = std::variant<BudgetOk, BudgetWarning, BudgetExceeded>;

using BudgetWarningCallback = std::function<void(const std::string&)>;

// The client's four token cells. The callback runs with the limit held, so it
// must not call back into this object.
class TokenUsage {
 public:
  void record_result(const std::optional<Json>& usage, std::optional<double> total_cost_usd);
  BudgetStatus check_budget();

  TokenTracker totals() const;
  void set_budget(std::optional<BudgetLimit> limit);
  void set_warning_callback(std::shared_ptr<BudgetWarningCallback> callback);

 private:
  mutable std::mutex totals_mutex_;
  TokenTracker totals_;
  std::mutex budget_mutex_;  // guards the three budget cells below
  std::optional<BudgetLimit> limit_;
  std::shared_ptr<BudgetWarningCallback> callback_;
  bool warning_sent_ = false;
};

BudgetStatus evaluate_budget(const TokenTracker& totals, const BudgetLimit& limit);

}  // namespace wrenlow
