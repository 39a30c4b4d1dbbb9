#pragma once
// How a finished agent run reports: a JSON document posted to the task's
// callback URL, and a Markdown run log in the run's workspace. Neither can
// fail the run; their failures are logged as warnings.
#include "infra/http_client/http_client.h"
#include "infra/json/json.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vq_trigger {

struct CallbackReport {
  std::string execution_id;
  bool success = false;
  std::optional<std::string> answer, error;
};

// {"task_id","success","result":{"last_execution_result"},"chat_id","agent_id","error"}
vq_infra::json::Json callback_document(const CallbackReport& report, const vq_infra::json::Json& inner_config);

// Posts the document; any HTTP answer counts as delivered. Only http and
// https URLs are called.
boost::asio::awaitable<void> send_callback(vq_infra::http_client::HttpClient& client, const std::string& url,
                                           const CallbackReport& report, const vq_infra::json::Json& inner_config);

// The run log's folder under ".velquin/.runs": the task name with / \ : * ? "
// < > | as "_", white-space runs as one "_", at most 64 characters; "unnamed"
// for an empty name and for "." or "..", which would name no folder of its own.
std::string run_log_folder_name(const std::string& task_name);

std::string run_log_text(const std::string& task_name, const std::string& local_time,
                         const std::optional<std::string>& answer, const std::string& instruction);

// Writes <workspace>/.velquin/.runs/<folder>/<local time>.md off the I/O threads.
boost::asio::awaitable<void> write_run_log(std::string workspace, std::string task_name, std::string instruction,
                                           std::optional<std::string> answer);

}  // namespace vq_trigger
