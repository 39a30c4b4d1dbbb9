#pragma once
// Generated pictures on their way to object storage: written into a folder
// of the workspace (a temporary name, then a rename, so no half-written
// picture is ever uploaded), uploaded, then removed. The folder must stay in
// the workspace: a link leading elsewhere fails the write.
#include "infra/object_storage/cos_uploader.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace vq_tools::media {

class PictureStore {
 public:
  // `folder` is relative to `workspace` (".images_generator").
  PictureStore(std::filesystem::path workspace, std::filesystem::path folder)
      : workspace_(std::move(workspace)), folder_(std::move(folder)) {}

  std::filesystem::path path_of(const std::string& name) const { return workspace_ / folder_ / name; }

  // Creates the folder and writes the picture; gives its path or the
  // system's error text.
  boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> write(std::string name,
                                                                                 std::string bytes) const;
  // Removes the picture; the system's error text when that fails.
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string name) const;

 private:
  std::filesystem::path workspace_;
  std::filesystem::path folder_;
};

// The first `n` characters of a UTF-8 text (all of it when shorter).
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace vq_tools::media
