#pragma once
// A directory listing over the POSIX calls: entries come with their own
// metadata (links not followed), read relative to the open folder so a deep
// walk never rebuilds long paths.
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/fs/unique_fd.h"

namespace vq_server::services::files {

class DirReader {
 public:
  // Opens `path`, or the entry `name` of an open folder. `error()` tells why
  // it failed (an errno value, 0 when open).
  explicit DirReader(const std::string& path);
  // Reads the folder open at `fd` (opened beneath a project folder).
  explicit DirReader(vq_infra::fs::UniqueFd fd);
  // The folder `request` (a request path, empty for the folder itself)
  // opened beneath `project_dir`, so no link swapped in can lead outside.
  static DirReader beneath(const std::filesystem::path& project_dir, std::string_view request);
  DirReader(const DirReader& parent, std::string_view name);
  ~DirReader();
  DirReader(DirReader&& o) noexcept : dir_(o.dir_), error_(o.error_) { o.dir_ = nullptr; }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return dir_ ? ::dirfd(dir_) : -1; }
  int error() const { return error_; }

  struct Entry {
    std::string_view name;
    unsigned char d_type;
  };
  // The next entry other than "." and ".."; nothing at the end (or on a read
  // error, which `error()` then tells).
  std::optional<Entry> next();
  // The entry's own metadata (links not followed); false when it cannot be read.
  bool stat_entry(std::string_view name, struct stat& st) const;
  // The metadata of the entry's target (links followed).
  bool stat_target(std::string_view name, struct stat& st) const;

 private:
  void open_fd(int fd);
  DIR* dir_ = nullptr;
  int error_ = 0;
};

// A real folder, not a link to one.
inline bool is_real_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }

}  // namespace vq_server::services::files
