/*
 * Keeps generated pictures in a folder of the workspace. write and remove each run their file work
 * on the blocking pool through a root opened on the workspace, so paths are resolved beneath it.
 * Failures come back as the system's error text.
 */
#include "tools/media/picture_store.h"

#include "infra/async/blocking.h"
#include "infra/fs/beneath.h"

namespace vq_tools::media {
namespace {

struct Outcome {
  std::string error;  // empty: done
  std::filesystem::path path;
};

}  // namespace

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> PictureStore::write(std::string name,
                                                                                             std::string bytes) const {
  // Copies of the root, folder, name and bytes go into the lambda, which runs on the pool thread.
  auto work = [root = workspace_, folder = folder_, name = std::move(name), bytes = std::move(bytes)] {
    Outcome outcome;
    auto beneath = vq_infra::fs::Beneath::open_root(root);
    if (!beneath) {
      outcome.error = beneath.error().message();
      return outcome;
    }
    if (auto ec = beneath->create_directories(folder)) {
      outcome.error = ec.message();
      return outcome;
    }
    if (auto ec = beneath->replace_file(folder / name, bytes)) {
      outcome.error = ec.message();
      return outcome;
    }
    // The path is built from real_root() rather than workspace_, so it can differ from what
    // path_of gives.
    outcome.path = beneath->real_root() / folder / name;
    return outcome;
  };
  Outcome outcome = co_await vq_infra::blocking(std::move(work));
  if (!outcome.error.empty()) co_return std::unexpected(outcome.error);
  co_return outcome.path;
}

boost::asio::awaitable<std::expected<void, std::string>> PictureStore::remove(std::string name) const {
  auto work = [root = workspace_, folder = folder_, name = std::move(name)] {
    auto beneath = vq_infra::fs::Beneath::open_root(root);
    if (!beneath) return beneath.error().message();
    auto ec = beneath->remove_file(folder / name);
    return ec ? ec.message() : std::string();
  };
  std::string error = co_await vq_infra::blocking(std::move(work));
  if (!error.empty()) co_return std::unexpected(error);
  co_return std::expected<void, std::string>{};
}

// Counts a character at each byte that is not a UTF-8 continuation byte: "héllo" with n 2 gives
// "hé" (three bytes), and n 0 gives an empty text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace vq_tools::media
