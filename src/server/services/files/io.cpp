#include "server/services/files/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>


#include "infra/log/log.h"
#include "server/services/files/base64.h"
#include "server/services/files/dir_reader.h"
#include "server/services/files/path_check.h"
#include "tools/file/write.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vq_server::services::files::io";

std::error_code last_error() { return {errno, std::generic_category()}; }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool path_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Counts every entry below `dir` (links not followed), stopping once past `limit`.
std::optional<int> count_entries(DirReader& dir, std::uint64_t limit, std::uint64_t& count) {
  while (auto entry = dir.next()) {
    const std::string name(entry->name);
    ++count;
    if (count > limit) return std::nullopt;
    bool sub = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      sub = dir.stat_entry(name, st) && S_ISDIR(st.st_mode);
    }
    if (!sub) continue;
    DirReader child(dir, name);
    if (!child.is_open()) return child.error();
    if (auto error = count_entries(child, limit, count)) return error;
    if (count > limit) return std::nullopt;
  }
  return dir.error() != 0 ? std::optional<int>(dir.error()) : std::nullopt;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const auto ca = fs::canonical(a, ec1);
  const auto cb = fs::canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

}  // namespace

std::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::path real = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    real = fs::weakly_canonical(path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  if (!real.has_filename()) return std::unexpected(os_error_text(EISDIR));
  return vq_tools::file::replace_file(real, bytes);
}

std::error_code create_parent_dirs(const fs::path& path) {
  std::error_code ec;
  const fs::path parent = path.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  return ec;
}

std::optional<FileError> check_path(const fs::path& path, const fs::path& project_dir, std::string_view prefix) {
  auto valid = validate_project_path(path, project_dir);
  if (valid) return std::nullopt;
  return FileError{400, std::string(prefix) + valid.error()};
}

Json CreateFileResponse::to_json() const {
  Json o = Json::object();
  o["success"] = true;
  o["operation"] = "create_file";
  o["fileName"] = file_name;
  o["filePath"] = file_path;
  o["size"] = size;
  o["message"] = fmt::format("File '{}' created successfully", file_name);
  o["overwritten"] = overwritten;
  return o;
}

std::expected<CreateFileResponse, FileError> create_file(const fs::path& project_dir, const std::string& file_path,
                                                         const std::string& content, bool overwrite) {
  const fs::path target = join_request_path(project_dir, file_path);
  if (auto error = check_path(target, project_dir)) return std::unexpected(*error);
  if (path_exists(target)) {
    if (path_is_dir(target)) return std::unexpected(FileError{400, fmt::format("A directory already exists at '{}'", file_path)});
    if (!overwrite)
      return std::unexpected(
          FileError{400, fmt::format("File '{}' already exists. Set overwrite=true to replace it.", file_path)});
  }
  if (auto ec = create_parent_dirs(target))
    return std::unexpected(FileError{500, "Failed to create directory: " + os_error_text(ec)});
  if (auto written = write_file_replacing(target, content); !written)
    return std::unexpected(FileError{500, "Failed to create file: " + written.error()});
  std::error_code ec;
  const auto size = fs::file_size(target, ec);
  if (ec) return std::unexpected(FileError{500, "Failed to read metadata: " + os_error_text(ec)});
  VQ_INFO(kTarget, "File created: {} (size: {}, overwritten: {})", file_path, size, overwrite);
  return CreateFileResponse{last_name_or(target, "unknown"), file_path, size, overwrite};
}

Json CreateFolderResponse::to_json() const {
  Json o = Json::object();
  o["success"] = true;
  o["operation"] = "create_folder";
  o["folderName"] = folder_name;
  o["folderPath"] = folder_path;
  o["message"] = fmt::format("Folder '{}' created successfully", folder_name);
  return o;
}

std::expected<CreateFolderResponse, FileError> create_folder(const fs::path& project_dir,
                                                             const std::string& folder_path, bool recursive) {
  const fs::path target = join_request_path(project_dir, folder_path);
  if (auto error = check_path(target, project_dir)) return std::unexpected(*error);
  if (path_exists(target)) {
    std::error_code ec;
    if (fs::is_regular_file(target, ec))
      return std::unexpected(FileError{400, fmt::format("A file already exists at '{}'", folder_path)});
    return std::unexpected(FileError{400, fmt::format("Folder '{}' already exists", folder_path)});
  }
  std::error_code ec;
  if (recursive) {
    fs::create_directories(target, ec);
  } else if (!fs::create_directory(target, ec) && !ec) {
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (ec) {
    if (!recursive && ec == std::errc::no_such_file_or_directory)
      return std::unexpected(FileError{400, "Parent directory does not exist. Set recursive=true to create it."});
    return std::unexpected(FileError{500, "Failed to create folder: " + os_error_text(ec)});
  }
  VQ_INFO(kTarget, "Folder created: {} (recursive: {})", folder_path, recursive);
  return CreateFolderResponse{last_name_or(target, "unknown"), folder_path};
}

Json SaveFileResponse::to_json() const {
  Json o = Json::object();
  o["success"] = true;
  o["fileName"] = file_name;
  o["filePath"] = file_path;
  o["size"] = size;
  o["message"] = fmt::format("File '{}' saved successfully", file_name);
  return o;
}

std::expected<SaveFileResponse, FileError> save_file(const fs::path& project_dir, const std::string& file_path,
                                                     const std::string& content, bool base64) {
  std::string decoded;
  if (base64) {
    auto bytes = base64_decode(content);
    if (!bytes) return std::unexpected(FileError{400, "Invalid base64: " + bytes.error()});
    decoded = std::move(*bytes);
  }
  const fs::path target = join_request_path(project_dir, file_path);
  if (auto error = check_path(target, project_dir)) return std::unexpected(*error);
  if (auto ec = create_parent_dirs(target))
    return std::unexpected(FileError{500, "Failed to create directory: " + os_error_text(ec)});
  if (auto written = write_file_replacing(target, base64 ? std::string_view(decoded) : std::string_view(content));
      !written)
    return std::unexpected(FileError{500, "Failed to write file: " + written.error()});
  std::uint64_t size = decoded.size();
  if (base64) {
    VQ_INFO(kTarget, "Binary file saved: {} (size: {})", file_path, size);
  } else {
    std::error_code ec;
    size = fs::file_size(target, ec);
    if (ec) return std::unexpected(FileError{500, "Failed to read metadata: " + os_error_text(ec)});
    VQ_INFO(kTarget, "File content saved: {} (size: {})", file_path, size);
  }
  return SaveFileResponse{last_name_or(target, "unknown"), file_path, size};
}

Json DeleteFileResponse::to_json() const {
  Json o = Json::object();
  o["success"] = true;
  o["operation"] = "delete_file";
  o["fileName"] = file_name;
  o["filePath"] = file_path;
  o["size"] = size;
  o["message"] = fmt::format("File '{}' deleted successfully", file_name);
  return o;
}

std::expected<DeleteFileResponse, FileError> delete_file(const fs::path& project_dir, const std::string& file_path) {
  const fs::path target = join_request_path(project_dir, file_path);
  if (auto error = check_path(target, project_dir)) return std::unexpected(*error);
  if (!path_exists(target)) return std::unexpected(FileError{404, fmt::format("File '{}' not found", file_path)});
  std::error_code ec;
  if (!fs::is_regular_file(target, ec))
    return std::unexpected(FileError{400, fmt::format("'{}' is not a file", file_path)});
  const auto size = fs::file_size(target, ec);
  if (ec) return std::unexpected(FileError{500, "Failed to read metadata: " + os_error_text(ec)});
  if (!fs::remove(target, ec) || ec)
    return std::unexpected(FileError{500, "Failed to delete file: " + os_error_text(ec ? ec : last_error())});
  VQ_INFO(kTarget, "File deleted: {} (size: {})", file_path, size);
  return DeleteFileResponse{last_name_or(target, "unknown"), file_path, size};
}

Json DeleteFolderResponse::to_json() const {
  Json o = Json::object();
  o["success"] = true;
  o["operation"] = "delete_folder";
  o["folderName"] = folder_name;
  o["folderPath"] = folder_path;
  o["itemsDeleted"] = items_deleted;
  o["message"] = fmt::format("Folder '{}' deleted successfully", folder_name);
  return o;
}

std::expected<DeleteFolderResponse, FileError> delete_folder(const fs::path& project_dir,
                                                             const std::string& folder_path, std::uint64_t max_items) {
  const fs::path target = join_request_path(project_dir, folder_path);
  if (auto error = check_path(target, project_dir)) return std::unexpected(*error);
  if (!path_exists(target)) return std::unexpected(FileError{404, fmt::format("Folder '{}' not found", folder_path)});
  if (!path_is_dir(target)) return std::unexpected(FileError{400, fmt::format("'{}' is not a folder", folder_path)});
  if (same_folder(target, project_dir))
    return std::unexpected(FileError{400, "Cannot delete the project root directory"});
  DirReader dir(target.string());
  if (!dir.is_open()) return std::unexpected(FileError{500, "Failed to read directory: " + os_error_text(dir.error())});
  std::uint64_t count = 0;
  if (auto error = count_entries(dir, max_items, count))
    return std::unexpected(FileError{500, "Failed to read directory: " + os_error_text(*error)});
  if (count > max_items)
    return std::unexpected(
        FileError{400, fmt::format("Folder has more than {} items. Operation rejected for safety.", max_items)});
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return std::unexpected(FileError{500, "Failed to delete folder: " + os_error_text(ec)});
  VQ_INFO(kTarget, "Folder deleted: {} (items: {})", folder_path, count);
  return DeleteFolderResponse{last_name_or(target, "unknown"), folder_path, count};
}

Json RenamePathResponse::to_json() const {
  const char* type = is_folder ? "folder" : "file";
  Json o = Json::object();
  o["success"] = true;
  o["operation"] = "rename_path";
  o["type"] = type;
  o["oldPath"] = old_path;
  o["newPath"] = new_path;
  o["oldName"] = old_name;
  o["newName"] = new_name;
  o["message"] = fmt::format("{} renamed to '{}' successfully", type, new_name);
  return o;
}

std::expected<RenamePathResponse, FileError> rename_path(const fs::path& project_dir, const std::string& full_path,
                                                         const std::string& new_path) {
  const fs::path source = join_request_path(project_dir, full_path);
  const fs::path target = join_request_path(project_dir, new_path);
  if (auto error = check_path(source, project_dir, "Old path validation failed: ")) return std::unexpected(*error);
  if (auto error = check_path(target, project_dir, "New path validation failed: ")) return std::unexpected(*error);
  if (!path_exists(source)) return std::unexpected(FileError{404, fmt::format("Path '{}' not found", full_path)});
  if (path_exists(target))
    return std::unexpected(FileError{400, fmt::format("Destination path '{}' already exists", new_path)});
  if (auto ec = create_parent_dirs(target))
    return std::unexpected(FileError{500, "Failed to create directory: " + os_error_text(ec)});
  RenamePathResponse out{path_is_dir(source), full_path, new_path, last_name_or(source, "unknown"),
                         last_name_or(target, "unknown")};
  std::error_code ec;
  fs::rename(source, target, ec);
  if (ec) return std::unexpected(FileError{500, "Failed to rename: " + os_error_text(ec)});
  VQ_INFO(kTarget, "{} renamed: {} -> {}", out.is_folder ? "folder" : "file", full_path, new_path);
  return out;
}

Json UploadFileResponse::to_json() const {
  Json o = Json::object();
  o["success"] = true;
  o["fileName"] = file_name;
  o["filePath"] = file_path;
  o["size"] = size;
  o["message"] = fmt::format("File '{}' uploaded successfully", file_name);
  o["overwritten"] = overwritten;
  return o;
}

std::expected<UploadFileResponse, std::string> store_upload(const fs::path& project_dir,
                                                            const std::optional<std::string>& file_name,
                                                            const std::string& file_path, std::string_view data,
                                                            bool overwrite, std::uint64_t max_bytes,
                                                            std::uint64_t max_mib) {
  if (data.size() > max_bytes) return std::unexpected(fmt::format("File too large (max {} MiB)", max_mib));
  const fs::path target = join_request_path(project_dir, file_path);
  if (auto error = check_path(target, project_dir)) return std::unexpected(error->message);
  const bool existed = path_exists(target);
  if (existed && !overwrite) return std::unexpected(std::string("File already exists. Set overwrite=true to replace it."));
  if (auto ec = create_parent_dirs(target)) return std::unexpected("Failed to create directory: " + os_error_text(ec));
  if (auto written = write_file_replacing(target, data); !written)
    return std::unexpected("Failed to write file: " + written.error());
  VQ_INFO(kTarget, "File uploaded: {} (size: {}, overwritten: {})", file_path, data.size(), existed);
  return UploadFileResponse{file_name.value_or("uploaded_file"), file_path, data.size(), existed};
}

}  // namespace vq_server::services::files
