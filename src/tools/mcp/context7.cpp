/*
 * Exposes the documentation service as a tool with two actions, each of which calls one remote MCP
 * tool. execute first obtains the shared client through client(), which builds and initialises it
 * at most once through the cell. It then dispatches on action. resolve_library calls
 * resolve-library-id and turns its text answer into entries with parse_libraries. query_docs calls
 * query-docs and wraps the first text part. Connection failures, remote call failures and unknown
 * actions all come back as error results with a display line.
 */
#include "tools/mcp/context7.h"

#include "infra/async/once_cell.h"
#include "infra/log/log.h"
#include "infra/text/utf8.h"
#include "tools/web/call_id.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sstream>
#include <vector>

namespace vq_tools::mcp {

namespace {

using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::mcp::context7";

std::string text_or(const Json& params, const char* key, std::string fallback = {}) {
  const auto it = params.find(key);
  // A key that is present but is not a string also yields the fallback.
  return it != params.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The "text" of the first content part of type text, when there is one.
std::optional<std::string> first_text(const Json& result) {
  if (!result.is_object() || !result.contains("content") || !result["content"].is_array()) return std::nullopt;
  for (const Json& part : result["content"]) {
    // Parts that are not objects, or are not of type text, are skipped; the first text part ends
    // the search.
    if (!part.is_object() || part.value("type", Json()) != Json("text")) continue;
    if (part.contains("text") && part["text"].is_string()) return part["text"].get<std::string>();
    // A text part without a string text gives an empty string; later parts are not examined.
    return std::string();
  }
  return std::nullopt;
}

ToolResult failed(const std::string& call_id, std::string error, std::string display) {
  return ToolResult::make_error(call_id, std::move(error)).with_display(std::move(display));
}

}  // namespace

struct Context7Tool::Cell {
  // Made and initialised by the first call that succeeds; the build holds
  // its lock through a scope guard, so a handshake that throws (or a call
  // cancelled during it) leaves the cell empty and unlocked for the next.
  vq_infra::async::AsyncOnceCell<std::shared_ptr<McpClient>> client;
};

Context7Tool::Context7Tool(std::string server_url, std::string access_key)
    : server_url_(std::move(server_url)), access_key_(std::move(access_key)), cell_(std::make_shared<Cell>()) {}

Context7Tool::~Context7Tool() = default;

std::string Context7Tool::description() const {
  return "Search and query up-to-date documentation and code examples from any programming library or framework. "
         "Supported actions: resolve_library (find library ID by name), query_docs (search documentation).";
}

Json Context7Tool::parameters() const {
  Json props = Json::object();
  props["action"] = {
      {"type", "string"},
      {"enum", Json::array({"resolve_library", "query_docs"})},
      {"description", "Action to perform: resolve_library to find library ID, query_docs to search documentation"}};
  props["library_name"] = {
      {"type", "string"},
      {"description", "Library name to search for (required for resolve_library, e.g., 'react', 'next.js', 'python')"}};
  props["library_id"] = {
      {"type", "string"},
      {"description", "Context7-compatible library ID (required for query_docs, e.g., '/vercel/next.js', '/mongodb/docs')"}};
  props["query"] = {{"type", "string"}, {"description", "The search query or question about the library (required)"}};
  props["max_results"] = {{"type", "number"}, {"description", "Maximum number of results to return (optional)"}};
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array({"action", "query"})}};
}

bool Context7Tool::validate(const Json& params) const {
  auto is_text = [&](const char* key) { return params.is_object() && params.contains(key) && params[key].is_string(); };
  // Both action and query must be strings, and each action then needs its own identifying field;
  // any other action fails validation.
  if (!is_text("action") || !is_text("query")) return false;
  const std::string action = params["action"].get<std::string>();
  if (action == "resolve_library") return is_text("library_name");
  if (action == "query_docs") return is_text("library_id");
  return false;
}

// The answer's text is a list of blocks separated by ten dashes, each block holding "- Label:
// value" lines. Each recognised label becomes a string field, so "- Title: React" gives {"name":
// "React"}. Numeric values such as the score stay strings.
Json parse_libraries(const Json& result) {
  static const std::pair<const char*, const char*> kPrefixes[] = {
      {"- Title:", "name"},
      {"- Context7-compatible library ID:", "id"},
      {"- Description:", "description"},
      {"- Code Snippets:", "snippets"},
      {"- Benchmark Score:", "score"},
  };
  Json libraries = Json::array();
  const auto text = first_text(result);
  // With no text part, or an empty one, the result is an empty array.
  if (!text || text->empty()) return libraries;
  std::size_t start = 0;
  while (start <= text->size()) {
    const std::size_t sep = text->find("----------", start);
    const std::string block = text->substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    Json entry = Json::object();
    std::istringstream lines(block);
    std::string raw;
    while (std::getline(lines, raw)) {
      const std::string line(vq_infra::text::trim_white_space(raw));
      for (const auto& [prefix, key] : kPrefixes) {
        if (!line.starts_with(prefix)) continue;
        std::string_view rest(line);
        while (rest.starts_with(prefix)) rest.remove_prefix(std::string_view(prefix).size());
        // A label seen twice in one block keeps the later value.
        entry[key] = std::string(vq_infra::text::trim_white_space(rest));
        break;
      }
    }
    // Blocks with no recognised line are left out.
    if (!entry.empty()) libraries.push_back(std::move(entry));
    if (sep == std::string::npos) break;
    // 10 is the length of the dash separator, so the next block starts right after it.
    start = sep + 10;
  }
  return libraries;
}

boost::asio::awaitable<std::expected<std::shared_ptr<McpClient>, McpError>> Context7Tool::client() const {
  // Copying cell_ keeps the cell alive for the whole coroutine while the build is awaited.
  const auto cell = cell_;
  co_return co_await cell->client.get_or_try<McpError>(
      [this]() -> boost::asio::awaitable<std::expected<std::shared_ptr<McpClient>, McpError>> {
        auto made = McpClient::create("context7", server_url_, {{"CONTEXT7_API_KEY", access_key_}});
        if (!made) co_return std::unexpected(made.error());
        auto initialised = co_await (*made)->initialize();
        // Returning the error here leaves nothing stored, so a later call repeats both create and
        // initialize.
        if (!initialised) co_return std::unexpected(initialised.error());
        VQ_INFO(kTarget, "Context7 MCP client initialized successfully");
        co_return *made;
      });
}

// The cancel flag is not consulted. A missing action reads as "unknown", so it still reaches the
// unknown-action error.
boost::asio::awaitable<ToolOutcome> Context7Tool::execute(Json params, CancelFlag) const {
  const std::string call_id = vq_tools::web::new_call_id();
  const std::string action = text_or(params, "action", "unknown");
  const std::string query = text_or(params, "query");
  VQ_DEBUG(kTarget, "[context7] Action: {}, Query: {}", action, query);
  // The connection is made before the action is checked, so even an unknown action first needs a
  // working client.
  auto client = co_await this->client();
  if (!client) {
    VQ_ERROR(kTarget, "[context7] Failed to initialize MCP client: {}", client.error().message);
    co_return failed(call_id, fmt::format("Failed to initialize Context7 connection: {}", client.error().message),
                     fmt::format("❌ [context7] Connection failed: {}", client.error().message));
  }
  if (action == "resolve_library") {
    const std::string library = text_or(params, "library_name");
    VQ_INFO(kTarget, "[context7] Resolving library: {}", library);
    Json arguments = Json::object();
    arguments["query"] = query;
    // The tool's parameter names map onto the remote tool's camelCase arguments.
    arguments["libraryName"] = library;
    const std::string tool = "resolve-library-id";
    auto result = co_await (*client)->call_tool(tool, arguments);
    if (!result) {
      VQ_ERROR(kTarget, "[context7] resolve_library failed: {}", result.error().message);
      co_return failed(call_id, fmt::format("Failed to resolve library: {}", result.error().message),
                       fmt::format("❌ [context7] Library resolution failed: {}", result.error().message));
    }
    VQ_DEBUG(kTarget, "[DEBUG] Raw resolve result: {}", result->dump(2));
    Json libraries = parse_libraries(*result);
    std::vector<std::string> names;
    // Only the first three names go into the display, while count and libraries cover every entry;
    // an entry without a name shows as unknown.
    for (std::size_t i = 0; i < libraries.size() && i < 3; ++i) names.push_back(text_or(libraries[i], "name", "unknown"));
    const std::size_t count = libraries.size();
    Json data = Json::object();
    data["action"] = "resolve_library";
    data["library_name"] = library;
    data["query"] = query;
    data["libraries"] = std::move(libraries);
    data["count"] = count;
    co_return ToolResult::make_success(call_id, std::move(data))
        .with_display(fmt::format("✅ [context7] Found {} libraries matching '{}': {}", count, library,
                                  fmt::join(names, ", ")));
  }
  if (action == "query_docs") {
    const std::string library = text_or(params, "library_id");
    VQ_INFO(kTarget, "[context7] Querying docs for library: {}", library);
    Json arguments = Json::object();
    arguments["query"] = query;
    arguments["libraryId"] = library;
    // max_results is forwarded only when it is an integer; a fractional number or any other type
    // is dropped.
    if (auto it = params.find("max_results"); it != params.end() && it->is_number_integer())
      arguments["maxResults"] = *it;
    const std::string tool = "query-docs";
    auto result = co_await (*client)->call_tool(tool, arguments);
    if (!result) {
      VQ_ERROR(kTarget, "[context7] query_docs failed: {}", result.error().message);
      co_return failed(call_id, fmt::format("Failed to query documentation: {}", result.error().message),
                       fmt::format("❌ [context7] Documentation query failed: {}", result.error().message));
    }
    Json documentation = Json::array();
    // At most one documentation entry is built, from the first text part, so count is 0 or 1.
    if (const auto text = first_text(*result); text && !text->empty())
      documentation.push_back({{"content", *text}, {"type", "documentation"}});
    const std::size_t count = documentation.size();
    Json data = Json::object();
    data["action"] = "query_docs";
    data["library_id"] = library;
    data["query"] = query;
    data["documentation"] = std::move(documentation);
    data["count"] = count;
    co_return ToolResult::make_success(call_id, std::move(data))
        .with_display(
            fmt::format("✅ [context7] Found {} documentation results for query '{}' in {}", count, query, library));
  }
  // Any action other than the two named ends here, after the connection has already been made.
  co_return failed(call_id, fmt::format("Unknown action: {}", action),
                   fmt::format("❌ [context7] Unknown action: {}", action));
}

}  // namespace vq_tools::mcp
