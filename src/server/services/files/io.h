#pragma once
// Changing a project's files: create, save, upload, delete and rename. Every
// function is blocking (callers run it on the blocking pool), checks its
// paths before touching the disk, and logs one line for a completed change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "infra/fs/beneath.h"
#include "infra/json/json.h"
#include "server/services/files/common.h"

namespace vq_server::services::files {

namespace stdfs = std::filesystem;
using vq_infra::json::Json;

// "Path validation failed: {}" as a 400 failure, or nothing when the path passes.
std::optional<FileError> check_path(const stdfs::path& path, const stdfs::path& project_dir,
                                    std::string_view prefix = "Path validation failed: ");

// The project folder opened for work beneath it (every open, create, rename
// and delete then resolves from its descriptor), and a request path that
// passed `check_path` as a path relative to it.
struct ProjectPath {
  vq_infra::fs::Beneath root;
  stdfs::path rel;
};
// Checks `request` (as `check_path` does) and opens the project folder.
std::expected<ProjectPath, FileError> project_path(const stdfs::path& project_dir, std::string_view request,
                                                   std::string_view prefix = "Path validation failed: ");

// A failed operation beneath the project folder as an answer: a path that
// turned out to lead outside (a link swapped in after the check) is the
// 400 a check would have given, a FIFO, device or socket (never opened) is
// 400 too, anything else 500 "{context}{os error}".
// Nothing stands at the path (a missing name, or a file where a folder
// should be on the way).
inline bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

FileError beneath_failure(const std::error_code& ec, std::string_view context, const stdfs::path& shown,
                          std::string_view prefix = "Path validation failed: ");

struct CreateFileResponse {
  std::string file_name;
  std::string file_path;
  std::uint64_t size = 0;
  bool overwritten = false;
  Json to_json() const;
};
std::expected<CreateFileResponse, FileError> create_file(const stdfs::path& project_dir, const std::string& file_path,
                                                         const std::string& content, bool overwrite);

struct CreateFolderResponse {
  std::string folder_name;
  std::string folder_path;
  Json to_json() const;
};
std::expected<CreateFolderResponse, FileError> create_folder(const stdfs::path& project_dir,
                                                             const std::string& folder_path, bool recursive);

struct SaveFileResponse {
  std::string file_name;
  std::string file_path;
  std::uint64_t size = 0;
  Json to_json() const;
};
// `base64` selects the binary save: `content` is decoded first.
std::expected<SaveFileResponse, FileError> save_file(const stdfs::path& project_dir, const std::string& file_path,
                                                     const std::string& content, bool base64);

struct DeleteFileResponse {
  std::string file_name;
  std::string file_path;
  std::uint64_t size = 0;
  Json to_json() const;
};
std::expected<DeleteFileResponse, FileError> delete_file(const stdfs::path& project_dir, const std::string& file_path);

struct DeleteFolderResponse {
  std::string folder_name;
  std::string folder_path;
  std::uint64_t items_deleted = 0;
  Json to_json() const;
};
// Counts every entry below the folder (links not followed) and refuses when
// there are more than `max_items`; the project folder itself is never deleted.
std::expected<DeleteFolderResponse, FileError> delete_folder(const stdfs::path& project_dir,
                                                             const std::string& folder_path, std::uint64_t max_items);

struct RenamePathResponse {
  bool is_folder = false;
  std::string old_path;
  std::string new_path;
  std::string old_name;
  std::string new_name;
  Json to_json() const;
};
std::expected<RenamePathResponse, FileError> rename_path(const stdfs::path& project_dir, const std::string& full_path,
                                                         const std::string& new_path);

// One uploaded file stored at `file_path`; the error text becomes the
// failure record's `error`.
struct UploadFileResponse {
  std::string file_name;
  std::string file_path;
  std::uint64_t size = 0;
  bool overwritten = false;
  Json to_json() const;
};
std::expected<UploadFileResponse, std::string> store_upload(const stdfs::path& project_dir,
                                                            const std::optional<std::string>& file_name,
                                                            const std::string& file_path, std::string_view data,
                                                            bool overwrite, std::uint64_t max_bytes,
                                                            std::uint64_t max_mib);

}  // namespace vq_server::services::files
