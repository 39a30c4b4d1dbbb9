/*
 * Serves the /skills endpoints: it lists a user's, a project's and the market's skills, and it
 * publishes, unpublishes and pulls skills by copying or removing folders under the SKILLS_PATH
 * root. Every handler first parses its query or JSON body through a read_json type and checks
 * names with refuse_name and join_inside. In local mode the list handlers forward to a remote
 * service with remote_get; otherwise they scan folders. Filesystem work runs in a job passed to
 * answer_on_blocking, and each job captures its inputs by value. routes binds each handler to a
 * shared ProjectPathState and registers it on a router.
 */
#include "server/api/skills.h"

#include <sys/stat.h>

#include <unordered_map>

#include "core/skills/folders.h"
#include "core/skills/staging.h"
#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "server/api/skills_handlers.h"
#include "server/api/skills_readers.h"
#include "server/http/extract.h"

namespace vq_server::api::skills {

namespace fs = std::filesystem;
using vq_core::skills::env_skills_path;
using vq_core::skills::list_skill_folders;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;

namespace {

// Log target passed to every VQ_WARN and VQ_INFO call in this file.
constexpr const char* kTarget = "vq_server::api::skills";

// Query shared by the user, project and market list endpoints; user_id is required and mode is
// optional.
struct SkillListQuery {
  static constexpr std::string_view json_name = "SkillListQuery";
  std::string user_id;
  std::optional<std::string> mode;
  static SkillListQuery read_json(RecordReader& r) {
    SkillListQuery q;
    q.user_id = r.required<std::string>("user_id");
    q.mode = r.optional<std::string>("mode");
    return q;
  }
  // Rebuilds the query for forwarding in local mode, so the remote side receives the same
  // parameters. mode is appended only when present, so an absent mode is never sent as an empty
  // value.
  std::vector<std::pair<std::string, std::string>> remote_query() const {
    std::vector<std::pair<std::string, std::string>> pairs{{"user_id", user_id}};
    if (mode) pairs.emplace_back("mode", *mode);
    return pairs;
  }
};

// Query of the detail endpoint; only skill_id is kept.
struct SkillDetailQuery {
  static constexpr std::string_view json_name = "SkillDetailQuery";
  std::string skill_id;
  static SkillDetailQuery read_json(RecordReader& r) {
    SkillDetailQuery q;
    q.skill_id = r.required<std::string>("skill_id");
    r.optional<std::string>("user_id");
    return q;
  }
};

// Query of the versions endpoint; skill_id is forwarded to the remote "versions" call in local
// mode.
struct SkillVersionsQuery {
  static constexpr std::string_view json_name = "SkillVersionsQuery";
  std::string skill_id;
  static SkillVersionsQuery read_json(RecordReader& r) {
    SkillVersionsQuery q;
    q.skill_id = r.required<std::string>("skill_id");
    return q;
  }
};

// Accepts any query and keeps nothing, so the tags endpoint only passes the query through the
// reader.
struct NoQuery {
  static constexpr std::string_view json_name = "NoQuery";
  static NoQuery read_json(RecordReader&) { return {}; }
};

// The body of star, unstar and delete: a user and a skill of the store.
struct SkillRef {
  static constexpr std::string_view json_name = "StarSkillRequest";
  // Both ids must be present strings for the body to be accepted, but the struct keeps neither
  // value.
  static SkillRef read_json(RecordReader& r) {
    r.required<std::string>("user_id");
    r.required<std::string>("skill_id");
    return {};
  }
};

// Body check for purge: both ids and a project_paths string array are required, and nothing is
// kept.
struct PurgeSkillRequest {
  static constexpr std::string_view json_name = "PurgeSkillRequest";
  static PurgeSkillRequest read_json(RecordReader& r) {
    r.required<std::string>("user_id");
    r.required<std::string>("skill_id");
    r.required<std::vector<std::string>>("project_paths");
    return {};
  }
};

// Body check for set-tags: the ids and a tag_ids array are required, and none of them is stored.
struct SetSkillTagsRequest {
  static constexpr std::string_view json_name = "SetSkillTagsRequest";
  static SetSkillTagsRequest read_json(RecordReader& r) {
    r.required<std::string>("user_id");
    r.required<std::string>("skill_id");
    r.required<std::vector<std::string>>("tag_ids");
    return {};
  }
};

// Only the two ids are required. The optional fields are read so their types are checked when
// present, and none is stored.
struct EditSkillRequest {
  static constexpr std::string_view json_name = "EditSkillRequest";
  static EditSkillRequest read_json(RecordReader& r) {
    r.required<std::string>("user_id");
    r.required<std::string>("skill_id");
    r.optional<std::string>("display_name");
    r.optional<std::vector<std::string>>("tag_ids");
    r.optional<std::string>("visibility");
    r.optional<std::string>("org_id");
    r.optional<std::string>("availability_mode");
    return {};
  }
};

// Body of publish. user_name and user_id are stamped into the copied front matter as author and
// author_id.
struct PublishSkillRequest {
  static constexpr std::string_view json_name = "PublishSkillRequest";
  std::string user_id, user_name, skill_name;
  static PublishSkillRequest read_json(RecordReader& r) {
    PublishSkillRequest p;
    p.user_id = r.required<std::string>("user_id");
    p.user_name = r.required<std::string>("user_name");
    p.skill_name = r.required<std::string>("skill_name");
    return p;
  }
};

// Body of unpublish; the two fields together form the market folder name, as in publish.
struct UnpublishSkillRequest {
  static constexpr std::string_view json_name = "UnpublishSkillRequest";
  std::string user_id, skill_name;
  static UnpublishSkillRequest read_json(RecordReader& r) {
    UnpublishSkillRequest u;
    u.user_id = r.required<std::string>("user_id");
    u.skill_name = r.required<std::string>("skill_name");
    return u;
  }
};

// Body of pull. market_skill_name is a folder under market, not the name the copy receives.
struct PullSkillRequest {
  static constexpr std::string_view json_name = "PullSkillRequest";
  std::string user_id, market_skill_name;
  static PullSkillRequest read_json(RecordReader& r) {
    PullSkillRequest p;
    p.user_id = r.required<std::string>("user_id");
    p.market_skill_name = r.required<std::string>("market_skill_name");
    return p;
  }
};

// Returns a pointer into `object` only when it is an object holding `key` as a string. A
// non-object, a missing key or a non-string value all give null. The pointer lives only as long as
// `object`.
const std::string* text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Copies the string at `key`, or returns `fallback`. For example {"version": 2} with key "version"
// gives the fallback, because the value is not a string.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const auto* text = text_at(object, key);
  return text ? *text : std::string(fallback);
}

// Same rule for booleans: a string "true" or the number 1 does not count and gives `fallback`.
bool bool_or(const Json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Unlike text_or, this keeps a value of any type as it is; a missing key or a non-object gives
// JSON null.
Json value_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() ? *it : Json(nullptr);
}

// Wraps an array as {"skills": items}, the shape every list endpoint answers with.
Json skill_list(Json items) {
  Json out = Json::object();
  out["skills"] = std::move(items);
  return out;
}

// Mode "online" leaves out the items marked offline-only.
Json filter_mode(Json items, const std::optional<std::string>& mode) {
  // A missing mode compares unequal to "online", so the list comes back untouched. Under "online",
  // an item without availability_mode counts as "general" and is kept; only the value "offline"
  // drops it.
  if (mode != "online") return items;
  Json kept = Json::array();
  for (auto& item : items)
    if (text_or(item, "availability_mode", "general") != "offline") kept.push_back(std::move(item));
  return kept;
}

// The native filename goes through utf8_lossy, so bytes that are not UTF-8 can still be put into a
// JSON string.
std::string folder_name(const fs::path& dir) { return vq_infra::text::utf8_lossy(dir.filename().native()); }

// The user's skills folder under the skills root, refused when the id could
// lead anywhere else; nothing when SKILLS_PATH is unset.
std::expected<std::optional<fs::path>, http::Response> user_folder(const std::string& user_id) {
  // The id is refused before SKILLS_PATH is looked at, so a bad id gets its refusal even when the
  // root is unset.
  if (auto refused = refuse_name("user_id", user_id, NameRule::UserId)) return std::unexpected(std::move(*refused));
  const auto root = env_skills_path();
  if (!root) return std::nullopt;
  // join_inside's error response is passed on as it is, for example when the joined path would not
  // stay under the root.
  auto dir = join_inside(*root, {user_id});
  if (!dir) return std::unexpected(std::move(dir.error()));
  return std::optional<fs::path>(std::move(*dir));
}

// Selects the item shape: ProjectSkills adds a null skill_id for merging, and UserSkills adds a
// fixed version and availability_mode.
enum class UserItemForm { UserSkills, ProjectSkills };

// The skills of one user folder, global skill names left out.
Json list_user_skill_folder(const fs::path& user_dir, UserItemForm form) {
  // Returns an empty array when the root is unset or the user folder is absent. The error_code
  // overload of exists reports a failure as absent instead of throwing.
  Json items = Json::array();
  const auto root = env_skills_path();
  std::error_code ec;
  if (!root || !fs::exists(user_dir, ec)) return items;
  // Folders whose names are among the global skill names under the root are skipped, so a user
  // folder cannot list one of those names.
  const auto reserved = global_skill_names(*root);
  for (const fs::path& dir : list_skill_folders(user_dir)) {
    const std::string name = folder_name(dir);
    if (reserved.contains(name)) continue;
    const SkillFrontMatter fm = parse_skill_front_matter(dir);
    Json item = Json::object();
    if (form == UserItemForm::ProjectSkills) item["skill_id"] = nullptr;
    item["skill_name"] = name;
    item["display_name"] = fm.name;
    item["description"] = fm.description;
    if (form == UserItemForm::UserSkills) {
      item["version"] = "0.0.0";
      item["availability_mode"] = "general";
    }
    items.push_back(std::move(item));
  }
  return items;
}

using vq_infra::fs::Beneath;

// A project's `.velquin/.skills`, opened beneath the project, and the names
// of its skill folders in listing order. Everything in it is read beneath
// it: a skills folder, a skill folder or a file planted as a link that leads
// out of it is not read.
struct ProjectSkills {
  // Set only on the success path. Without it, names is empty and nothing else is read.
  std::optional<Beneath> folder;  // none when the project has no skills folder
  std::vector<std::string> names;
};

// A missing skills folder, a link loop or a cross-device hop while opening it yields an empty
// ProjectSkills, not an error. Any other failure returns the error message.
std::expected<ProjectSkills, std::string> project_skill_folders(const fs::path& project) {
  ProjectSkills found;
  auto root = Beneath::open_root(project);
  if (!root) return std::unexpected(root.error().message());
  auto folder = root->open_folder(fs::path(".velquin") / ".skills");
  if (!folder) {
    const auto& ec = folder.error();
    // These three codes are taken as the absence of a skills folder, so a project whose
    // .velquin/.skills is missing or is a link leading out of the project lists no skills instead
    // of failing.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels ||
        ec == std::errc::cross_device_link)
      return found;
    return std::unexpected(ec.message());
  }
  // The names are read through the opened folder handle, not by a fresh path lookup.
  auto names = vq_core::skills::entry_names(*folder, fs::path());
  if (!names) return std::unexpected(names.error().message());
  for (std::string& name : *names) {
    const auto st = folder->stat(name);
    // An entry is kept only if its stat through the folder handle shows a directory and SKILL.md
    // stats within it. Entries that fail either stat are skipped silently.
    if (st && S_ISDIR(st->st_mode) && folder->stat(fs::path(name) / "SKILL.md")) found.names.push_back(std::move(name));
  }
  found.folder = std::move(*folder);
  return found;
}

// The user items by skill id, in the order their ids first came.
struct UserItemsById {
  // Ids in first-seen order, so the not-enabled items come out in the user list's order.
  std::vector<std::string> order;
  std::unordered_map<std::string, Json> items;

  // Items without a string skill_id are dropped. For a duplicate id, the last item wins but the
  // position is the first: [{a,v1},{b},{a,v2}] gives order [a,b] with items[a] holding the v2
  // item.
  explicit UserItemsById(const Json& list) {
    if (!list.is_array()) return;
    for (const Json& item : list) {
      const auto* id = text_at(item, "skill_id");
      if (!id) continue;
      if (!items.contains(*id)) order.push_back(*id);
      items[*id] = item;
    }
  }
};

// Item for a project folder whose meta id matches one of the user's items. The description and
// flags come from the user item, while the names are the folder name. enabled_version is taken
// from the folder's meta and latest_version from the user item, each "0.0.0" when missing, and
// has_update is is_newer_version(latest, enabled).
Json known_item(const Json& u, const std::string& folder, const Json& meta) {
  Json item = Json::object();
  item["skill_id"] = value_or_null(u, "skill_id");
  item["skill_name"] = folder;
  item["display_name"] = folder;
  item["description"] = text_or(u, "description", "");
  item["availability_mode"] = text_or(u, "availability_mode", "general");
  item["is_published"] = bool_or(u, "is_published", false);
  item["is_original"] = bool_or(u, "is_original", true);
  item["source_project_name"] = value_or_null(u, "source_project_name");
  item["source"] = "user";
  item["enabled"] = true;
  const std::string enabled = text_or(meta, "version", "0.0.0");
  const std::string latest = text_or(u, "version", "0.0.0");
  item["enabled_version"] = enabled;
  item["latest_version"] = latest;
  item["has_update"] = is_newer_version(latest, enabled);
  return item;
}

// Called only when meta holds a string skill_id, so at() finds the key. enabled and latest are the
// same meta version, which is why has_update is always false here.
Json unregistered_item(const std::string& folder, const std::string& description, const Json& meta) {
  Json item = Json::object();
  item["skill_id"] = meta.at("skill_id");
  item["skill_name"] = folder;
  item["display_name"] = folder;
  item["description"] = description;
  item["availability_mode"] = "general";
  item["is_published"] = false;
  item["is_original"] = false;
  item["source"] = text_or(meta, "source", "local");
  item["enabled"] = true;
  const std::string version = text_or(meta, "version", "0.0.0");
  item["enabled_version"] = version;
  item["latest_version"] = version;
  item["has_update"] = false;
  return item;
}

// Item for a folder whose meta has no string skill_id; it carries no version fields.
Json local_item(const std::string& folder, const std::string& description) {
  Json item = Json::object();
  item["skill_id"] = nullptr;
  item["skill_name"] = folder;
  item["display_name"] = folder;
  item["description"] = description;
  item["availability_mode"] = "general";
  item["is_published"] = false;
  item["is_original"] = true;
  item["source"] = "local";
  item["enabled"] = true;
  return item;
}

// Item for a user skill that has no folder in the project. display_name falls back to skill_name,
// then to an empty string.
Json not_enabled_item(const Json& u) {
  Json item = Json::object();
  item["skill_id"] = value_or_null(u, "skill_id");
  item["skill_name"] = text_or(u, "skill_name", "");
  item["display_name"] = text_or(u, "display_name", text_or(u, "skill_name", ""));
  item["description"] = text_or(u, "description", "");
  item["is_published"] = bool_or(u, "is_published", false);
  item["is_original"] = bool_or(u, "is_original", true);
  item["source_project_name"] = value_or_null(u, "source_project_name");
  item["source"] = "user";
  item["enabled"] = false;
  return item;
}

// The project's skills in their state, then the user's skills not enabled.
http::Response merge_project_skills(const fs::path& project, const Json& user_items,
                                    const std::optional<std::string>& mode) {
  const auto found = project_skill_folders(project);
  if (!found) return error_response(500, found.error());
  const UserItemsById by_id(user_items);
  // Only the presence of a key is used: an id matched by a folder is not repeated in the
  // not-enabled pass.
  std::unordered_map<std::string, bool> seen;
  Json result = Json::array();
  for (const std::string& name : found->names) {
    const std::string folder = vq_infra::text::utf8_lossy(name);
    // An unreadable or absent .meta.json becomes null meta. text_at then finds no id, so the
    // folder falls into the local case.
    const Json meta = read_meta_json(*found->folder, fs::path(name) / ".meta.json").value_or(Json(nullptr));
    const auto* id = text_at(meta, "skill_id");
    // Read lazily because known items take their description from the user item, so SKILL.md is
    // opened only in the other two cases.
    auto description = [&] { return front_matter_description(*found->folder, fs::path(name) / "SKILL.md"); };
    if (id && by_id.items.contains(*id)) {
      seen[*id] = true;
      result.push_back(known_item(by_id.items.at(*id), folder, meta));
    } else if (id) {
      result.push_back(unregistered_item(folder, description(), meta));
    } else {
      result.push_back(local_item(folder, description()));
    }
  }
  for (const std::string& id : by_id.order)
    if (!seen.contains(id)) result.push_back(not_enabled_item(by_id.items.at(id)));
  // The mode filter runs after the merge and covers both parts. Not-enabled items carry no
  // availability_mode, so they count as "general" and survive "online".
  return json_answer(skill_list(filter_mode(std::move(result), mode)));
}

// pulled is true only when the user folder exists, the front-matter name passes the Plain rule and
// a folder of that name exists in it. The name check comes before the path join, so a name such as
// "../x" is never looked up. is_mine compares author_id with the caller's user_id.
Json market_entry(const fs::path& dir, const std::string& user_id, const std::optional<fs::path>& user_dir) {
  const SkillFrontMatter fm = parse_skill_front_matter(dir);
  std::error_code ec;
  const bool pulled = user_dir && fs::exists(*user_dir, ec) &&
                      !refuse_name("name", fm.name, NameRule::Plain) && fs::exists(*user_dir / fm.name, ec);
  Json entry = Json::object();
  entry["market_name"] = folder_name(dir);
  entry["skill_name"] = fm.name;
  entry["display_name"] = fm.name;
  entry["description"] = fm.description;
  entry["availability_mode"] = "general";
  entry["version"] = "0.0.0";
  entry["author"] = fm.author;
  entry["author_id"] = fm.author_id;
  entry["is_mine"] = fm.author_id == user_id;
  entry["pulled"] = pulled;
  return entry;
}

// Returns an empty array when the root is unset or has no market folder; every skill folder listed
// under market gives one entry.
Json list_market_folder(const std::string& user_id, const std::optional<fs::path>& user_dir) {
  Json entries = Json::array();
  const auto root = env_skills_path();
  std::error_code ec;
  if (!root || !fs::exists(*root / "market", ec)) return entries;
  for (const fs::path& dir : list_skill_folders(*root / "market")) entries.push_back(market_entry(dir, user_id, user_dir));
  return entries;
}

// Passes a remote error response through unchanged; a success is wrapped as a 200 JSON answer.
http::Response remote_answer(RemoteResult result) {
  return result ? json_answer(*result) : std::move(result.error());
}

http::Response skills_path_missing() { return error_response(500, "SKILLS_PATH not configured"); }

// Both the folder and its SKILL.md must exist; a failed check counts as false instead of throwing.
bool has_skill_md(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir, ec) && fs::exists(dir / "SKILL.md", ec);
}

// A copy of `source` put in place of `target` (a folder below the skills
// root `root`) as a whole.
std::expected<void, std::string> replace_with_copy(const fs::path& source, const fs::path& root, const fs::path& target,
                                                   const std::vector<std::pair<std::string, std::string>>& stamp) {
  auto area = Beneath::open_root(root);
  if (!area) return std::unexpected(area.error().message());
  const fs::path rel = target.lexically_relative(root);
  auto done = vq_core::skills::replace_folder(*area, rel, [&](const Beneath& staging) -> std::expected<void, std::string> {
    if (auto ec = vq_core::skills::copy_skill_folder(source, staging)) return std::unexpected(ec.message());
    if (!stamp.empty()) return stamp_front_matter(staging, stamp);
    return {};
  });
  if (!done) return std::unexpected(done.error().message);
  return {};
}

// Reads a request body or query before answering 501 with `message`.
template <class T>
http::Response not_implemented(const std::expected<T, http::Response>& input, std::string_view message) {
  if (!input) return input.error();
  return error_response(501, message);
}

}  // namespace

// Serializes `value` as the body of a 200 JSON response.
http::Response json_answer(const Json& value) { return http::Response::json(200, vq_infra::json::to_string(value)); }

// In local mode the query is forwarded to the remote "user-skills" call. Otherwise the user folder
// is listed. An unset SKILLS_PATH is logged and answered with an empty list, not an error.
awaitable<http::Response> user_skills(http::Request& req, const ProjectPathState&) {
  auto q = http::read_query<SkillListQuery>(req);
  if (!q) co_return std::move(q.error());
  if (is_local_mode()) {
    auto call = remote_get("user-skills", q->remote_query());
    co_return remote_answer(co_await std::move(call));
  }
  auto dir = user_folder(q->user_id);
  if (!dir) co_return std::move(dir.error());
  if (!*dir) {
    VQ_WARN(kTarget, "SKILLS_PATH not configured in cloud mode");
    co_return json_answer(skill_list(Json::array()));
  }
  // The path and mode are copied into the job, so the blocking work holds no references to the
  // request or the coroutine's locals.
  auto job = [dir = **dir, mode = q->mode] {
    return json_answer(skill_list(filter_mode(list_user_skill_folder(dir, UserItemForm::UserSkills), mode)));
  };
  co_return co_await answer_on_blocking(std::move(job));
}

// Merges the project's skill folders with the user's skills. In local mode the user items come
// from the remote call; otherwise they are read from the user folder inside the job.
awaitable<http::Response> project_skills(http::Request& req, const ProjectPathState& state) {
  auto q = http::read_query<SkillListQuery>(req);
  if (!q) co_return std::move(q.error());
  auto project = project_path_from_header(req.headers, state);
  if (!project) co_return std::move(project.error());
  // Called only so that a project path which cannot hold .velquin/.skills inside it is refused
  // before any work; the joined path itself is not used later.
  auto skills_dir = join_inside(*project, {".velquin", ".skills"});
  if (!skills_dir) co_return std::move(skills_dir.error());

  Json user_items = Json::array();
  std::optional<fs::path> user_dir;
  if (is_local_mode()) {
    auto call = remote_get("user-skills", q->remote_query());
    auto answer = co_await std::move(call);
    if (!answer) co_return std::move(answer.error());
    // Any remote answer that is not {"skills": [...]} leaves the user list empty instead of
    // failing.
    if (answer->is_object() && answer->contains("skills") && (*answer)["skills"].is_array())
      user_items = (*answer)["skills"];
  } else {
    auto dir = user_folder(q->user_id);
    if (!dir) co_return std::move(dir.error());
    user_dir = std::move(*dir);
  }
  auto job = [project = *project, user_dir, user_items = std::move(user_items), mode = q->mode] {
    // In cloud mode with SKILLS_PATH unset, user_dir stays empty, so `items` is the empty array
    // and only project folders appear.
    const Json items = user_dir ? list_user_skill_folder(*user_dir, UserItemForm::ProjectSkills) : user_items;
    return merge_project_skills(project, items, mode);
  };
  co_return co_await answer_on_blocking(std::move(job));
}

// Lists the project's skill folders alone, with skill_id and source taken from each folder's
// .meta.json when present and no user items merged in.
awaitable<http::Response> local_project_skills(http::Request& req, const ProjectPathState& state) {
  auto project = project_path_from_header(req.headers, state);
  if (!project) co_return std::move(project.error());
  auto skills_dir = join_inside(*project, {".velquin", ".skills"});
  if (!skills_dir) co_return std::move(skills_dir.error());
  auto job = [project = *project] {
    const auto found = project_skill_folders(project);
    if (!found) return error_response(500, found.error());
    Json items = Json::array();
    for (const std::string& name : found->names) {
      const Json meta = read_meta_json(*found->folder, fs::path(name) / ".meta.json").value_or(Json(nullptr));
      Json item = Json::object();
      item["skill_name"] = vq_infra::text::utf8_lossy(name);
      item["display_name"] = vq_infra::text::utf8_lossy(name);
      item["description"] = front_matter_description(*found->folder, fs::path(name) / "SKILL.md");
      item["skill_id"] = value_or_null(meta, "skill_id");
      item["source"] = text_or(meta, "source", "local");
      items.push_back(std::move(item));
    }
    return json_answer(skill_list(std::move(items)));
  };
  co_return co_await answer_on_blocking(std::move(job));
}

// In local mode the query goes to the remote "market" call. In cloud mode an unset SKILLS_PATH
// gives an empty user_dir and an empty market list.
awaitable<http::Response> market_skills(http::Request& req, const ProjectPathState&) {
  auto q = http::read_query<SkillListQuery>(req);
  if (!q) co_return std::move(q.error());
  if (is_local_mode()) {
    auto call = remote_get("market", q->remote_query());
    co_return remote_answer(co_await std::move(call));
  }
  auto dir = user_folder(q->user_id);
  if (!dir) co_return std::move(dir.error());
  auto job = [user_id = q->user_id, user_dir = std::move(*dir)] {
    return json_answer(skill_list(list_market_folder(user_id, user_dir)));
  };
  co_return co_await answer_on_blocking(std::move(job));
}

// Copies the user's skill folder to market/<skill_name>-<user_id>, so skill "lint" of user "u42"
// becomes "lint-u42". Both names are checked before any path is built, and author and author_id
// are stamped into the copy.
awaitable<http::Response> publish_skill(http::Request& req, const ProjectPathState&) {
  auto body = http::read_json_body<PublishSkillRequest>(req);
  if (!body) co_return std::move(body.error());
  const auto root = env_skills_path();
  if (!root) co_return skills_path_missing();
  if (auto refused = refuse_name("user_id", body->user_id, NameRule::UserId)) co_return std::move(*refused);
  if (auto refused = refuse_name("skill_name", body->skill_name, NameRule::Plain)) co_return std::move(*refused);
  auto source = join_inside(*root, {body->user_id, body->skill_name});
  if (!source) co_return std::move(source.error());
  const std::string market_name = body->skill_name + "-" + body->user_id;
  auto target = join_inside(*root, {"market", market_name});
  if (!target) co_return std::move(target.error());

  auto job = [root = *root, body = std::move(*body), source = std::move(*source), target = std::move(*target),
              market_name] {
    // Existence is checked inside the job, on the blocking side, just before copying; republishing
    // replaces the earlier market copy.
    if (!has_skill_md(source)) return error_response(404, "Skill not found: " + body.skill_name);
    auto copied = replace_with_copy(source, root, target, {{"author", body.user_name}, {"author_id", body.user_id}});
    if (!copied) return error_response(500, copied.error());
    VQ_INFO(kTarget, "Published skill '{}' to market as '{}'", body.skill_name, market_name);
    Json answer = Json::object();
    answer["success"] = true;
    answer["market_name"] = market_name;
    return json_answer(answer);
  };
  co_return co_await answer_on_blocking(std::move(job));
}

// Removes market/<skill_name>-<user_id>. join_inside only refuses a bad name; the removal itself
// goes through a relative path beneath the opened root.
awaitable<http::Response> unpublish_skill(http::Request& req, const ProjectPathState&) {
  auto body = http::read_json_body<UnpublishSkillRequest>(req);
  if (!body) co_return std::move(body.error());
  const auto root = env_skills_path();
  if (!root) co_return skills_path_missing();
  if (auto refused = refuse_name("user_id", body->user_id, NameRule::UserId)) co_return std::move(*refused);
  if (auto refused = refuse_name("skill_name", body->skill_name, NameRule::Plain)) co_return std::move(*refused);
  const std::string market_name = body->skill_name + "-" + body->user_id;
  auto folder = join_inside(*root, {"market", market_name});
  if (!folder) co_return std::move(folder.error());

  auto job = [root = *root, market_name] {
    // Removed beneath the skills root: a link at the name goes itself.
    auto skills = vq_infra::fs::Beneath::open_root(root);
    if (!skills) return error_response(500, skills.error().message());
    const fs::path rel = fs::path("market") / market_name;
    // lstat finds a link at the name without following it. When nothing is there, the answer is
    // still success, so unpublishing twice gives the same answer.
    if (skills->lstat(rel)) {
      if (auto ec = skills->remove_tree(rel)) return error_response(500, ec.message());
      VQ_INFO(kTarget, "Unpublished skill '{}' from market", market_name);
    }
    Json answer = Json::object();
    answer["success"] = true;
    answer["market_name"] = market_name;
    return json_answer(answer);
  };
  co_return co_await answer_on_blocking(std::move(job));
}

// Copies a market folder into the user's folder under the name in the market copy's SKILL.md, not
// under the market name. Pulling "lint-u42" whose front matter says "lint" writes
// <root>/<user_id>/lint.
awaitable<http::Response> pull_market_skill(http::Request& req, const ProjectPathState&) {
  auto body = http::read_json_body<PullSkillRequest>(req);
  if (!body) co_return std::move(body.error());
  const auto root = env_skills_path();
  if (!root) co_return skills_path_missing();
  if (auto refused = refuse_name("user_id", body->user_id, NameRule::UserId)) co_return std::move(*refused);
  if (auto refused = refuse_name("market_skill_name", body->market_skill_name, NameRule::Plain))
    co_return std::move(*refused);
  auto source = join_inside(*root, {"market", body->market_skill_name});
  if (!source) co_return std::move(source.error());

  auto job = [root = *root, body = std::move(*body), source = std::move(*source)] {
    if (!has_skill_md(source)) return error_response(404, "Market skill not found: " + body.market_skill_name);
    // The copy is named by its front matter, a name from the file, checked as any other.
    const std::string name = parse_skill_front_matter(source).name;
    if (auto refused = refuse_name("name", name, NameRule::Plain)) return std::move(*refused);
    auto target = join_inside(root, {body.user_id, name});
    if (!target) return std::move(target.error());
    // An existing user skill of that name is replaced as a whole, and no front matter is stamped.
    auto copied = replace_with_copy(source, root, *target, {});
    if (!copied) return error_response(500, copied.error());
    VQ_INFO(kTarget, "Pulled market skill '{}' to user '{}' as '{}'", body.market_skill_name, body.user_id, name);
    Json answer = Json::object();
    answer["success"] = true;
    answer["skill_name"] = name;
    return json_answer(answer);
  };
  co_return co_await answer_on_blocking(std::move(job));
}

awaitable<http::Response> skill_detail(http::Request& req, const ProjectPathState&) {
  co_return not_implemented(http::read_query<SkillDetailQuery>(req),
                            "Skill detail endpoint requires SkillService (MySQL + COS) - not yet implemented");
}

awaitable<http::Response> edit_skill(http::Request& req, const ProjectPathState&) {
  co_return not_implemented(http::read_json_body<EditSkillRequest>(req),
                            "Skill edit endpoint requires SkillService (MySQL) - not yet implemented");
}

awaitable<http::Response> delete_skill(http::Request& req, const ProjectPathState&) {
  co_return not_implemented(http::read_json_body<SkillRef>(req),
                            "Skill delete endpoint requires SkillService (MySQL + COS) - not yet implemented");
}

awaitable<http::Response> purge_skill(http::Request& req, const ProjectPathState&) {
  co_return not_implemented(http::read_json_body<PurgeSkillRequest>(req),
                            "Skill purge endpoint requires SkillService (MySQL + COS) - not yet implemented");
}

awaitable<http::Response> star_skill(http::Request& req, const ProjectPathState&) {
  co_return not_implemented(http::read_json_body<SkillRef>(req),
                            "Skill star endpoint requires SkillService (MySQL) - not yet implemented");
}

awaitable<http::Response> unstar_skill(http::Request& req, const ProjectPathState&) {
  co_return not_implemented(http::read_json_body<SkillRef>(req),
                            "Skill unstar endpoint requires SkillService (MySQL) - not yet implemented");
}

// Forwards to the remote "versions" call in local mode; in cloud mode it answers 501.
awaitable<http::Response> skill_versions(http::Request& req, const ProjectPathState&) {
  auto q = http::read_query<SkillVersionsQuery>(req);
  if (!q) co_return std::move(q.error());
  if (is_local_mode()) {
    auto call = remote_get("versions", {{"skill_id", q->skill_id}});
    co_return remote_answer(co_await std::move(call));
  }
  co_return error_response(501, "Skill versions endpoint requires SkillService (MySQL) - not yet implemented");
}

awaitable<http::Response> skill_tags(http::Request& req, const ProjectPathState&) {
  co_return not_implemented(http::read_query<NoQuery>(req),
                            "Skill tags endpoint requires SkillService (MySQL) - not yet implemented");
}

awaitable<http::Response> set_skill_tags(http::Request& req, const ProjectPathState&) {
  co_return not_implemented(http::read_json_body<SetSkillTagsRequest>(req),
                            "Skill set-tags endpoint requires SkillService (MySQL) - not yet implemented");
}

// Each handler is bound to the same shared_ptr, so the state lives as long as any registered
// handler, and every call receives it dereferenced.
http::Router routes(std::shared_ptr<const ProjectPathState> state) {
  using Fn = awaitable<http::Response> (*)(http::Request&, const ProjectPathState&);
  const auto bind = [state](Fn fn) -> http::Handler {
    return [state, fn](http::Request& req) { return fn(req, *state); };
  };
  http::Router r;
  r.get("/skills/user-skills", bind(user_skills));
  r.get("/skills/detail", bind(skill_detail));
  r.get("/skills/project-skills", bind(project_skills));
  r.get("/skills/local-project-skills", bind(local_project_skills));
  r.post("/skills/enable", bind(enable_skill));
  r.post("/skills/sync", bind(sync_skill));
  r.post("/skills/disable", bind(disable_skill));
  r.post("/skills/delete", bind(delete_skill));
  r.post("/skills/purge", bind(purge_skill));
  r.post("/skills/remote-sync", bind(remote_sync));
  r.post("/skills/remote-download", bind(remote_download));
  r.get("/skills/market", bind(market_skills));
  r.post("/skills/publish", bind(publish_skill));
  r.post("/skills/pull", bind(pull_market_skill));
  r.post("/skills/unpublish", bind(unpublish_skill));
  r.post("/skills/star", bind(star_skill));
  r.post("/skills/unstar", bind(unstar_skill));
  r.get("/skills/versions", bind(skill_versions));
  r.post("/skills/edit", bind(edit_skill));
  r.get("/skills/tags", bind(skill_tags));
  r.post("/skills/set-tags", bind(set_skill_tags));
  return r;
}

}  // namespace vq_server::api::skills
