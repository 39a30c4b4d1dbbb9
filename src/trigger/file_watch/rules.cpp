/*
 * Reads a file-watch trigger's JSON configuration into its filter, watch paths and recursion flag,
 * and keeps WatchBook's shared bookkeeping. watch_trigger turns each configured path into a
 * WatchKey and records it through add_watch, which counts the trigger ids holding each key and
 * files each new key under the component form of its resolved path; the callback runs only for
 * keys no trigger held before. unwatch_trigger undoes this and returns the keys left with no
 * holder. select walks an event path's component prefixes through that index to gather candidate
 * triggers, then keeps those whose filter passes.
 */
#include "trigger/file_watch/rules.h"

#include "infra/log/log.h"

#include <filesystem>

namespace vq_trigger::file_watch {

namespace {

constexpr const char* kTarget = "vq_trigger::file_trigger";

// Null for a non-object or a missing key; the pointer lives only as long as `object`.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Non-string items are skipped without a warning.
std::vector<std::string> string_items(const Json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const Json& item : *array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// "a/b/c.txt" gives "c.txt"; "a/b/" (empty filename) and "a/.." give the whole path back.
std::string last_component(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  return name.empty() || name == "." || name == ".." ? path : name;
}

// A path's components, each closed by a NUL, a trailing separator left out:
// two paths have the same form when they match component by component, and
// the forms of a path's ancestors are the prefixes of its own.
std::string component_form(const std::filesystem::path& path) {
  std::string form;
  for (auto it = path.begin(); it != path.end(); ++it) {
    // "/src/" iterates as "/", "src", "" and yields "/", NUL, "src", NUL; only an empty last
    // element is dropped.
    if (it->empty() && std::next(it) == path.end()) break;
    form += it->native();
    form.push_back('\0');
  }
  return form;
}

}  // namespace

GlobSet build_glob_set(const Json* patterns) {
  GlobSet set;
  for (const std::string& pattern : string_items(patterns)) {
    auto glob = Glob::compile(pattern);
    if (!glob) {
      // One bad pattern is dropped alone; the set keeps the valid ones, so the filter may end up
      // wider than configured.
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
  // A present array, even an empty one, replaces the defaults; an empty array lets no event pass.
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
  // Ignore patterns are tried on the last component and on the full path; include patterns below
  // see only the name.
  if (!ignore_patterns.empty() && (ignore_patterns.matches(name) || ignore_patterns.matches(path))) return false;
  return patterns.empty() || patterns.matches(name);
}

std::vector<std::string> configured_watch_paths(const Json& config) {
  const Json* resolved = member(config, "resolved_paths");
  // The key's presence decides, not its type: a non-array "resolved_paths" yields no paths, and
  // "paths" is not consulted.
  return string_items(resolved ? resolved : member(config, "paths"));
}

bool watches_recursively(const Json& config) {
  const Json* r = member(config, "recursive");
  // The string "true" or the number 1 leave the watch flat.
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
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

void WatchBook::watch_trigger(const std::string& id, const Json& config, const std::string& topic,
                              const WatchFn& watch) {
  // One flag covers every path of the trigger, so the same path watched flat and recursively makes
  // two distinct keys.
  const bool recursive = watches_recursively(config);
  for (const std::string& path : configured_watch_paths(config)) {
    const WatchKey key{path, recursive};
    // Two triggers on the same path and flag share one watch; only the first gets the callback.
    if (add_watch(key, id)) watch(key);
  }
  store(id, config, topic);
}

bool WatchBook::add_watch(const WatchKey& key, const std::string& id) {
  // try_emplace creates an empty Refs only for an unknown key, and `fresh` reports that.
  auto [it, fresh] = watch_refs_.try_emplace(key);
  it->second.ids.insert(id);
  // Both are sets, so a path repeated in one configuration records the id once.
  trigger_watches_[id].insert(key);
  if (fresh) {
    // The form is kept in Refs so unwatch_trigger can find the index entry without resolving the
    // path again.
    it->second.form = component_form(vq_infra::fs::DirWatcher::resolved(key.path));
    keys_by_form_[it->second.form].insert(key);
  }
  return fresh;
}

std::vector<WatchKey> WatchBook::unwatch_trigger(const std::string& id) {
  std::vector<WatchKey> released;
  // extract removes the trigger's entry and takes its keys in one step; an unknown id releases
  // nothing.
  const auto node = trigger_watches_.extract(id);
  if (node.empty()) return released;
  for (const WatchKey& key : node.mapped()) {
    const auto it = watch_refs_.find(key);
    if (it == watch_refs_.end()) continue;
    it->second.ids.erase(id);
    if (it->second.ids.empty()) {
      const auto form = keys_by_form_.find(it->second.form);
      // Emptied form entries are erased, so keys_by_form_ never holds an empty set.
      if (form != keys_by_form_.end() && form->second.erase(key) && form->second.empty()) keys_by_form_.erase(form);
      watch_refs_.erase(it);
      released.push_back(key);
    }
  }
  return released;
}

void WatchBook::store(const std::string& id, const Json& config, const std::string& topic) {
  // Filter, topic and configuration only; watch keys are untouched here and in forget.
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
  // A function-level static, so the reference handed out for an unknown id stays valid.
  static const std::string kNone;
  const auto it = topics_.find(id);
  return it == topics_.end() ? kNone : it->second;
}

const Json& WatchBook::config(const std::string& id) const {
  static const Json kNull;
  const auto it = configs_.find(id);
  return it == configs_.end() ? kNull : it->second;
}

// Only keys with the requested flag count; inserting into a set makes each id appear once however
// many keys lead to it.
void WatchBook::add_keys_at(const std::string& form, bool recursive, std::set<std::string>& ids) const {
  const auto keys = keys_by_form_.find(form);
  if (keys == keys_by_form_.end()) return;
  for (const WatchKey& key : keys->second) {
    if (key.recursive != recursive) continue;
    const auto refs = watch_refs_.find(key);
    if (refs != watch_refs_.end()) ids.insert(refs->second.ids.begin(), refs->second.ids.end());
  }
}

std::vector<std::string> WatchBook::select(const std::string& event_type,
                                           const std::vector<std::string>& paths) const {
  std::set<std::string> candidates;
  for (const std::string& text : paths) {
    const std::filesystem::path p(text);
    // Recursive watches on the path or any folder above it.
    std::string prefix;
    add_keys_at(prefix, true, candidates);
    // For "/w/src/a.c" the prefixes are the forms of "/", "/w", "/w/src" and the file itself, so a
    // recursive watch on any ancestor or on the file matches.
    for (auto it = p.begin(); it != p.end(); ++it) {
      prefix += it->native();
      prefix.push_back('\0');
      add_keys_at(prefix, true, candidates);
    }
    // Flat watches on the folder holding it.
    if (p.has_parent_path() && p.parent_path() != p) add_keys_at(component_form(p.parent_path()), false, candidates);
  }
  std::vector<std::string> selected;
  if (paths.empty()) return selected;
  for (const std::string& id : candidates) {
    const auto f = filters_.find(id);
    // Candidates come from every path, but the filter is judged on the first path only; a trigger
    // with no stored filter is dropped. Results come out in id order.
    if (f != filters_.end() && f->second.passes(event_type, paths.front())) selected.push_back(id);
  }
  return selected;
}

}  // namespace vq_trigger::file_watch
