#include "agents/coding/prompt_files.h"

#include "agents/coding/prompt_records.h"
#include "core/utils/utf8.h"
#include "infra/http_client/http_client.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vq_agent_coding::prompter {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr const char* kTarget = "vq_agent_coding::prompter";

asio::awaitable<std::expected<std::string, std::string>> fetch(std::shared_ptr<vq_infra::http_client::HttpClient> client,
                                                               std::string url, std::size_t max_bytes) {
  vq_infra::http_client::Request request;
  request.method = "GET";
  request.url = url;
  request.https_only_redirects = true;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().message);
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(fmt::format("HTTP {} {}: {}", response->status(),
                                          vq_infra::http_client::reason_phrase(response->status()), url));
  }
  std::string body;
  while (true) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return std::unexpected(piece.error().message);
    if (!*piece) break;
    body += **piece;
    if (body.size() > max_bytes) co_return std::unexpected(fmt::format("template larger than {} bytes: {}", max_bytes, url));
  }
  co_return body;
}

}  // namespace

const std::vector<std::string>& agent_file_names() {
  static const std::vector<std::string> names = {"AGENTS.md", "SOUL.md",   "IDENTITY.md",  "USER.md",  "TOOLS.md",
                                                 "HEARTBEAT.md", "MEMORY.md", "BOOTSTRAP.md", "TEAMS.md"};
  return names;
}

namespace {

std::optional<std::string> usable_text(const std::string& shown, std::string text) {
  if (!vq_core::utils::is_valid_utf8(text)) {
    VQ_DEBUG(kTarget, "Could not read {}: {}", shown, "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  text = vq_core::utils::trim_whitespace(text);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> read_text_or_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VQ_DEBUG(kTarget, "Could not read {}: {}", path.string(), "No such file or directory (os error 2)");
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad() || fs::is_directory(path)) {
    VQ_DEBUG(kTarget, "Could not read {}: {}", path.string(), "Is a directory (os error 21)");
    return std::nullopt;
  }
  return usable_text(path.string(), buffer.str());
}

std::optional<std::string> read_text_or_log(const vq_infra::fs::Beneath& root, const fs::path& rel) {
  auto bytes = root.read_file(rel);
  if (!bytes) {
    VQ_DEBUG(kTarget, "Could not read {}: {} (os error {})", (root.real_root() / rel).string(), bytes.error().message(),
             bytes.error().value());
    return std::nullopt;
  }
  return usable_text((root.real_root() / rel).string(), std::move(*bytes));
}

std::optional<std::string> load_prompt_file(std::string_view name, std::optional<std::string_view> fallback) {
  if (const char* dir = vq_infra::process::env_setting("PROMPT_RECORDS_DIR")) {
    fs::path path = fs::path(dir) / std::string(name);
    if (auto text = read_text_or_log(path)) {
      VQ_INFO(kTarget, "Loaded {} from external: {}", name, path.string());
      return text;
    }
  }
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  if (auto record = find_prompt_record(key)) {
    std::string text = vq_core::utils::trim_whitespace(vq_core::utils::to_valid_utf8(*record));
    if (!text.empty()) {
      VQ_INFO(kTarget, "Using embedded {}", name);
      return text;
    }
  }
  if (fallback) {
    VQ_WARN(kTarget, "Using hardcoded fallback for {}", name);
    return std::string(*fallback);
  }
  return std::nullopt;
}

std::string agent_template_base_url(std::string_view storage_origin, std::string_view cdn_origin) {
  const char* local = vq_infra::process::env_setting("VELQUIN_LOCAL_MODE");
  std::string mode = local ? local : "";
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string origin(mode == "true" ? cdn_origin : storage_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string url = origin + "/velquin/prompts/coding_agent/";
  VQ_INFO(kTarget, "Using agent templates: {}", url);
  return url;
}

std::expected<void, std::string> download_agent_template(const TemplateSource& source, const std::string& url,
                                                         const vq_infra::fs::Beneath& root, const fs::path& dest) {
  if (auto st = root.stat(dest); st && S_ISREG(st->st_mode)) return {};
  VQ_INFO(kTarget, "Attempting to download agent template from OSS: {}", url);
  vq_infra::http_client::Options options;
  options.total_timeout = source.timeout;
  options.ca_file = source.ca_file;
  auto client = vq_infra::http_client::HttpClient::create(options);
  if (!client) return std::unexpected(client.error().message);
  asio::io_context io;
  auto future = asio::co_spawn(io, fetch(*client, url, source.max_bytes), asio::use_future);
  io.run();
  auto body = future.get();
  if (!body) return std::unexpected(body.error());
  // Replaced whole beneath the project: a reader never sees half a file, and
  // a link planted at the name cannot carry the write out of the project.
  if (auto ec = root.replace_file(dest, vq_core::utils::to_valid_utf8(*body)))
    return std::unexpected(fmt::format("could not write {}: {}", (root.real_root() / dest).string(), ec.message()));
  VQ_INFO(kTarget, "Downloaded agent file from OSS into: {}", (root.real_root() / dest).string());
  return {};
}

void download_missing_agent_files(const TemplateSource& source, const vq_infra::fs::Beneath& root,
                                  const fs::path& agent_dir) {
  if (source.base_url.empty()) {
    VQ_DEBUG(kTarget, "OSS base URL not set, skipping agent file downloads");
    return;
  }
  std::vector<std::string> missing;
  for (const auto& name : agent_file_names()) {
    auto st = root.stat(agent_dir / name);
    if (!st || !S_ISREG(st->st_mode)) missing.push_back(name);
  }
  if (missing.empty()) return;
  std::string base = source.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> ok(missing.size(), 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      threads.emplace_back([&, i] {
        auto result = download_agent_template(source, base + "/" + missing[i], root, agent_dir / missing[i]);
        ok[i] = result ? 1 : 0;
      });
    }
  }
  auto count = std::count(ok.begin(), ok.end(), 1);
  VQ_INFO(kTarget, "Downloaded {} agent files from OSS in {} ms", count,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace vq_agent_coding::prompter
