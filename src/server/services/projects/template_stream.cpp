/*
 * Streams a project's creation from a template archive as server-sent events.
 * create_from_template_stream answers 200 at once and, inside the stream, runs a TemplateCreation
 * and a frame writer side by side over an unbuffered channel, so each event is produced only as
 * fast as the client takes it. The creation emits the step definitions, then step updates for
 * init, setup and startup, and ends with an error event or a complete event; a failure at init or
 * setup stops the stream there, while a startup failure is still followed by complete. The empty
 * frame marks the end for the writer.
 */
#include "server/services/projects/template_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "infra/fs/beneath.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"
#include "infra/text/debug_form.h"
#include "server/services/git/backend.h"
#include "server/services/projects/lifecycle.h"
#include "server/services/projects/project_folder.h"
#include "server/services/projects/setup.h"
#include "server/services/projects/template_runner.h"
#include "server/services/projects/templates.h"

namespace vq_server::services::projects {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vq_infra::json::Json;
using vq_infra::json::ValueRef;

namespace {

constexpr const char* kTarget = "vq_server::api::projects::templates";
constexpr auto kKeepAlive = std::chrono::seconds(10);
using FrameChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// Accepts deploy_config as null (absent), a JSON string kept unparsed for validate_deploy_config,
// or an object whose deploy_type is a string; any other value, such as an object without
// deploy_type or a number, is reported through v.fail.
std::optional<Json> read_deploy_config(const ValueRef& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return Json(v.text());
  if (v.is_object()) {
    Json object = v.to_json();
    auto type = object.find("deploy_type");
    if (type != object.end() && type->is_string()) return object;
  }
  v.fail("data did not match any variant of untagged enum DeployConfig");
  return std::nullopt;
}

// The three step ids here are the ones the later step_update events use; their estimates 5 + 25 +
// 60 add up to the 90 given as the total.
Json steps_definition(const std::string& display_name) {
  auto step = [](const char* id, const char* label, const char* description, const char* icon, int duration) {
    Json s = Json::object();
    s["id"] = id;
    s["label"] = label;
    s["description"] = description;
    s["icon"] = icon;
    s["estimated_duration"] = duration;
    return s;
  };
  Json event = Json::object();
  event["type"] = "steps_definition";
  event["steps"] = Json::array({step("init", "Initialize Workspace", "Validating configuration and creating workspace directory", "FolderPlus", 5),
                                step("setup", "Setup Template", "Downloading and extracting template files", "Package", 25),
                                step("startup", "Start Project", "Installing dependencies and starting services", "Play", 60)});
  Json metadata = Json::object();
  metadata["project_type"] = "template";
  metadata["template_name"] = display_name;
  metadata["estimated_total_duration"] = 90;
  event["metadata"] = std::move(metadata);
  return event;
}

// Only the text "true" in any letter case turns local service startup on: "TRUE" does, "1" or an
// unset variable does not.
bool local_service_mode() {
  const char* value = vq_infra::process::env_setting("ENABLE_LOCAL_TESSARY");
  std::string mode = value ? value : "";
  std::ranges::transform(mode, mode.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return mode == "true";
}

// One creation; every `send` waits until the writer has taken the frame.
class TemplateCreation {
 public:
  TemplateCreation(CreateProjectFromTemplateRequest request, fs::path project, FrameChannel& frames)
      : req_(std::move(request)), project_(std::move(project)), frames_(frames) {}

  // Each failure before the template is in place sends a failed step update and an error event and
  // returns, which ends the stream without a complete event.
  asio::awaitable<void> run() {
    const std::string display = req_.project_name.value_or(req_.project_id);
    co_await send(steps_definition(display));
    co_await send(step_update_event("init", "in_progress", "Validating configuration and creating workspace directory..."));
    std::optional<Json> config;
    // The configuration is checked before the folder is made, so an invalid one leaves nothing on
    // disk.
    if (req_.deploy_config) {
      auto valid = validate_deploy_config(*req_.deploy_config);
      if (!valid) {
        co_await send(step_update_event("init", "failed", "Configuration validation failed: " + valid.error()));
        co_await send(error_event("Invalid deployment configuration: " + valid.error(), "CONFIG_VALIDATION_FAILED", "init"));
        co_return;
      }
      config = std::move(*valid);
    }
    bool created = false;
    if (auto ec = make_project_folder(project_, &created)) {
      const std::string message = "Failed to initialize workspace: " + ec.message();
      co_await send(step_update_event("init", "failed", message));
      co_await send(error_event(message, "INIT_FAILED", "init"));
      co_return;
    }
    VQ_INFO(kTarget, "Created workspace directory: {}", project_.string());
    Json init_data = Json::object();
    init_data["deploy_type"] = config ? (*config)["deploy_type"] : Json("none");
    init_data["has_config"] = req_.deploy_config.has_value();
    co_await send(step_update_event("init", "completed", "Workspace initialized successfully", std::nullopt, init_data));

    // Setup progress goes 0 at download, 50 at extraction and 100 when done.
    co_await send(step_update_event("setup", "in_progress", "Downloading template package...", 0u));
    const fs::path archive = project_ / vq_infra::fs::bounded_name("temp_template_", req_.project_id, ".zip");
    auto setup = co_await download_template(req_.template_url, archive);
    if (setup) {
      co_await send(step_update_event("setup", "in_progress", "Extracting template files...", 50u));
      // The extraction result replaces the download result, so the single check below handles a
      // failure of either.
      setup = co_await extract_template(archive, project_);
    }
    if (!setup) {
      // The events carry the outer text only; the reason stays in the log.
      VQ_WARN(kTarget, "Template setup of project {} failed: {}", req_.project_id, setup.error().long_form());
      co_await send(step_update_event("setup", "failed", "Setup failed: " + setup.error().message));
      co_await send(error_event("Failed to setup template: " + setup.error().message, "SETUP_FAILED", "setup"));
      // Only what this stream created goes: a project that was there before stays.
      if (created) (void)remove_project_folder(project_);
      else if (auto folder = vq_infra::fs::Beneath::open_root(project_)) (void)folder->remove_file(archive.filename());
      co_return;
    }
    co_await send(step_update_event("setup", "completed", "Template setup completed successfully", 100u));
    // Nothing after setup can stop the complete event: follow-up work only logs, and startup
    // reports its own failure and still returns.
    co_await follow_up_work();
    std::optional<std::string> service_url = co_await startup(config);

    Json complete = Json::object();
    const std::string project_url = "/projects/" + req_.project_id;
    complete["type"] = "complete";
    complete["project_id"] = req_.project_id;
    complete["project_url"] = project_url;
    complete["message"] = fmt::format("Project '{}' created successfully!", display);
    Json metadata = Json::object();
    metadata["project_path"] = project_.string();
    metadata["deploy_config_parsed"] = req_.deploy_config.has_value();
    metadata["deploy_type"] = config ? (*config)["deploy_type"] : Json(nullptr);
    // Without a started service the browser URL falls back to the project's own path, for example
    // "/projects/abc" for id "abc".
    metadata["browser_url"] = service_url.value_or(project_url);
    metadata["has_service_url"] = service_url.has_value();
    complete["metadata"] = std::move(metadata);
    co_await send(complete);
    VQ_INFO(kTarget, "Project created successfully via SSE: {}", req_.project_id);
  }

 private:
  // Each event becomes one SSE frame. The channel has capacity 0, so async_send resumes only once
  // write_frames has received the frame; when the writer side has ended, the surrounding `||`
  // cancels this wait and the creation stops here.
  asio::awaitable<void> send(const Json& event) {
    co_await frames_.async_send(boost::system::error_code{}, sse_json_event(event), asio::use_awaitable);
  }

  // Runs after setup and does not fail the stream. The order matters for the repository: the blank
  // template is copied before the initial commit and so is part of it, while the skills and
  // metadata.json are written after it and are not in it.
  asio::awaitable<void> follow_up_work() {
    if (auto blank = co_await copy_blank_project_template(project_); !blank) {
      VQ_WARN(kTarget, "Failed to copy base project template: {}", blank.error().message);
      VQ_DEBUG(kTarget, "Base project template failure: {}", blank.error().long_form());
    }
    VQ_INFO(kTarget, "Initializing git repository for project");
    auto git_failure = co_await initialize_git();
    if (git_failure) VQ_WARN(kTarget, "Git initialization failed: {}", *git_failure);
    else VQ_INFO(kTarget, "Git repository initialized successfully");
    co_await install_global_skills(project_);
    if (auto written = co_await write_project_metadata(project_, req_.project_id, req_.user_id); !written)
      VQ_WARN(kTarget, "Failed to write metadata.json: {}", written.error());
  }

  // Gives the message of the first failing git step, or nullopt when all five succeed; later steps
  // are skipped after a failure.
  asio::awaitable<std::optional<std::string>> initialize_git() {
    auto backend = git::create_git_backend();
    if (auto r = co_await backend->init_repository(project_); !r) co_return r.error().message();
    if (auto r = co_await backend->set_config(project_, "user.name", req_.user_name); !r) co_return r.error().message();
    if (auto r = co_await backend->set_config(project_, "user.email", req_.user_email); !r) co_return r.error().message();
    if (auto r = co_await backend->stage_all(project_); !r) co_return r.error().message();
    if (auto r = co_await backend->commit(project_, "Initial commit from template"); !r) co_return r.error().message();
    co_return std::nullopt;
  }

  // The service URL when a service was started.
  asio::awaitable<std::optional<std::string>> startup(const std::optional<Json>& config) {
    // Startup is skipped, in this order, when there is no configuration, when local service mode
    // is off and when deploy_type is not "service"; so with the mode off a "static" configuration
    // is reported as disabled rather than as not applicable.
    if (!config) {
      co_await send(step_update_event("startup", "skipped", "No deployment configuration found"));
      co_return std::nullopt;
    }
    const std::string type = (*config)["deploy_type"].get<std::string>();
    if (!local_service_mode()) {
      co_await send(step_update_event("startup", "skipped", "Service startup disabled (ENABLE_LOCAL_TESSARY not set)"));
      co_return std::nullopt;
    }
    if (type != "service") {
      co_await send(step_update_event("startup", "skipped", "Service startup not applicable for deploy_type: " +
                                                                vq_infra::text::debug_opt(type)));
      co_return std::nullopt;
    }
    co_await send(step_update_event("startup", "in_progress", "Starting project services...", 0u));
    // The service works in the project's .service folder and logs to service.log inside it.
    TemplateRunnerSettings settings{project_, req_.user_id, req_.project_id, project_ / ".service",
                                    project_ / ".service" / "service.log"};
    auto run = co_await run_template_service(std::move(settings), (*config)["service_config"]);
    // Two failure forms give the same pair of events: the runner call itself failing, which
    // includes no runner being registered, and a run that reports success false, whose error text
    // defaults to "Unknown error".
    if (!run) {
      co_await send(step_update_event("startup", "failed", "Service startup failed: " + run.error()));
      co_await send(error_event("Failed to start project service: " + run.error(), "STARTUP_FAILED", "startup"));
      co_return std::nullopt;
    }
    if (!run->success) {
      const std::string text = run->error.value_or("Unknown error");
      co_await send(step_update_event("startup", "failed", text));
      co_await send(error_event(text, "STARTUP_FAILED", "startup"));
      co_return std::nullopt;
    }
    Json data = Json::object();
    data["browser_url"] = vq_infra::json::or_null(run->browser_url);
    data["port"] = vq_infra::json::or_null(run->port);
    data["domain"] = vq_infra::json::or_null(run->domain);
    data["log_path"] = run->log_path ? Json(run->log_path->string()) : Json(nullptr);
    co_await send(step_update_event("startup", "completed",
                                    "Service started successfully! Access at: " + run->browser_url.value_or("N/A"),
                                    100u, data));
    co_return run->browser_url;
  }

  CreateProjectFromTemplateRequest req_;
  fs::path project_;
  FrameChannel& frames_;
};

// Writes each frame as it is taken, and a keep-alive comment after 10 quiet
// seconds. Ends at the empty frame or when the client is gone.
asio::awaitable<void> write_frames(FrameChannel& frames, http::StreamWriter& out) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // One timer is reused and re-armed at the top of every turn, so a keep-alive follows only
    // after 10 seconds with no frame.
    timer.expires_after(kKeepAlive);
    auto next = co_await (frames.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer finished first; ":\n\n" is an SSE comment line that clients ignore,
    // and a failed write means the client is gone.
    if (next.index() == 1) {
      if (!co_await out.write(":\n\n")) co_return;
      continue;
    }
    auto [ec, frame] = std::get<0>(std::move(next));
    // The empty string works as the end marker because every real frame starts with "data: "; a
    // receive error, such as cancellation, also ends the writer.
    if (ec || frame.empty()) co_return;
    if (!co_await out.write(frame)) co_return;
  }
}

// Runs the creation, then sends the empty frame that ends the writer.
asio::awaitable<void> produce_frames(TemplateCreation& creation, FrameChannel& frames) {
  // The end frame goes through the same unbuffered channel, so it too waits for the writer to take
  // it.
  co_await creation.run();
  co_await frames.async_send(boost::system::error_code{}, std::string(), asio::use_awaitable);
}

}  // namespace

// project_id, user_id and template_url are required; user name and e-mail default as for a plain
// creation, and deploy_config goes through read_deploy_config, unset when absent.
CreateProjectFromTemplateRequest CreateProjectFromTemplateRequest::read_json(vq_infra::json::RecordReader& r) {
  CreateProjectFromTemplateRequest q;
  q.project_id = r.required<std::string>("project_id");
  q.user_id = r.required<std::string>("user_id");
  q.template_url = r.required<std::string>("template_url");
  q.org_id = r.optional<std::string>("org_id");
  q.project_name = r.optional<std::string>("project_name");
  q.user_name = r.field<std::string>("user_name", kDefaultUserName);
  q.user_email = r.field<std::string>("user_email", kDefaultUserEmail);
  q.deploy_config = r.custom<std::optional<Json>>("deploy_config", read_deploy_config, std::nullopt);
  return q;
}

// progress and data appear in the event only when given; step_id and status are copied as text.
Json step_update_event(std::string_view step, std::string_view status, std::string_view message,
                       std::optional<unsigned> progress, std::optional<Json> data) {
  Json event = Json::object();
  event["type"] = "step_update";
  event["step_id"] = step;
  event["status"] = status;
  event["message"] = message;
  if (progress) event["progress"] = *progress;
  if (data) event["data"] = std::move(*data);
  return event;
}

Json error_event(std::string_view message, std::string_view code, std::optional<std::string_view> step) {
  Json event = Json::object();
  event["type"] = "error";
  event["message"] = message;
  event["code"] = code;
  if (step) event["step_id"] = *step;
  return event;
}

// The "data: " prefix and the blank line that closes it make one SSE message per call.
std::string sse_json_event(const Json& event) { return "data: " + vq_infra::json::to_string(event) + "\n\n"; }

// Gives the configuration as an object starting with deploy_type. A string is parsed and must be
// an object with a string deploy_type; an object was already checked for that by
// read_deploy_config. Then "service" needs an object service_config holding start_command and
// port_injection, and "static" an object static_config holding output_dir; only presence is
// checked, not the values. Example: {"deploy_type":"static","static_config":{"output_dir":"dist"}}
// passes, while deploy_type "edge" gives "Invalid deploy_type: edge. Must be 'service' or
// 'static'".
std::expected<Json, std::string> validate_deploy_config(const Json& given) {
  Json config = given;
  if (given.is_string()) {
    auto parsed = vq_infra::json::parse(given.get<std::string>());
    if (!parsed) return std::unexpected("Invalid deploy_config JSON: " + parsed.error().message);
    if (!parsed->is_object()) return std::unexpected(std::string("Invalid deploy_config JSON: expected an object"));
    auto type = parsed->find("deploy_type");
    if (type == parsed->end() || !type->is_string())
      return std::unexpected(std::string("Invalid deploy_config JSON: missing field `deploy_type`"));
    // The configuration value starts with its deploy_type.
    config = Json::object();
    config["deploy_type"] = *type;
    for (auto& [key, value] : parsed->items())
      if (key != "deploy_type") config[key] = value;
  }
  const std::string type = config["deploy_type"].get<std::string>();
  auto member = [&config](const char* key) -> const Json* {
    auto it = config.find(key);
    return it == config.end() ? nullptr : &*it;
  };
  if (type == "service") {
    const Json* service = member("service_config");
    if (!service) return std::unexpected(std::string("service_config is required for service deployment"));
    if (!service->is_object()) return std::unexpected(std::string("service_config must be an object"));
    if (!service->contains("start_command")) return std::unexpected(std::string("service_config.start_command is required"));
    if (!service->contains("port_injection")) return std::unexpected(std::string("service_config.port_injection is required"));
  } else if (type == "static") {
    const Json* statics = member("static_config");
    if (!statics) return std::unexpected(std::string("static_config is required for static deployment"));
    if (!statics->is_object()) return std::unexpected(std::string("static_config must be an object"));
    if (!statics->contains("output_dir")) return std::unexpected(std::string("static_config.output_dir is required"));
  } else {
    return std::unexpected("Invalid deploy_type: " + type + ". Must be 'service' or 'static'");
  }
  return config;
}

// The response is returned at once with status 200; the creation starts only when the server runs
// the stream callback, so even a failed creation reaches the client as events, not as an error
// status.
http::Response create_from_template_stream(CreateProjectFromTemplateRequest request, fs::path project) {
  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-cache");
  response.stream = [request = std::move(request), project = std::move(project)](
                        http::StreamWriter& out) mutable -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    FrameChannel frames(co_await asio::this_coro::executor, 0);
    TemplateCreation creation(std::move(request), std::move(project), frames);
    // Whichever side ends first, `||` cancels the other; a client that goes away ends the writer,
    // which stops the creation at its pending or next send.
    co_await (produce_frames(creation, frames) || write_frames(frames, out));
  };
  return response;
}

}  // namespace vq_server::services::projects
