#pragma once
// Filling a project folder from ZIP archives: a template named by the client
// and the blank project template from the product's object storage. An
// archive is unpacked into a fresh temporary folder beside the project and
// its entries are then moved into the project, merging with folders already
// there; the temporary folder and the archive are removed afterwards. The
// archive is created anew beneath the project (a link standing at its name is
// removed, never written through) and every move into the project acts on
// names inside folders opened beneath it. Downloads and unpacking are bounded
// (`vq_infra::archive::ExtractLimits`).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace vq_server::services::projects {

using Path = std::filesystem::path;

// A failure: `message` is the text answers and events carry; `cause` is the
// underlying failure, for the log only (empty when there is none).
struct TemplateError {
  std::string message;
  std::string cause;
  std::string long_form() const { return cause.empty() ? message : message + ": " + cause; }
};
template <class T>
using Outcome = boost::asio::awaitable<std::expected<T, TemplateError>>;

// Streams `url` into the new file `dest` chunk by chunk, at most
// ARCHIVE_MAX_DOWNLOAD_BYTES. Errors: "Failed to download template"
// (transport), "Failed to download template: HTTP 404 Not Found", "Error
// reading chunk", "Template download exceeds the limit of <n> bytes", or the
// file system's text. A failed download leaves no file behind.
Outcome<void> download_template(std::string url, Path dest,
                                std::chrono::milliseconds timeout = std::chrono::seconds(300));

// Unpacks `archive` into `project` (which exists) and removes the archive.
// Error: "Template extraction failed".
Outcome<void> extract_template(Path archive, Path project);

// Fetches the blank project template and lays it over `project`; a single
// top-level folder of that archive is flattened. Errors: "Failed to download
// blank_project.zip", "Blank project template extraction failed".
Outcome<void> copy_blank_project_template(Path project);

// The blocking part, exposed for the benchmark: unpack into a unique folder
// beside `project`, move the entries in, remove the temporary folder.
std::expected<std::uint64_t, std::string> unpack_template(const Path& archive, const Path& project, bool flatten);

}  // namespace vq_server::services::projects
