#pragma once
// get_contacts: the organisation's members (with their department path)
// and external contacts, a project's human members, or its linked agent
// projects, as the collaboration service lists them.
#include "core/tools/tool.h"
#include "tools/collaboration/access.h"

#include <map>
#include <string>

namespace vq_tools::collaboration {

using vq_core::tools::CancelFlag;
using vq_core::tools::ToolOutcome;

class ContactsTool : public vq_core::tools::Tool {
 public:
  ContactsTool(CollaborationService service, std::string current_project_id, std::string trigger_user_id,
               std::string description)
      : service_(std::move(service)),
        current_project_id_(std::move(current_project_id)),
        trigger_user_id_(std::move(trigger_user_id)),
        description_(std::move(description)) {}
  std::string name() const override { return "get_contacts"; }
  std::string description() const override { return description_; }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  // The answer's "data" (an empty object when it has none).
  boost::asio::awaitable<std::expected<Json, std::string>> api_post(const std::string& path, const Json& body) const;

  CollaborationService service_;
  std::string current_project_id_;
  std::string trigger_user_id_;
  std::string description_;
};

// Department id -> "Top / Inner" over a department tree.
std::map<std::string, std::string> department_paths(const Json& tree);

}  // namespace vq_tools::collaboration
