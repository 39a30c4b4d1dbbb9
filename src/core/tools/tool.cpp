/*
 * Implements the shared parts of Tool and the text shown when a call's arguments are refused.
 * usage_text reads the schema's properties and required list and compares them with the keys
 * given. It builds lines naming missing and unexpected keys, then one bullet per required property
 * and one per optional property, formatted by type_text, desc_suffix and join. u64_param reads a
 * non-negative integer argument.
 */
#include "core/tools/tool.h"

#include <algorithm>
#include <set>
#include <vector>

namespace vq_core::tools {
namespace {

// A property without a string type is shown as any.
std::string type_text(const Json& property) {
  if (property.is_object()) {
    auto it = property.find("type");
    if (it != property.end() && it->is_string()) return it->get<std::string>();
  }
  return "any";
}

std::string desc_suffix(const Json& property) {
  if (property.is_object()) {
    auto it = property.find("description");
    if (it != property.end() && it->is_string())
      return "\n      desc: " + it->get<std::string>();
  }
  return "";
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// The base accepts any argument value.
bool Tool::validate(const Json&) const { return true; }

std::optional<std::uint64_t> u64_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned JSON integers pass as they are; signed ones only from zero up, so -1 gives nothing
  // and 5 gives 5.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}
bool Tool::is_enabled() const { return true; }

std::string Tool::usage_error(const Json& params) const {
  return usage_text(name(), parameters(), params);
}

ToolDefinition Tool::definition() const {
  return ToolDefinition{name(), description(), parameters()};
}

std::string usage_text(const std::string& name, const Json& schema, const Json& params) {
  static const Json kNoProperties = Json::object();
  // Without a properties object, every given key counts as unexpected.
  const Json* properties = &kNoProperties;
  std::set<std::string> required;  // std::set orders by bytes, as the text wants
  if (schema.is_object()) {
    auto p = schema.find("properties");
    if (p != schema.end() && p->is_object()) properties = &*p;
    auto r = schema.find("required");
    if (r != schema.end() && r->is_array())
      for (const auto& e : *r)
        if (e.is_string()) required.insert(e.get<std::string>());
  }
  std::set<std::string> provided;
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) provided.insert(it.key());
  std::set<std::string> known;
  for (auto it = properties->begin(); it != properties->end(); ++it) known.insert(it.key());

  std::vector<std::string> missing, unexpected;
  // Both inputs are sorted sets, as set_difference needs. Example: required {a,b}, given {b,c} and
  // known {a,b} give missing a and unexpected c.
  std::ranges::set_difference(required, provided, std::back_inserter(missing));
  std::ranges::set_difference(provided, known, std::back_inserter(unexpected));

  std::vector<std::string> lines;
  if (!missing.empty()) lines.push_back("Missing: " + join(missing, ", "));
  if (!unexpected.empty()) lines.push_back("Unexpected: " + join(unexpected, ", "));
  lines.push_back("Tool '" + name + "' correct usage:");
  for (const auto& r : required) {
    auto it = properties->find(r);
    // A required name absent from properties gets no bullet, though it is still listed as missing
    // when not given.
    if (it == properties->end()) continue;
    lines.push_back("  \u2022 " + r + ": " + type_text(*it) + " (required)" + desc_suffix(*it));
  }
  for (const auto& k : known) {
    if (required.contains(k)) continue;
    // k comes from the properties keys, so this lookup always finds it.
    const Json& property = (*properties)[k];
    std::string line = "  \u2022 " + k + ": " + type_text(property);
    if (property.is_object() && property.contains("default"))
      line += " (default: " + property["default"].dump() + ")";
    lines.push_back(line + desc_suffix(property));
  }
  return join(lines, "\n");
}

}  // namespace vq_core::tools
