/*
 * Carries out the project's file changes by one pattern: project_path validates the request path
 * and opens the project folder as a Beneath root, the operation then stats, creates, writes,
 * removes or renames relative to that root, and failures go through beneath_failure to pick a 400
 * or a 500 answer. Results come back as response structs whose to_json builds the reply.
 * delete_folder first walks the folder with DirReader through count_entries to enforce an item
 * limit before removing the tree. store_upload follows the same path but reports only message
 * text.
 */
#include "server/services/files/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>


#include "infra/log/log.h"
#include "infra/text/base64.h"
#include "server/services/files/dir_reader.h"
#include "server/services/files/path_check.h"

namespace vq_server::services::files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vq_server::services::files::io";

// Counts every entry below `dir` (links not followed), stopping once past `limit`.
std::optional<int> count_entries(DirReader& dir, std::uint64_t limit, std::uint64_t& count) {
  // The result is an errno when a folder cannot be opened or read, and nothing otherwise; the
  // caller tells success from overflow by comparing count with limit. Example: limit 2 and three
  // entries returns nothing once the third makes count 3.
  while (auto entry = dir.next()) {
    // Copied because the view points into the stream's dirent buffer, which the next read of dir
    // replaces.
    const std::string name(entry->name);
    ++count;
    if (count > limit) return std::nullopt;
    bool sub = entry->d_type == DT_DIR;
    // When the file system reports DT_UNKNOWN, the entry's own metadata (links not followed)
    // decides, so a link to a folder is counted but never entered.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      sub = dir.stat_entry(name, st) && S_ISDIR(st.st_mode);
    }
    if (!sub) continue;
    DirReader child(dir, name);
    // A subfolder that cannot be opened, such as a link refused by O_NOFOLLOW, ends the whole
    // count with its errno.
    if (!child.is_open()) return child.error();
    if (auto error = count_entries(child, limit, count)) return error;
    // Stops right after a subtree that passed the limit, without reading further siblings.
    if (count > limit) return std::nullopt;
  }
  // At the end of the stream the reader's error tells a read failure from a finished count.
  return dir.error() != 0 ? std::optional<int>(dir.error()) : std::nullopt;
}

// Two descriptors name the same folder when device and inode both match; if either fstat fails the
// answer is false.
bool same_folder(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// validate_project_path yields the reason text as its error, which gets the caller's prefix.
std::optional<FileError> check_path(const fs::path& path, const fs::path& project_dir, std::string_view prefix) {
  auto valid = validate_project_path(path, project_dir);
  if (valid) return std::nullopt;
  return FileError{400, std::string(prefix) + valid.error()};
}

std::expected<ProjectPath, FileError> project_path(const fs::path& project_dir, std::string_view request,
                                                   std::string_view prefix) {
  // joined serves only the lexical check and error text; all disk work goes through root and rel.
  const fs::path joined = join_request_path(project_dir, request);
  if (auto error = check_path(joined, project_dir, prefix)) return std::unexpected(*error);
  auto root = vq_infra::fs::Beneath::open_root(project_dir);
  if (!root) return std::unexpected(FileError{400, std::string(prefix) + "Failed to canonicalize project path"});
  auto rel = root->relative(request);
  // A request that relative rejects gets the same traversal text as a failed check.
  if (!rel) return std::unexpected(FileError{400, std::string(prefix) + traversal(joined)});
  return ProjectPath{std::move(*root), std::move(*rel)};
}

FileError beneath_failure(const std::error_code& ec, std::string_view context, const fs::path& shown,
                          std::string_view prefix) {
  // These two codes are read as the path escaping the project folder, giving the same 400 a check
  // would.
  if (ec == std::errc::cross_device_link || ec == std::errc::too_many_symbolic_link_levels)
    return FileError{400, std::string(prefix) + traversal(shown)};
  // What Beneath refuses to open: a FIFO, a device or a socket.
  if (vq_infra::fs::is_not_a_file(ec))
    return FileError{400, fmt::format("Path is neither a regular file nor directory: {}", shown.string())};
  // Anything else is a server failure, the caller's context followed by the OS text.
  return FileError{500, std::string(context) + os_error_text(ec)};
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
  // A directory at the path is always refused and an existing file unless overwrite is set; a
  // failed stat falls through to creation.
  auto at = project_path(project_dir, file_path);
  if (!at) return std::unexpected(at.error());
  const fs::path target = join_request_path(project_dir, file_path);
  if (auto existing = at->root.stat(at->rel)) {
    if (S_ISDIR(existing->st_mode))
      return std::unexpected(FileError{400, fmt::format("A directory already exists at '{}'", file_path)});
    if (!overwrite)
      return std::unexpected(
          FileError{400, fmt::format("File '{}' already exists. Set overwrite=true to replace it.", file_path)});
  }
  // Missing parent folders are created beneath the root before the write.
  if (auto ec = at->root.create_directories(at->rel.parent_path()))
    return std::unexpected(beneath_failure(ec, "Failed to create directory: ", target));
  if (auto ec = at->root.replace_file(at->rel, content))
    return std::unexpected(beneath_failure(ec, "Failed to create file: ", target));
  // The size reported is what stat reads back after the write, not content.size().
  auto written = at->root.stat(at->rel);
  if (!written) return std::unexpected(beneath_failure(written.error(), "Failed to read metadata: ", target));
  const auto size = static_cast<std::uint64_t>(written->st_size);
  VQ_INFO(kTarget, "File created: {} (size: {}, overwritten: {})", file_path, size, overwrite);
  // overwritten echoes the flag, not whether a file existed; store_upload reports the latter.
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
  auto at = project_path(project_dir, folder_path);
  if (!at) return std::unexpected(at.error());
  const fs::path target = join_request_path(project_dir, folder_path);
  // Any entry that stat finds is refused: a regular file gets its own message, anything else reads
  // as an existing folder.
  if (auto existing = at->root.stat(at->rel)) {
    if (S_ISREG(existing->st_mode))
      return std::unexpected(FileError{400, fmt::format("A file already exists at '{}'", folder_path)});
    return std::unexpected(FileError{400, fmt::format("Folder '{}' already exists", folder_path)});
  }
  // recursive creates every missing parent; otherwise only the last component is made.
  const std::error_code ec = recursive ? at->root.create_directories(at->rel) : at->root.make_directory(at->rel);
  if (ec) {
    // Without recursive, ENOENT means a parent is missing, turned into a 400 with a hint.
    if (!recursive && ec == std::errc::no_such_file_or_directory)
      return std::unexpected(FileError{400, "Parent directory does not exist. Set recursive=true to create it."});
    return std::unexpected(beneath_failure(ec, "Failed to create folder: ", target));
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
  // Base64 is decoded before any path check, so bad input fails with 400 without touching the
  // disk.
  if (base64) {
    auto bytes = vq_infra::text::base64_decode(content);
    if (!bytes) return std::unexpected(FileError{400, "Invalid base64: " + bytes.error()});
    decoded = std::move(*bytes);
  }
  auto at = project_path(project_dir, file_path);
  if (!at) return std::unexpected(at.error());
  const fs::path target = join_request_path(project_dir, file_path);
  if (auto ec = at->root.create_directories(at->rel.parent_path()))
    return std::unexpected(beneath_failure(ec, "Failed to create directory: ", target));
  // The view picks the decoded bytes or the text as given, so content is not copied.
  if (auto ec = at->root.replace_file(at->rel, base64 ? std::string_view(decoded) : std::string_view(content)))
    return std::unexpected(beneath_failure(ec, "Failed to write file: ", target));
  // For a binary save the size is the decoded byte count; for text it is read back from disk.
  // Example: four base64 characters without padding decode to 3 bytes, so size is 3.
  std::uint64_t size = decoded.size();
  if (base64) {
    VQ_INFO(kTarget, "Binary file saved: {} (size: {})", file_path, size);
  } else {
    auto written = at->root.stat(at->rel);
    if (!written) return std::unexpected(beneath_failure(written.error(), "Failed to read metadata: ", target));
    size = static_cast<std::uint64_t>(written->st_size);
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
  auto at = project_path(project_dir, file_path);
  if (!at) return std::unexpected(at.error());
  const fs::path target = join_request_path(project_dir, file_path);
  auto existing = at->root.stat(at->rel);
  if (!existing) {
    // A missing name, or a file on the way where a folder should be, is 404; other stat failures
    // go through beneath_failure.
    if (is_missing(existing.error()))
      return std::unexpected(FileError{404, fmt::format("File '{}' not found", file_path)});
    return std::unexpected(beneath_failure(existing.error(), "Failed to read metadata: ", target));
  }
  // Only regular files are deleted here; folders and other types get 400.
  if (!S_ISREG(existing->st_mode))
    return std::unexpected(FileError{400, fmt::format("'{}' is not a file", file_path)});
  // The size is taken before removal, for the response and the log.
  const auto size = static_cast<std::uint64_t>(existing->st_size);
  // The name itself goes: a link, never the file it points to.
  if (auto ec = at->root.remove_file(at->rel))
    return std::unexpected(beneath_failure(ec, "Failed to delete file: ", target));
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
  auto at = project_path(project_dir, folder_path);
  if (!at) return std::unexpected(at.error());
  const fs::path target = join_request_path(project_dir, folder_path);
  // Opening the folder both checks that it is a folder and gives the descriptor the count reads.
  auto opened = at->root.open(at->rel, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    // ENOTDIR with a successful stat means the path exists but is not a folder; without one, a
    // file stood on the way and is_missing reports 404.
    if (opened.error() == std::errc::not_a_directory && at->root.stat(at->rel))
      return std::unexpected(FileError{400, fmt::format("'{}' is not a folder", folder_path)});
    if (is_missing(opened.error()))
      return std::unexpected(FileError{404, fmt::format("Folder '{}' not found", folder_path)});
    return std::unexpected(beneath_failure(opened.error(), "Failed to read directory: ", target));
  }
  // Comparing device and inode catches any request that resolves to the project folder itself,
  // which remove_tree would otherwise delete whole.
  if (same_folder(opened->get(), at->root.fd()))
    return std::unexpected(FileError{400, "Cannot delete the project root directory"});
  DirReader dir(std::move(*opened));
  if (!dir.is_open()) return std::unexpected(FileError{500, "Failed to read directory: " + os_error_text(dir.error())});
  std::uint64_t count = 0;
  // A read error while counting is 500; passing the limit is 400. Example: max_items 100 and 101
  // entries below stops the walk at count 101, the 400.
  if (auto error = count_entries(dir, max_items, count))
    return std::unexpected(FileError{500, "Failed to read directory: " + os_error_text(*error)});
  if (count > max_items)
    return std::unexpected(
        FileError{400, fmt::format("Folder has more than {} items. Operation rejected for safety.", max_items)});
  // The tree is removed by relative path from the root, not through the counted descriptor.
  if (auto ec = at->root.remove_tree(at->rel))
    return std::unexpected(beneath_failure(ec, "Failed to delete folder: ", target));
  VQ_INFO(kTarget, "Folder deleted: {} (items: {})", folder_path, count);
  // items_deleted is the count of entries at every depth, not including the folder itself.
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
  // Both joined paths serve only the response names and error text.
  const fs::path source = join_request_path(project_dir, full_path);
  const fs::path target = join_request_path(project_dir, new_path);
  auto from = project_path(project_dir, full_path, "Old path validation failed: ");
  if (!from) return std::unexpected(from.error());
  auto to = project_path(project_dir, new_path, "New path validation failed: ");
  if (!to) return std::unexpected(to.error());
  // Both ProjectPaths open the same project folder, so the source's root serves both relative
  // paths.
  const auto& root = from->root;
  auto existing = root.stat(from->rel);
  // Any stat failure, not only a missing name, is reported as 404.
  if (!existing) return std::unexpected(FileError{404, fmt::format("Path '{}' not found", full_path)});
  const auto destination_taken = [&] {
    return FileError{400, fmt::format("Destination path '{}' already exists", new_path)};
  };
  // lstat, so a link at the destination counts as taken even when its target is missing.
  if (root.lstat(to->rel)) return std::unexpected(destination_taken());
  // Destination parents are created before the rename and stay if it fails.
  if (auto ec = root.create_directories(to->rel.parent_path()))
    return std::unexpected(beneath_failure(ec, "Failed to create directory: ", target, "New path validation failed: "));
  // Built before the rename from the source's stat, so is_folder reflects what stood at the
  // source.
  RenamePathResponse out{S_ISDIR(existing->st_mode), full_path, new_path, last_name_or(source, "unknown"),
                         last_name_or(target, "unknown")};
  // Never replaces: a destination that appeared since the check stays.
  if (auto ec = root.rename(from->rel, to->rel, false)) {
    // EEXIST from the non-replacing rename gives the same 400 as the earlier check.
    if (ec == std::errc::file_exists) return std::unexpected(destination_taken());
    return std::unexpected(beneath_failure(ec, "Failed to rename: ", source, "Old path validation failed: "));
  }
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
  // The size limit is checked first, on the bytes in memory; max_mib only shapes the message.
  if (data.size() > max_bytes) return std::unexpected(fmt::format("File too large (max {} MiB)", max_mib));
  auto at = project_path(project_dir, file_path);
  // Only the message is kept, the form the failure record takes.
  if (!at) return std::unexpected(at.error().message);
  const fs::path target = join_request_path(project_dir, file_path);
  // existed comes from a successful stat and is what overwritten reports.
  const bool existed = at->root.stat(at->rel).has_value();
  if (existed && !overwrite) return std::unexpected(std::string("File already exists. Set overwrite=true to replace it."));
  if (auto ec = at->root.create_directories(at->rel.parent_path()))
    return std::unexpected(beneath_failure(ec, "Failed to create directory: ", target).message);
  if (auto ec = at->root.replace_file(at->rel, data))
    return std::unexpected(beneath_failure(ec, "Failed to write file: ", target).message);
  VQ_INFO(kTarget, "File uploaded: {} (size: {}, overwritten: {})", file_path, data.size(), existed);
  // file_name falls back to "uploaded_file" when the part named none.
  return UploadFileResponse{file_name.value_or("uploaded_file"), file_path, data.size(), existed};
}

}  // namespace vq_server::services::files
