// Changing a project's skills (enable, sync, disable) and the store side of
// enable and sync (remote-download, remote-sync).
#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <map>

#include "core/skills/staging.h"
#include "core/skills/folders.h"
#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "server/api/skills_handlers.h"
#include "server/api/skills_readers.h"
#include "server/http/extract.h"
#include "infra/text/base64.h"
#include "server/services/files/io.h"

namespace vq_server::api::skills {

namespace fs = std::filesystem;
using vq_infra::json::Json;
using vq_infra::json::RecordReader;

namespace {

// Log target passed to VQ_INFO by the handlers below.
constexpr const char* kTarget = "vq_server::api::skills";

// Body of enable: both ids are required and are forwarded to the remote "remote-download" call.
struct EnableSkillRequest {
  static constexpr std::string_view json_name = "EnableSkillRequest";
  std::string user_id, skill_id;
  static EnableSkillRequest read_json(RecordReader& r) {
    EnableSkillRequest e;
    e.user_id = r.required<std::string>("user_id");
    e.skill_id = r.required<std::string>("skill_id");
    return e;
  }
};

// Requires both ids to be present as strings but keeps neither, so it only rejects malformed
// bodies.
struct RemoteDownloadRequest {
  static constexpr std::string_view json_name = "RemoteDownloadRequest";
  static RemoteDownloadRequest read_json(RecordReader& r) {
    r.required<std::string>("user_id");
    r.required<std::string>("skill_id");
    return {};
  }
};

using FileMap = std::map<std::string, std::string>;

// `user_id` and `project_name` are checked and dropped; only `meta` and the `files` map (entry
// name to base64 text) are kept for unpacking.
struct RemoteSyncRequest {
  static constexpr std::string_view json_name = "RemoteSyncRequest";
  std::optional<Json> meta;
  FileMap files;
  static RemoteSyncRequest read_json(RecordReader& r) {
    RemoteSyncRequest s;
    r.required<std::string>("user_id");
    r.optional<std::string>("project_name");
    s.meta = r.optional<Json>("meta");
    s.files = r.required<FileMap>("files");
    return s;
  }
};

// `version` falls back to "0.0.0" when sent remotely; `chat_name` may stand in for the project
// name; `availability_mode` is forwarded only when present.
struct SyncSkillRequest {
  static constexpr std::string_view json_name = "SyncSkillRequest";
  std::string user_id, skill_name;
  std::optional<std::string> version, chat_name, availability_mode;
  static SyncSkillRequest read_json(RecordReader& r) {
    SyncSkillRequest s;
    s.user_id = r.required<std::string>("user_id");
    s.skill_name = r.required<std::string>("skill_name");
    s.version = r.optional<std::string>("version");
    s.chat_name = r.optional<std::string>("chat_name");
    s.availability_mode = r.optional<std::string>("availability_mode");
    return s;
  }
};

// `skill_name` is the only member, which is all read_skill_in_project needs.
struct DisableSkillRequest {
  static constexpr std::string_view json_name = "DisableSkillRequest";
  std::string skill_name;
  static DisableSkillRequest read_json(RecordReader& r) {
    DisableSkillRequest d;
    d.skill_name = r.required<std::string>("skill_name");
    return d;
  }
};

// Every entry name of a file map, checked before anything is written.
std::optional<http::Response> refuse_entries(const FileMap& files) {
  // Returns the first refused name's response; an empty map passes. Callers run this before any
  // folder or file is created, so a bad entry leaves nothing half-written.
  for (const auto& [name, content] : files)
    if (auto refused = refuse_name("file path", name, NameRule::EntryPath)) return refused;
  return std::nullopt;
}

struct UnpackFault {
  // Which step of unpack_files failed: callers map Decode to its own text or status (400 in
  // remote_sync), and Parent and Write to server faults.
  enum class Step { Parent, Decode, Write } step;
  std::string entry;
  std::string message;
};

using vq_infra::fs::Beneath;

// The skill folder `name` of a project, opened beneath the project; a link
// at any of its names leads nowhere.
vq_infra::fs::FsResult<Beneath> open_project_skill(const fs::path& project, const std::string& name) {
  // Open the project first so the folder path is resolved beneath it, not through the plain
  // filesystem.
  auto root = Beneath::open_root(project);
  if (!root) return std::unexpected(root.error());
  return root->open_folder(fs::path(".velquin") / ".skills" / name);
}

// Writes every entry of `files` (checked names, base64 contents) below the
// open folder `root`, each created and written beneath it.
std::optional<UnpackFault> unpack_files(const Beneath& root, const FileMap& files) {
  // Entries go in std::map key order. The first failing entry stops the loop, and entries written
  // before it stay written.
  for (const auto& [name, content] : files) {
    std::string relative = name;
    // Backslashes become slashes, so "docs\\a.md" is written as the file "a.md" inside the folder
    // "docs".
    for (char& c : relative) c = c == '\\' ? '/' : c;
    const fs::path rel(relative);
    // The parent is made before decoding, so an entry with bad base64 can still leave its parent
    // folder behind.
    if (auto ec = root.create_directories(rel.parent_path()))
      return UnpackFault{UnpackFault::Step::Parent, name, ec.message()};
    // Decoding happens per entry, so an invalid entry is found only after every earlier entry has
    // been written.
    auto bytes = vq_infra::text::base64_decode(content);
    if (!bytes) return UnpackFault{UnpackFault::Step::Decode, name, bytes.error()};
    if (auto ec = root.replace_file(rel, *bytes))
      return UnpackFault{UnpackFault::Step::Write, name, services::files::os_error_text(ec)};
  }
  return std::nullopt;
}

// `.meta.json` of the open folder `dir` (a staging or scratch folder this server made).
std::expected<void, std::string> write_meta(const Beneath& dir, const Json& meta) {
  // Replaces any existing `.meta.json` with the value as pretty-printed JSON text.
  if (auto ec = dir.replace_file(".meta.json", vq_infra::json::to_string_pretty(meta)))
    return std::unexpected(services::files::os_error_text(ec));
  return {};
}

// `.meta.json` of the skill `name` in a project, written beneath the project:
// a link there that leads out of it is refused, never written through.
std::expected<void, std::string> write_project_meta(const fs::path& project, const std::string& name, const Json& meta) {
  // The project root is opened again on each call, since this runs on the blocking pool apart from
  // any earlier open.
  auto root = Beneath::open_root(project);
  if (!root) return std::unexpected(root.error().message());
  const fs::path rel = fs::path(".velquin") / ".skills" / name / ".meta.json";
  if (auto ec = root->replace_file(rel, vq_infra::json::to_string_pretty(meta)))
    return std::unexpected(services::files::os_error_text(ec));
  return {};
}

// A scratch folder in the system's temporary folder, removed with the request.
class ScratchDir {
 public:
  // On failure the caller gets the error text, and no ScratchDir exists to clean up.
  static std::expected<ScratchDir, std::string> create() {
    std::error_code ec;
    // mkdtemp rewrites the trailing "XXXXXX" in place, so `pattern` holds the real folder path
    // once it succeeds.
    std::string pattern = (fs::temp_directory_path(ec) / "vq-skill-XXXXXX").string();
    if (ec) return std::unexpected(ec.message());
    // mkdtemp reports failure through errno, which is turned into its message here.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return ScratchDir(pattern);
  }
  // The source is left with an empty path, so its destructor removes nothing and the folder is
  // removed once, by the new owner.
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  // Assignment is deleted, so an owned folder can never be overwritten and leaked.
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    // The folder is this server's own, made by mkdtemp: a path, not a request's.
    std::error_code ignored;
    // Removal errors are ignored because a destructor has no way to report them.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The file map of a download answer: a missing or null `files` is empty;
// anything else but an object of texts is a fault of the answer.
std::expected<FileMap, std::string> download_files(const Json& answer) {
  FileMap files;
  const auto it = answer.find("files");
  // With {"files": null}, the result is an empty map, and the install holds only `.meta.json` when
  // a meta is given.
  if (it == answer.end() || it->is_null()) return files;
  if (!it->is_object()) return std::unexpected(std::string("files is not an object of base64 texts"));
  for (const auto& [name, content] : it->items()) {
    // A non-string value fails the whole map rather than skipping that entry.
    if (!content.is_string()) return std::unexpected(fmt::format("content of {} is not base64 text", name));
    files[name] = content.get<std::string>();
  }
  return files;
}

// Puts the downloaded skill `name` in place of the project's copy, every
// folder and file made beneath the project.
std::expected<void, std::string> install_download(const fs::path& project, const std::string& name,
                                                  const FileMap& files, const std::optional<Json>& meta) {
  // Every failure text of the install starts with "Failed to unpack skill files" except the meta
  // failure.
  auto root = Beneath::open_root(project);
  if (!root) return std::unexpected("Failed to unpack skill files: " + root.error().message());
  // The callback sets this flag so that the error coming back from replace_folder can be given the
  // meta prefix instead.
  bool meta_failed = false;
  const fs::path target = fs::path(".velquin") / ".skills" / name;
  // The files are written into a staging folder handed to the callback; replace_folder then puts
  // it in place of `target` when the callback succeeds.
  auto done = vq_core::skills::replace_folder(*root, target, [&](const Beneath& staging) -> std::expected<void, std::string> {
    if (auto fault = unpack_files(staging, files)) {
      if (fault->step == UnpackFault::Step::Decode)
        return std::unexpected(fmt::format("Failed to decode base64 for {}: {}", fault->entry, fault->message));
      if (fault->step == UnpackFault::Step::Write)
        return std::unexpected(fmt::format("Failed to write file {}: {}", fault->entry, fault->message));
      // Parent faults pass on their bare text, and the generic unpack prefix is added further
      // down.
      return std::unexpected(fault->message);
    }
    if (meta) {
      if (auto written = write_meta(staging, *meta); !written) {
        meta_failed = true;
        return std::unexpected(written.error());
      }
    }
    return {};
  });
  if (done) return {};
  if (meta_failed) return std::unexpected("Failed to write .meta.json: " + done.error().message);
  return std::unexpected("Failed to unpack skill files: " + done.error().message);
}

// The project's skill folder for `name`, refused when the name or the path could lead elsewhere.
std::expected<fs::path, http::Response> project_skill_dir(const fs::path& project, const std::string& name) {
  // The name is checked by the ProjectSkill rule first, then joined under `.velquin/.skills` with
  // join_inside.
  if (auto refused = refuse_name("skill_name", name, NameRule::ProjectSkill)) return std::unexpected(std::move(*refused));
  return join_inside(project, {".velquin", ".skills", name});
}

// Every regular file below the folder `rel` of the open skill folder `skill`
// as relative path and base64 text, in listing order, folders first-seen
// depth first; links and what is neither a file nor a folder (a FIFO, a
// device) are left out, never opened.
std::optional<std::string> pack_folder(const Beneath& skill, const fs::path& rel, Json& files) {
  // A folder that cannot be listed adds nothing and is not an error, so the answer may hold fewer
  // files than the folder does.
  auto names = vq_core::skills::entry_names(skill, rel);
  if (!names) return std::nullopt;  // what was listed so far is what is sent
  for (const std::string& name : *names) {
    const fs::path entry = rel / name;
    const auto st = skill.lstat(entry);
    // An entry that cannot be lstat'ed, for example because it is gone by now, is skipped.
    if (!st) continue;
    // lstat does not follow links, so a link is neither S_ISDIR nor S_ISREG and is passed over.
    // Folders are packed by recursing before the next name.
    if (S_ISDIR(st->st_mode)) {
      if (auto error = pack_folder(skill, entry, files)) return error;
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    // The key is the relative path as lossy UTF-8, for example "docs/a.md", matching the entry
    // names that unpack_files expects.
    const std::string shown = vq_infra::text::utf8_lossy(entry.native());
    auto bytes = vq_core::skills::read_file_bytes(skill, entry);
    // A file that cannot be read stops the whole pack, unlike a folder that cannot be listed.
    if (!bytes) return fmt::format("Failed to read file {}: {}", shown, bytes.error());
    files[shown] = vq_infra::text::base64_encode(*bytes);
  }
  return std::nullopt;
}

std::expected<Json, std::string> pack_files(const Beneath& skill) {
  Json files = Json::object();
  // Starts from the empty relative path, meaning the skill folder itself.
  if (auto error = pack_folder(skill, fs::path(), files)) return std::unexpected(*error);
  return files;
}

// A request about one skill of a project: its body, the project, and the
// skill's folder there.
template <class Body>
struct SkillInProject {
  Body body;
  fs::path project;
  fs::path dir;
};

// Checks are made in order: body, then the X-Project-Path header, then the skill name. A request
// failing several checks gets the first one's response. `Body` needs a `skill_name` member.
template <class Body>
std::expected<SkillInProject<Body>, http::Response> read_skill_in_project(const http::Request& req,
                                                                          const ProjectPathState& state) {
  auto body = http::read_json_body<Body>(req);
  if (!body) return std::unexpected(std::move(body.error()));
  auto project = project_path_from_header(req.headers, state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto dir = project_skill_dir(*project, body->skill_name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return SkillInProject<Body>{std::move(*body), std::move(*project), std::move(*dir)};
}

}  // namespace

// Only local mode is carried; elsewhere the answer is 501, but only after the body and project
// header are checked.
awaitable<http::Response> enable_skill(http::Request& req, const ProjectPathState& state) {
  auto body = http::read_json_body<EnableSkillRequest>(req);
  if (!body) co_return std::move(body.error());
  auto project = project_path_from_header(req.headers, state);
  if (!project) co_return std::move(project.error());
  if (!is_local_mode())
    co_return error_response(501, "SkillService.enable_skill() not yet implemented (requires MySQL + COS)");

  Json ask = Json::object();
  ask["user_id"] = body->user_id;
  ask["skill_id"] = body->skill_id;
  // The store decides the skill's name and files; only the ids come from the request.
  auto call = remote_post("remote-download", std::move(ask));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::move(answer.error());

  // find is called only on an object, and end() of the same value serves as the "not found" mark
  // otherwise.
  const auto name_it = answer->is_object() ? answer->find("skill_name") : answer->end();
  if (!answer->is_object() || name_it == answer->end() || !name_it->is_string())
    co_return error_response(500, "Remote response missing skill_name");
  const std::string name = name_it->get<std::string>();
  // The name from the remote answer goes through the same name rule as a request's name before it
  // becomes a path.
  auto target = project_skill_dir(*project, name);
  if (!target) co_return std::move(target.error());
  auto files = download_files(*answer);
  if (!files) co_return error_response(500, "Failed to unpack skill files: " + files.error());
  // Every file name from the answer is checked before the blocking job writes anything.
  if (auto refused = refuse_entries(*files)) co_return std::move(*refused);
  std::optional<Json> meta;
  if (answer->contains("meta")) meta = (*answer)["meta"];
  const auto source_it = answer->find("source");
  // A missing or non-string `source` is reported as "user".
  const std::string source = source_it != answer->end() && source_it->is_string() ? source_it->get<std::string>() : "user";

  // Everything is captured by value because the job runs on the blocking pool, after this
  // coroutine's locals may have moved on.
  auto job = [project = *project, files = std::move(*files), meta = std::move(meta), name, source] {
    if (auto installed = install_download(project, name, files, meta); !installed)
      return error_response(500, installed.error());
    VQ_INFO(kTarget, "Enabled skill '{}' via remote download", name);
    Json out = Json::object();
    out["success"] = true;
    out["skill_name"] = name;
    out["source"] = source;
    return json_answer(out);
  };
  co_return co_await answer_on_blocking(std::move(job));
}

awaitable<http::Response> sync_skill(http::Request& req, const ProjectPathState& state) {
  auto in = read_skill_in_project<SyncSkillRequest>(req, state);
  if (!in) co_return std::move(in.error());
  // These point into `in`, which lives in the coroutine frame across each co_await below.
  const SyncSkillRequest* body = &in->body;
  const fs::path* skill_dir = &in->dir;
  {
    std::error_code ec;
    // Both the folder and its SKILL.md must exist; an error from exists counts as absent, and the
    // answer is 404.
    if (!fs::exists(*skill_dir, ec) || !fs::exists(*skill_dir / "SKILL.md", ec))
      co_return error_response(404, "Skill not found in project: " + body->skill_name);
  }
  std::optional<std::string> project_name;
  // A chat named "Coding Session" counts as no chat name, so the project name comes from the
  // request headers instead.
  if (body->chat_name && *body->chat_name != "Coding Session")
    project_name = body->chat_name;
  else
    project_name = project_name_from_header(req.headers);
  // This comes after the 404 check, so a missing skill is answered 404 even outside local mode.
  if (!is_local_mode()) co_return error_response(501, "Skill sync in cloud mode requires SkillService (not yet implemented)");

  struct Packed {
    std::expected<Json, std::string> files;
    std::optional<Json> meta;
  };
  // Packing reads from disk on the blocking pool; a skill without a readable `.meta.json` is sent
  // with meta null.
  auto pack = [project = in->project, name = body->skill_name]() -> Packed {
    auto skill = open_project_skill(project, name);
    if (!skill) return Packed{std::unexpected(skill.error().message()), std::nullopt};
    return Packed{pack_files(*skill), read_meta_json(*skill, ".meta.json")};
  };
  Packed packed;
  // An exception from the pool is turned into a pack failure, and so into a 500 below.
  try {
    auto task = vq_infra::blocking(std::move(pack));
    packed = co_await std::move(task);
  } catch (const std::exception& e) {
    packed.files = std::unexpected(std::string(e.what()));
  }
  if (!packed.files) co_return error_response(500, "Failed to pack skill files: " + packed.files.error());

  Json request = Json::object();
  request["user_id"] = body->user_id;
  // Example: a request without a version is synced as "0.0.0".
  request["version"] = body->version.value_or("0.0.0");
  request["project_name"] = vq_infra::json::or_null(project_name);
  request["meta"] = packed.meta.value_or(Json(nullptr));
  request["files"] = std::move(*packed.files);
  if (body->availability_mode) request["availability_mode"] = *body->availability_mode;
  auto call = remote_post("remote-sync", std::move(request));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::move(answer.error());

  // Runs after the remote answer. `skill_id` and `version` are copied only when the answer carries
  // them as strings. For example, an answer without `version` plus a request version "1.0" records
  // "1.0".
  auto update = [project = in->project, answer = *answer, version = body->version, name = body->skill_name] {
    auto skill = open_project_skill(project, name);
    // A missing folder or meta file starts from an empty object. A meta that is not an object is
    // written back unchanged.
    Json meta = (skill ? read_meta_json(*skill, ".meta.json") : std::nullopt).value_or(Json::object());
    if (meta.is_object()) {
      if (answer.is_object() && answer.contains("skill_id") && answer["skill_id"].is_string())
        meta["skill_id"] = answer["skill_id"];
      if (answer.is_object() && answer.contains("version") && answer["version"].is_string())
        meta["version"] = answer["version"];
      else if (version)
        meta["version"] = *version;
    }
    if (auto written = write_project_meta(project, name, meta); !written)
      return error_response(500, "Failed to update .meta.json: " + written.error());
    VQ_INFO(kTarget, "Synced skill '{}' via remote", name);
    // A successful update answers with the remote answer exactly as received.
    return json_answer(answer);
  };
  co_return co_await answer_on_blocking(std::move(update));
}

awaitable<http::Response> disable_skill(http::Request& req, const ProjectPathState& state) {
  auto in = read_skill_in_project<DisableSkillRequest>(req, state);
  if (!in) co_return std::move(in.error());

  auto job = [name = in->body.skill_name, project = in->project] {
    // A name listed among the global skills is refused with 403, even when the project holds its
    // own folder of that name.
    if (const auto root = vq_core::skills::env_skills_path(); root && global_skill_names(*root).contains(name))
      return error_response(403, "Cannot disable global skill: " + name);
    // Removed beneath the project: a link at the skill's name goes itself,
    // and nothing above it is followed out of the project.
    auto root = vq_infra::fs::Beneath::open_root(project);
    if (!root) return error_response(500, root.error().message());
    const fs::path rel = fs::path(".velquin") / ".skills" / name;
    // lstat does not follow a link at the skill's name, so a link is removed as itself.
    if (auto status = root->lstat(rel)) {
      // A file where the skill folder should be is not removed as a folder.
      if (!S_ISDIR(status->st_mode) && !S_ISLNK(status->st_mode))
        return error_response(500, std::make_error_code(std::errc::not_a_directory).message());
      if (auto ec = root->remove_tree(rel)) return error_response(500, ec.message());
      VQ_INFO(kTarget, "Disabled skill '{}' from project {}", name, project.string());
    } else if (status.error() != std::errc::no_such_file_or_directory) {
      return error_response(500, status.error().message());
    }
    Json out = Json::object();
    out["success"] = true;
    out["skill_name"] = name;
    return json_answer(out);
  };
  co_return co_await answer_on_blocking(std::move(job));
}

// The project state is unused: everything happens in a scratch folder, and nothing is written
// under a project.
awaitable<http::Response> remote_sync(http::Request& req, const ProjectPathState&) {
  auto body = http::read_json_body<RemoteSyncRequest>(req);
  if (!body) co_return std::move(body.error());
  // Names are checked before the scratch folder is even made.
  if (auto refused = refuse_entries(body->files)) co_return std::move(*refused);

  auto job = [body = std::move(*body)] {
    auto scratch = ScratchDir::create();
    if (!scratch) return error_response(500, "Failed to create temp dir: " + scratch.error());
    auto folder = Beneath::open_root(scratch->path());
    // Inside the scratch folder this server just made.
    const std::error_code ec = folder ? folder->make_directory("skill") : folder.error();
    if (ec) return error_response(500, "Failed to create skill dir: " + ec.message());
    auto skill = folder->open_folder("skill");
    if (!skill) return error_response(500, "Failed to create skill dir: " + skill.error().message());
    if (auto fault = unpack_files(*skill, body.files)) {
      switch (fault->step) {
        case UnpackFault::Step::Parent: return error_response(500, "Failed to create parent dir: " + fault->message);
        // Only bad base64 is a client fault (400); folder and write failures stay 500.
        case UnpackFault::Step::Decode: return error_response(400, "Failed to decode base64: " + fault->message);
        case UnpackFault::Step::Write: return error_response(500, "Failed to write file: " + fault->message);
      }
    }
    if (body.meta) {
      if (auto written = write_meta(*skill, *body.meta); !written)
        return error_response(500, "Failed to write .meta.json: " + written.error());
    }
    // Once every file and the meta have been written, the answer is still 501. The scratch folder
    // is removed when `scratch` goes out of scope.
    return error_response(501, "SkillService.sync_skill() not yet implemented (requires MySQL + COS)");
  };
  co_return co_await answer_on_blocking(std::move(job));
}

awaitable<http::Response> remote_download(http::Request& req, const ProjectPathState&) {
  // The body is checked for both ids, and nothing from it is used.
  auto body = http::read_json_body<RemoteDownloadRequest>(req);
  if (!body) co_return std::move(body.error());
  auto job = [] {
    auto scratch = ScratchDir::create();
    if (!scratch) return error_response(500, "Failed to create temp dir: " + scratch.error());
    std::error_code ec;
    // Made with std::filesystem, not beneath a root, since the folder is mkdtemp's own.
    fs::create_directory(scratch->path() / "skill", ec);  // inside the scratch folder this server just made
    if (ec) return error_response(500, "Failed to create dest dir: " + ec.message());
    // The scratch folder is removed as the job returns this 501.
    return error_response(501, "SkillService.enable_skill() not yet implemented (requires MySQL + COS)");
  };
  co_return co_await answer_on_blocking(std::move(job));
}

}  // namespace vq_server::api::skills
