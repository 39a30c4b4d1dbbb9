#pragma once
// The file-diff endpoint's work: the text of one file at two revisions (or
// in the working copy) with the commit records and labels of both sides. The
// client computes the comparison itself.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "infra/json/json.h"
#include "infra/json/reader.h"

namespace vq_server::services::git {

struct FileDiffQuery {
  static constexpr std::string_view json_name = "FileDiffQuery";
  std::string file_path;
  std::string from_commit = "HEAD";
  std::string to_commit = "workingDir";
  bool get_original = false;

  static FileDiffQuery read_json(vq_infra::json::RecordReader& r);
};

boost::asio::awaitable<vq_infra::json::Json> get_file_diff(std::filesystem::path project_dir,
                                                           FileDiffQuery query);

}  // namespace vq_server::services::git
