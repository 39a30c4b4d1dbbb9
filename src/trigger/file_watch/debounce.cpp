#include "trigger/file_watch/debounce.h"

#include "infra/log/log.h"
#include "infra/text/utf8.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <date/date.h>

#include <filesystem>

namespace vq_trigger::file_watch {

namespace {
constexpr const char* kTarget = "vq_trigger::file_trigger";
namespace asio = boost::asio;
}  // namespace

struct FileEventDebouncer::Flush {
  Flush(asio::any_io_executor ex, std::string id, std::string topic, Json config)
      : timer(std::move(ex)), trigger_id(std::move(id)), topic(std::move(topic)), config(std::move(config)) {}
  asio::steady_timer timer;
  std::string trigger_id, topic;
  Json config;
  bool cancelled = false;
  bool publishing = false;  // once it took its batch it runs to the end

  void cancel() {
    if (publishing) return;
    cancelled = true;
    timer.cancel();
  }
};

Json file_event_object(const std::string& event_type, const std::vector<std::string>& paths) {
  Json object = Json::object();
  object["event_type"] = event_type;
  const std::string src = paths.empty() ? std::string() : paths.front();
  object["src_path"] = vq_infra::text::utf8_lossy(src);
  std::error_code ec;
  object["is_directory"] = !src.empty() && std::filesystem::is_directory(src, ec);
  if (paths.size() >= 2) object["dest_path"] = vq_infra::text::utf8_lossy(paths[1]);
  return object;
}

Json file_events_payload(const std::string& trigger_id, const std::vector<Json>& batch, const Json& config,
                         std::chrono::system_clock::time_point now) {
  std::map<std::string, const Json*> by_path;
  for (const Json& object : batch) {
    const auto src = object.find("src_path");
    if (src != object.end() && src->is_string()) by_path[src->get<std::string>()] = &object;
  }
  Json events = Json::array();
  for (const auto& [path, object] : by_path) events.push_back(*object);
  Json payload = Json::object();
  payload["timestamp"] = date::format("%Y-%m-%dT%H:%M:%S.000Z", std::chrono::floor<std::chrono::seconds>(now));
  payload["source"] = "file_watch";
  payload["trigger_id"] = trigger_id;
  payload["file_events"] = std::move(events);
  payload["config"] = config;
  return payload;
}

FileEventDebouncer::FileEventDebouncer(std::shared_ptr<EventPublisher> publisher, DebounceTimes times,
                                       WallClock clock)
    : publisher_(std::move(publisher)), times_(times), clock_(std::move(clock)) {}

FileEventDebouncer::~FileEventDebouncer() {
  *alive_ = false;
  cancel_all();
}

asio::awaitable<void> FileEventDebouncer::add(std::string trigger_id, Json object, std::string topic, Json config) {
  const auto now = std::chrono::steady_clock::now();
  const auto first = first_seen_.try_emplace(trigger_id, now).first->second;
  pending_[trigger_id].push_back(std::move(object));
  const bool too_old = std::chrono::floor<std::chrono::seconds>(now - first) >= times_.age_limit;
  if (const auto f = flushes_.find(trigger_id); f != flushes_.end()) {
    f->second->cancel();
    flushes_.erase(f);
  }
  if (too_old) {
    std::vector<Json> batch = take(trigger_id);
    co_await publish(std::move(trigger_id), std::move(topic), std::move(config), std::move(batch));
    co_return;
  }
  arm(trigger_id, std::move(topic), std::move(config), co_await asio::this_coro::executor);
}

void FileEventDebouncer::arm(const std::string& trigger_id, std::string topic, Json config,
                             asio::any_io_executor ex) {
  auto f = std::make_shared<Flush>(ex, trigger_id, std::move(topic), std::move(config));
  f->timer.expires_after(times_.quiet_period);
  flushes_[trigger_id] = f;
  asio::co_spawn(ex, flush(f), asio::detached);
}

void FileEventDebouncer::rearm(const std::string& trigger_id, const std::string& topic, const Json& config) {
  const auto f = flushes_.find(trigger_id);
  if (f == flushes_.end()) return;
  const bool waiting = !f->second->publishing;
  auto ex = f->second->timer.get_executor();
  f->second->cancel();
  flushes_.erase(f);
  if (waiting && pending_.contains(trigger_id)) arm(trigger_id, topic, config, ex);
}

void FileEventDebouncer::drop(const std::string& trigger_id) {
  if (const auto f = flushes_.find(trigger_id); f != flushes_.end()) {
    f->second->cancel();
    flushes_.erase(f);
  }
  take(trigger_id);
}

void FileEventDebouncer::cancel_all() {
  for (auto& [id, f] : flushes_) f->cancel();
  flushes_.clear();
}

asio::awaitable<void> FileEventDebouncer::flush(std::shared_ptr<Flush> f) {
  const auto alive = alive_;
  boost::system::error_code ec;
  co_await f->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (f->cancelled || !*alive) co_return;
  f->publishing = true;
  std::vector<Json> batch = take(f->trigger_id);
  co_await publish(f->trigger_id, f->topic, f->config, std::move(batch));
  if (!*alive) co_return;
  // Done: its handle (and timer) need not outlive it.
  if (const auto it = flushes_.find(f->trigger_id); it != flushes_.end() && it->second == f) flushes_.erase(it);
}

std::vector<Json> FileEventDebouncer::take(const std::string& trigger_id) {
  first_seen_.erase(trigger_id);
  auto node = pending_.extract(trigger_id);
  return node.empty() ? std::vector<Json>{} : std::move(node.mapped());
}

asio::awaitable<void> FileEventDebouncer::publish(std::string trigger_id, std::string topic, Json config,
                                                  std::vector<Json> batch) {
  if (batch.empty()) co_return;
  Json payload = file_events_payload(trigger_id, batch, config, clock_());
  const std::size_t count = payload["file_events"].size();
  auto published = co_await publisher_->publish(topic, std::move(payload), trigger_id);
  if (!published) {
    VQ_ERROR(kTarget, "FileTriggerEDA publish failed: trigger={} topic={}: {}", trigger_id, topic,
             published.error().message);
    co_return;
  }
  VQ_INFO(kTarget, "FileTriggerEDA emitted event_id={} topic={} trigger={} file_events={}", *published, topic,
          trigger_id, count);
}

}  // namespace vq_trigger::file_watch
