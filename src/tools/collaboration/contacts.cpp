/*
 * Serves the get_contacts tool: the scope picks one of three service paths, the project and user
 * ids plus an optional keyword are posted, and a JSON array comes back. The organisation scope may
 * need a second call for the department tree, which walk flattens into id-to-path names attached
 * to the members; the project scopes pass the answer's list through. Every service call goes
 * through api_post, which keeps only the answer's "data".
 */
#include "tools/collaboration/contacts.h"

#include "infra/log/log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vq_tools::collaboration {

namespace {

using vq_core::tools::ToolResult;
constexpr const char* kTarget = "vq_tools::collaboration";

// Only a string value counts; a missing key or any other type, such as a number, yields the
// fallback.
std::string text_or(const Json& params, const char* key, const std::string& fallback) {
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The one table of scopes: validate and execute both read nullptr as an unknown scope.
const char* scope_path(const std::string& scope) {
  if (scope == "organization") return "/p1/contacts/org-members";
  if (scope == "project-humans") return "/p1/contacts/chat-members";
  if (scope == "project-agents") return "/p1/contacts/chat-agents";
  return nullptr;
}

const Json* array_member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it != data.end() && it->is_array() ? &*it : nullptr;
}

// Depth-first: each node's path is a copy of its ancestors' names plus its own non-empty name, so
// siblings never see each other's names. A node without a string id still lends its name to its
// children, and a repeated id keeps the last path. Example:
// [{"id":"d1","name":"Sales","children":[{"id":"d2","name":"East"}]}] gives d1 -> "Sales" and d2
// -> "Sales / East".
void walk(const Json& nodes, const std::vector<std::string>& names, std::map<std::string, std::string>& out) {
  for (const Json& node : nodes) {
    if (!node.is_object()) continue;
    std::vector<std::string> mine = names;
    if (auto n = node.find("name"); n != node.end() && n->is_string() && !n->get<std::string>().empty())
      mine.push_back(n->get<std::string>());
    if (auto id = node.find("id"); id != node.end() && id->is_string() && !id->get<std::string>().empty())
      out[id->get<std::string>()] = fmt::format("{}", fmt::join(mine, " / "));
    if (auto children = node.find("children"); children != node.end() && children->is_array())
      walk(*children, mine, out);
  }
}

// The element with `key` set; anything but an object starts as an empty one.
Json with_key(const Json& element, const char* key, const std::string& value) {
  Json out = element.is_object() ? element : Json::object();
  out[key] = value;
  return out;
}

}  // namespace

std::map<std::string, std::string> department_paths(const Json& tree) {
  std::map<std::string, std::string> out;
  // Anything but an array yields an empty map.
  if (tree.is_array()) walk(tree, {}, out);
  return out;
}

Json ContactsTool::parameters() const {
  Json props = Json::object();
  // The own project id sits inside backquotes in this description, hence plain_identity.
  props["project_id"] = {
      {"type", "string"},
      {"description", fmt::format("Target project ID. Defaults to your own project (`{}`). You can specify a "
                                  "different project_id to query its members or agents.",
                                  plain_identity(current_project_id_))}};
  props["scope"] = {{"type", "string"},
                    {"enum", Json::array({"organization", "project-humans", "project-agents"})},
                    {"description",
                     "Query scope:\n- 'organization': all members in the organization\n- 'project-humans': members "
                     "in the specified project\n- 'project-agents': agent projects linked to the specified project"},
                    {"default", "organization"}};
  props["keyword"] = {{"type", "string"},
                      {"description", "Filter by name or email. Leave empty to return all results."}};
  // Nothing is required; execute falls back to the own project, the organisation scope and no
  // keyword.
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", Json::array()}};
}

bool ContactsTool::validate(const Json& params) const {
  if (!params.is_object()) return false;
  const auto it = params.find("scope");
  // Only a string naming an unknown scope is refused; a missing or non-string scope passes, and
  // execute then reads it as "organization".
  return it == params.end() || !it->is_string() || scope_path(it->get<std::string>()) != nullptr;
}

boost::asio::awaitable<std::expected<Json, std::string>> ContactsTool::api_post(const std::string& path,
                                                                               const Json& body) const {
  const std::string method = "POST";
  const std::optional<Json> sent = body;
  const QueryPairs no_query;
  auto answer = co_await guarded_request(service_, method, path, sent, no_query);
  if (!answer) co_return std::unexpected(answer.error());
  const auto data = answer->find("data");
  // A missing "data" becomes an empty object; a present one is returned whatever its type, null
  // included.
  co_return data == answer->end() ? Json::object() : *data;
}

boost::asio::awaitable<ToolOutcome> ContactsTool::execute(Json params, CancelFlag) const {
  const std::string project_id = text_or(params, "project_id", current_project_id_);
  const std::string scope = text_or(params, "scope", "organization");
  const std::string keyword = text_or(params, "keyword", "");
  const char* scope_target = scope_path(scope);
  // Reached only when validate was not applied first; every result here carries an empty call id.
  if (!scope_target) co_return ToolResult::make_error("", fmt::format("Unknown scope: {}", scope));
  Json body = Json::object();
  body["projectId"] = project_id;
  body["userId"] = trigger_user_id_;
  // An empty keyword is left out of the body, so the service receives no filter.
  if (!keyword.empty()) body["keyword"] = keyword;
  const std::string path = scope_target;
  auto data = co_await api_post(path, body);
  if (!data) {
    VQ_ERROR(kTarget, "ContactsTool ({}) request failed: {}", scope, data.error());
    co_return ToolResult::make_error("", data.error());
  }
  Json result = Json::array();
  if (scope != "organization") {
    const char* key = scope == "project-humans" ? "participants" : "projects";
    // The list is passed through whatever its type; without the key the result stays an empty
    // array.
    if (data->is_object() && data->contains(key)) result = (*data)[key];
  } else {
    const Json* members = array_member(*data, "members");
    const Json* external = array_member(*data, "externalFriends");
    std::map<std::string, std::string> departments;
    bool wants_departments = false;
    // The department tree is fetched only when at least one member has a string department_id; the
    // test short-circuits once one is found.
    if (members)
      for (const Json& m : *members)
        wants_departments = wants_departments || (m.is_object() && m.contains("department_id") &&
                                                  m["department_id"].is_string());
    if (wants_departments) {
      Json dept_body = Json::object();
      dept_body["projectId"] = project_id;
      dept_body["userId"] = trigger_user_id_;
      const std::string dept_path = "/p1/contacts/org-departments";
      auto tree = co_await api_post(dept_path, dept_body);
      // A failed tree fetch is only logged: members are still returned, just without department
      // names.
      if (!tree) {
        VQ_WARN(kTarget, "Failed to fetch org-departments: {}", tree.error());
      } else if (tree->is_object() && tree->contains("tree")) {
        departments = department_paths((*tree)["tree"]);
      }
    }
    if (members)
      for (const Json& m : *members) {
        Json entry = with_key(m, "source", "organization");
        // A department name is added only when the member's id appears in the tree; other members
        // keep their fields as sent.
        if (auto d = entry.find("department_id"); !departments.empty() && d != entry.end() && d->is_string())
          if (auto found = departments.find(d->get<std::string>()); found != departments.end())
            entry["department"] = found->second;
        result.push_back(std::move(entry));
      }
    // External contacts follow all members and never get a department.
    if (external)
      for (const Json& f : *external) result.push_back(with_key(f, "source", "external"));
  }
  // A project scope whose data is not an array is logged as 0 items; the keyword is logged as a
  // JSON string, so an empty one shows as "".
  const std::size_t count = result.is_array() ? result.size() : 0;
  VQ_INFO(kTarget, "ContactsTool ({}): returned {} items (keyword={})", scope, count,
          vq_infra::json::to_string(Json(keyword)));
  co_return ToolResult::make_success("", std::move(result));
}

}  // namespace vq_tools::collaboration
