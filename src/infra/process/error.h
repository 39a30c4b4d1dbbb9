#pragma once
// Values shared by every part of the child-process layer: how a child ended
// and why an operation on it failed.
#include <optional>
#include <string>

namespace vq_infra::process {

struct ProcessError {
  enum class Kind {
    NotFound,      // the program is not on PATH, or the path does not exist
    Permission,    // the program or a file named for a standard stream is not accessible
    SpawnFailed,   // any other failure to start the child
    Io,            // reading from or writing to a pipe failed
    LineTooLong,   // a line exceeded the reader's cap (the rest of it was skipped)
    Cancelled,     // the caller cancelled the operation; the child's tree was ended
  };
  Kind kind;
  std::string message;
};

const char* to_string(ProcessError::Kind kind);

// How a child ended. Exactly one of `code` and `signal` is set, unless the
// child was reaped by someone else (neither is set then).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit code 3", "killed by signal 9 (Killed)" or "unknown".
  std::string describe() const;
};

}  // namespace vq_infra::process
