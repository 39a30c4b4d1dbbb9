#pragma once
// An optional entity that checks memory and processor use at an interval and
// sends "system_alert" messages to the agent and the user when a reading
// reaches a threshold. No reading of the machine is taken: every sample is
// zero, so only thresholds of zero raise alerts. No agent system as built
// by the request path has one.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agent_system/message_queue.h"

namespace vq_core::agent_system {

struct SystemMetrics {
  std::uint64_t memory_used_mb = 0;
  Timestamp timestamp;
  float memory_percent = 0;
  float cpu_percent = 0;
};

struct SysMonitorSettings {
  std::string name = "sysmonitor";
  float memory_warning = 80, memory_critical = 95, cpu_warning = 80, cpu_critical = 95;
  std::chrono::nanoseconds cooldown = std::chrono::minutes(5);
  std::chrono::milliseconds interval = std::chrono::seconds(30);
};

class SysMonitor : public std::enable_shared_from_this<SysMonitor> {
 public:
  SysMonitor(std::shared_ptr<MessageQueue> queue, SysMonitorSettings settings);

  // Needs the monitor to be held by a shared_ptr.
  void start();
  void stop() { running_->store(false); }
  bool running() const { return running_->load(); }

  // True, and the time noted, when no warning for `resource` passed within the cool-down.
  bool should_alert(const std::string& resource);
  void send_alert(const std::string& level, const std::string& resource, const std::string& text,
                  const SystemMetrics& sample) const;
  // One check of a sample against the thresholds.
  void check(const SystemMetrics& sample);

  static Json alert_data(const std::string& level, const std::string& resource, const std::string& text,
                         const SystemMetrics& sample);

 private:
  // The loop holds the monitor, so the monitor lives while it runs.
  static boost::asio::awaitable<void> run(std::shared_ptr<SysMonitor> self);

  std::shared_ptr<MessageQueue> queue_;
  SysMonitorSettings settings_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex alerts_mutex_;
  std::map<std::string, Timestamp> last_alert_;  // guarded by alerts_mutex_
};

}  // namespace vq_core::agent_system
