#pragma once
// create_share_link: publishes workspace files through the share API of the
// product's web service and hands back one share URL per path. Requests are
// signed with a short HS256 token issued in the current user's name.
#include "core/tools/tool.h"

#include <chrono>
#include <expected>
#include <string>

namespace vq_tools::share {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class ShareLinkTool : public vq_core::tools::Tool {
 public:
  ShareLinkTool(const std::string& workspace, std::string user_id);

  std::string name() const override { return "create_share_link"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

  const std::string& project_id() const { return project_id_; }

 private:
  std::string workspace_;
  std::string user_id_;
  std::string project_id_;
};

// RFC 4648 section 5, without "=" fill.
std::string base64url_encode(std::string_view bytes);
// The HS256 token for `user_id`, valid for 30 days from `now`.
std::expected<std::string, std::string> share_jwt(const std::string& user_id, const std::string& secret,
                                                  std::chrono::system_clock::time_point now);
// The total time-out of each share request: SHARE_API_TIMEOUT in whole
// seconds when it is an unsigned decimal integer, else 10 seconds.
std::chrono::seconds share_request_timeout();
// The path relative to the workspace when it lies under it, else unchanged.
std::string share_path(const std::string& workspace, const std::string& path);

}  // namespace vq_tools::share
