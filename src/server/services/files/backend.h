#pragma once
// The two interchangeable back ends of the flat file list: the fd program,
// or a walk inside the server. Chosen afresh for every request.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/services/files/tree.h"

namespace vq_server::services::files {

using Listing = std::expected<LazyNodes, FileError>;

class FilesBackend {
 public:
  virtual ~FilesBackend() = default;
  // Every file below `folder` at any depth, paths relative to it.
  virtual boost::asio::awaitable<Listing> get_files(std::filesystem::path folder, bool include_hidden,
                                                    bool include_metadata) = 0;
  // Every folder below `folder` at any depth.
  virtual boost::asio::awaitable<Listing> get_directories(std::filesystem::path folder, bool include_hidden,
                                                          bool include_metadata) = 0;
  virtual std::string name() const = 0;
};

// Runs the program "fd" found on the search path. When fd cannot run at all
// (it fails "fd --version" too) the request falls back to the walk; asking
// only after a failed listing spares every good request a second start of fd.
class BinaryFilesBackend final : public FilesBackend {
 public:
  boost::asio::awaitable<Listing> get_files(std::filesystem::path folder, bool include_hidden,
                                            bool include_metadata) override;
  boost::asio::awaitable<Listing> get_directories(std::filesystem::path folder, bool include_hidden,
                                                  bool include_metadata) override;
  std::string name() const override;

 private:
  enum class State { Untried, Running, FellBack };
  boost::asio::awaitable<Listing> listing(std::filesystem::path folder, bool directories, bool include_hidden,
                                          bool include_metadata);
  State state_ = State::Untried;
};

// Walks the folder in the server, on the blocking pool.
class LibraryFilesBackend final : public FilesBackend {
 public:
  boost::asio::awaitable<Listing> get_files(std::filesystem::path folder, bool include_hidden,
                                            bool include_metadata) override;
  boost::asio::awaitable<Listing> get_directories(std::filesystem::path folder, bool include_hidden,
                                                  bool include_metadata) override;
  std::string name() const override { return "library(dirent)"; }
};

// The folder names both back ends never enter.
const std::vector<std::string>& listing_exclusions();

// USE_BINARY_TOOLS=false (any case) picks the walk; otherwise fd, which
// itself falls back to the walk when fd cannot run.
std::unique_ptr<FilesBackend> select_files_backend();

}  // namespace vq_server::services::files
