#pragma once
// What the file-watch engine reads from a trigger's configuration, the
// watches triggers share, and which triggers one file change concerns.
#include "infra/fs/dir_watcher.h"
#include "infra/json/json.h"
#include "trigger/file_watch/glob.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vq_trigger::file_watch {

using vq_infra::json::Json;

// The string items of `patterns` compiled; an invalid one is logged and
// skipped. Missing or not an array: the empty set.
GlobSet build_glob_set(const Json* patterns);

struct FileTriggerFilter {
  GlobSet patterns;
  GlobSet ignore_patterns;
  std::set<std::string> event_types;

  static FileTriggerFilter from_config(const Json& config);
  // Whether an event of `event_type` on `path` passes (name = last component).
  bool passes(const std::string& event_type, const std::string& path) const;
};

// The folders or files to watch: "resolved_paths", else "paths".
std::vector<std::string> configured_watch_paths(const Json& config);
// Only the JSON boolean true counts.
bool watches_recursively(const Json& config);

struct WatchKey {
  std::string path;
  bool recursive = false;
  auto operator<=>(const WatchKey&) const = default;
};

// "created", "modified", "deleted" or "moved"; nothing for an error.
std::optional<std::string> classify(vq_infra::fs::FsEvent::Kind kind);

// The engine's bookkeeping: which trigger needs which watch, and each
// registered trigger's filter, topic and configuration. Watches are asked
// for and released through the two callbacks, once per distinct key.
class WatchBook {
 public:
  using WatchFn = std::function<void(const WatchKey&)>;

  // Registers (or re-registers) a trigger; new keys go to `watch`.
  void watch_trigger(const std::string& id, const Json& config, const std::string& topic, const WatchFn& watch);
  // Records the pair; true when no trigger held the key before.
  bool add_watch(const WatchKey& key, const std::string& id);
  // Forgets the trigger's keys; gives those no trigger needs any more.
  std::vector<WatchKey> unwatch_trigger(const std::string& id);
  // Replaces filter, topic and configuration (an update).
  void store(const std::string& id, const Json& config, const std::string& topic);
  void forget(const std::string& id);

  bool registered(const std::string& id) const { return configs_.contains(id); }
  const std::string& topic(const std::string& id) const;
  const Json& config(const std::string& id) const;
  std::size_t watch_count() const { return watch_refs_.size(); }
  std::size_t trigger_count() const { return trigger_watches_.size(); }

  // The triggers an event of `event_type` on `paths` fires, each once: those
  // holding a key over one of the paths whose filter passes the first path.
  std::vector<std::string> select(const std::string& event_type, const std::vector<std::string>& paths) const;

 private:
  void add_keys_at(const std::string& form, bool recursive, std::set<std::string>& ids) const;

  struct Refs {
    std::string form;  // where the key sits in `keys_by_form_`
    std::set<std::string> ids;
  };
  std::map<WatchKey, Refs> watch_refs_;
  // The watched keys by the components of the folder their path leads to
  // (as the watcher resolves it, and names it in its events), so an event
  // finds its watches by walking up its own path instead of testing every
  // watch, and "src", "src/" and a link to it are one folder.
  std::map<std::string, std::set<WatchKey>> keys_by_form_;
  std::map<std::string, std::set<WatchKey>> trigger_watches_;
  std::map<std::string, FileTriggerFilter> filters_;
  std::map<std::string, std::string> topics_;
  std::map<std::string, Json> configs_;
};

}  // namespace vq_trigger::file_watch
