#include "trigger/file_watch/rules.h"

#include "infra/log/log.h"

#include <filesystem>

namespace vq_trigger::file_watch {

namespace {

constexpr const char* kTarget = "vq_trigger::file_trigger";

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::vector<std::string> string_items(const Json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const Json& item : *array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string last_component(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  return name.empty() || name == "." || name == ".." ? path : name;
}

// Whether `path` lies under (or is) `base`, component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return starts_with_components(a, b) && starts_with_components(b, a);
}

}  // namespace

GlobSet build_glob_set(const Json* patterns) {
  GlobSet set;
  for (const std::string& pattern : string_items(patterns)) {
    auto glob = Glob::compile(pattern);
    if (!glob) {
      VQ_WARN(kTarget, "Invalid glob pattern '{}': {}", pattern, glob.error());
      continue;
    }
    set.add(std::move(*glob));
  }
  return set;
}

FileTriggerFilter FileTriggerFilter::from_config(const Json& config) {
  FileTriggerFilter filter;
  const Json* types = member(config, "event_types");
  if (types && types->is_array()) {
    for (std::string& t : string_items(types)) filter.event_types.insert(std::move(t));
  } else {
    filter.event_types = {"created", "modified", "deleted", "moved"};
  }
  filter.patterns = build_glob_set(member(config, "patterns"));
  filter.ignore_patterns = build_glob_set(member(config, "ignore_patterns"));
  return filter;
}

bool FileTriggerFilter::passes(const std::string& event_type, const std::string& path) const {
  if (!event_types.contains(event_type)) return false;
  const std::string name = last_component(path);
  if (!ignore_patterns.empty() && (ignore_patterns.matches(name) || ignore_patterns.matches(path))) return false;
  return patterns.empty() || patterns.matches(name);
}

std::vector<std::string> configured_watch_paths(const Json& config) {
  const Json* resolved = member(config, "resolved_paths");
  return string_items(resolved ? resolved : member(config, "paths"));
}

bool watches_recursively(const Json& config) {
  const Json* r = member(config, "recursive");
  return r && r->is_boolean() && r->get<bool>();
}

std::optional<std::string> classify(vq_infra::fs::FsEvent::Kind kind) {
  using Kind = vq_infra::fs::FsEvent::Kind;
  switch (kind) {
    case Kind::Created: return "created";
    case Kind::Renamed: return "moved";
    case Kind::Modified: return "modified";
    case Kind::Removed: return "deleted";
    case Kind::Error: return std::nullopt;
  }
  return std::nullopt;
}

void WatchBook::watch_trigger(const std::string& id, const Json& config, const std::string& topic,
                              const WatchFn& watch) {
  const bool recursive = watches_recursively(config);
  for (const std::string& path : configured_watch_paths(config)) {
    const WatchKey key{path, recursive};
    if (add_watch(key, id)) watch(key);
  }
  store(id, config, topic);
}

bool WatchBook::add_watch(const WatchKey& key, const std::string& id) {
  auto [it, fresh] = watch_refs_.try_emplace(key);
  it->second.insert(id);
  trigger_watches_[id].insert(key);
  return fresh;
}

std::vector<WatchKey> WatchBook::unwatch_trigger(const std::string& id) {
  std::vector<WatchKey> released;
  const auto node = trigger_watches_.extract(id);
  if (node.empty()) return released;
  for (const WatchKey& key : node.mapped()) {
    const auto it = watch_refs_.find(key);
    if (it == watch_refs_.end()) continue;
    it->second.erase(id);
    if (it->second.empty()) {
      watch_refs_.erase(it);
      released.push_back(key);
    }
  }
  return released;
}

void WatchBook::store(const std::string& id, const Json& config, const std::string& topic) {
  filters_[id] = FileTriggerFilter::from_config(config);
  topics_[id] = topic;
  configs_[id] = config;
}

void WatchBook::forget(const std::string& id) {
  filters_.erase(id);
  topics_.erase(id);
  configs_.erase(id);
}

const std::string& WatchBook::topic(const std::string& id) const {
  static const std::string kNone;
  const auto it = topics_.find(id);
  return it == topics_.end() ? kNone : it->second;
}

const Json& WatchBook::config(const std::string& id) const {
  static const Json kNull;
  const auto it = configs_.find(id);
  return it == configs_.end() ? kNull : it->second;
}

std::vector<std::string> WatchBook::select(const std::string& event_type,
                                           const std::vector<std::string>& paths) const {
  std::set<std::string> candidates;
  for (const std::string& text : paths) {
    const std::filesystem::path p(text);
    for (const auto& [key, ids] : watch_refs_) {
      const std::filesystem::path w(key.path);
      const bool qualifies = key.recursive ? starts_with_components(p, w)
                                           : p.has_parent_path() && p.parent_path() != p &&
                                                 same_components(p.parent_path(), w);
      if (qualifies) candidates.insert(ids.begin(), ids.end());
    }
  }
  std::vector<std::string> selected;
  if (paths.empty()) return selected;
  for (const std::string& id : candidates) {
    const auto f = filters_.find(id);
    if (f != filters_.end() && f->second.passes(event_type, paths.front())) selected.push_back(id);
  }
  return selected;
}

}  // namespace vq_trigger::file_watch
