/*
 * Turns a skill definition into a JSON object with one member per field, the path written in its
 * native string form.
 */
#include "core/skills/definition.h"

namespace vq_core::skills {

vq_infra::json::Json SkillDefinition::to_json() const {
  vq_infra::json::Json out = vq_infra::json::Json::object();
  out["name"] = name;
  out["description"] = description;
  out["path"] = path.string();
  out["main_file"] = main_file;
  out["supplementary_files"] = supplementary_files;
  out["scripts"] = scripts;
  out["metadata"] = metadata;
  return out;
}

}  // namespace vq_core::skills
