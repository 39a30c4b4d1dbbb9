#pragma once
// The one error kind of every git operation. Its text is its own message;
// the cause (a libgit2 failure, a system failure or another GitError) travels
// along for diagnosis but is never part of that text.
#include <memory>
#include <string>

namespace vq_server::services::git {

class GitError {
 public:
  explicit GitError(std::string message) : message_(std::move(message)) {}
  GitError(std::string message, GitError cause)
      : message_(std::move(message)), cause_(std::make_shared<const GitError>(std::move(cause))) {}

  // The text callers show and log.
  const std::string& message() const { return message_; }
  const GitError* cause() const { return cause_.get(); }
  // The message followed by its causes, for the log.
  std::string long_form() const { return cause_ ? message_ + ": " + cause_->long_form() : message_; }

 private:
  std::string message_;
  std::shared_ptr<const GitError> cause_;
};

// The text libgit2 gives for a failed call: its message, then the error class
// and the specific error code when libgit2 names them.
std::string format_libgit2_error(std::string_view message, int error_class, int code);

// The libgit2 failure of the calling thread's last call, which returned `code`.
GitError last_libgit2_error(int code);

// The message used where a text cannot be handed to libgit2 or git.
inline constexpr const char* kNulByteMessage =
    "data contained a nul byte that could not be represented as a string";

}  // namespace vq_server::services::git
