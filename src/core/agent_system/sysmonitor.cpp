/*
 * Samples resource use on a timer and turns readings past a threshold into "system_alert"
 * messages. start spawns the run loop on the queue's executor; each pass hands one sample to
 * check, which tests memory and CPU separately, and each level reached goes through send_alert to
 * both the agent and the user. Warnings pass the per-resource cool-down in should_alert first;
 * critical alerts do not. stop only clears the shared running flag, so the loop ends after its
 * current wait.
 */
#include "core/agent_system/sysmonitor.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "infra/log/log.h"

namespace vq_core::agent_system {
namespace {
namespace asio = boost::asio;
constexpr const char* kTarget = "vq_core::agent_system::sysmonitor";
}  // namespace

SysMonitor::SysMonitor(std::shared_ptr<MessageQueue> queue, SysMonitorSettings settings)
    : queue_(std::move(queue)), settings_(std::move(settings)) {}

void SysMonitor::start() {
  if (running_->load()) {
    VQ_WARN(kTarget, "{} already running", settings_.name);
    return;
  }
  // The monitor reads no messages; its inbox is let go at once.
  (void)queue_->subscribe(settings_.name);
  running_->store(true);
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the monitor.
  queue_->tasks().spawn(queue_->executor(), run(shared_from_this()));
  VQ_DEBUG(kTarget, "{} started", settings_.name);
}

Json SysMonitor::alert_data(const std::string& level, const std::string& resource, const std::string& text,
                            const SystemMetrics& sample) {
  Json metrics = Json::object();
  metrics["memory_percent"] = sample.memory_percent;
  metrics["memory_used_mb"] = sample.memory_used_mb;
  metrics["cpu_percent"] = sample.cpu_percent;
  Json context = Json::object();
  context["alert_level"] = level;
  context["resource"] = resource;
  context["metrics"] = std::move(metrics);
  context["timestamp"] = rfc3339_utc(sample.timestamp);
  Json content = Json::object();
  content["event"] = "resource_" + level;
  content["message"] = text;
  // Only "critical" marks the alert as needing action; every other level leaves it false.
  content["action_required"] = level == "critical";
  // Any resource other than "memory" gets the CPU suggestion.
  content["suggested_action"] = resource == "memory" ? "reduce_memory_usage" : "reduce_cpu_usage";
  Json data = Json::object();
  data["message_type"] = "system_alert";
  data["data"] = Json::object();
  data["data"]["context_info"] = std::move(context);
  data["data"]["content"] = std::move(content);
  return data;
}

bool SysMonitor::should_alert(const std::string& resource) {
  const auto now = utc_now();
  std::lock_guard lock(alerts_mutex_);
  auto it = last_alert_.find(resource);
  // The cool-down bound is inclusive: with five minutes, a warning exactly five minutes after the
  // last is still held back. A held-back warning does not refresh the stored time.
  if (it != last_alert_.end() && now - it->second <= settings_.cooldown) return false;
  last_alert_[resource] = now;
  return true;
}

void SysMonitor::send_alert(const std::string& level, const std::string& resource, const std::string& text,
                            const SystemMetrics& sample) const {
  // Critical alerts go out at a higher priority than warnings, so they sort ahead of them in the
  // queue.
  const auto priority = level == "critical" ? MessagePriority::SysMonitorCritical : MessagePriority::SysMonitorWarning;
  const Json data = alert_data(level, resource, text, sample);
  (void)queue_->send(AgentMessage::make(settings_.name, std::string(kAgentName), "system_alert", data, priority));
  (void)queue_->send(AgentMessage::make(settings_.name, std::string(kUserName), "system_alert", data, priority));
  VQ_WARN(kTarget, "Resource {} sent: {}", level, text);
}

void SysMonitor::check(const SystemMetrics& sample) {
  // Critical is tested first, so a reading at or above it never also sends a warning. With the
  // defaults, memory at 96 sends a critical alert on every pass, while 85 sends at most one
  // warning per five minutes.
  if (sample.memory_percent >= settings_.memory_critical) {
    send_alert("critical", "memory",
               fmt::format("Memory usage critical: {:.1f}% ({} MB used)", sample.memory_percent, sample.memory_used_mb),
               sample);
  } else if (sample.memory_percent >= settings_.memory_warning && should_alert("memory")) {
    send_alert("warning", "memory",
               fmt::format("Memory usage high: {:.1f}% ({} MB used)", sample.memory_percent, sample.memory_used_mb),
               sample);
  }
  if (sample.cpu_percent >= settings_.cpu_critical) {
    send_alert("critical", "cpu", fmt::format("CPU usage critical: {:.1f}%", sample.cpu_percent), sample);
  } else if (sample.cpu_percent >= settings_.cpu_warning && should_alert("cpu")) {
    send_alert("warning", "cpu", fmt::format("CPU usage high: {:.1f}%", sample.cpu_percent), sample);
  }
}

asio::awaitable<void> SysMonitor::run(std::shared_ptr<SysMonitor> self) {
  VQ_DEBUG(kTarget, "SysMonitor starting main loop");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (self->running_->load()) {
    // The sample has only its timestamp set; every reading is zero.
    self->check(SystemMetrics{.timestamp = utc_now()});
    // Waiting after the check means the first check runs at once, and stop can take up to one
    // interval to take effect.
    timer.expires_after(self->settings_.interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  VQ_DEBUG(kTarget, "SysMonitor stopped");
}

}  // namespace vq_core::agent_system
