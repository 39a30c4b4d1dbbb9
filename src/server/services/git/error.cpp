/*
 * Turns libgit2 failures into GitError text. format_libgit2_error starts from the message and adds
 * the error class and the specific code, each only when it has a name. The class name comes from
 * kClassNames and the code name from code_name. last_libgit2_error reads the calling thread's last
 * libgit2 error and passes its message and class through the same formatter.
 */
#include "server/services/git/error.h"

#include <fmt/format.h>
#include <git2/errors.h>

#include <array>

namespace vq_server::services::git {
namespace {

// libgit2's error classes 1 to 34 (git_error_t), named without their prefix.
constexpr std::array<const char*, 35> kClassNames = {
    "None",     "NoMemory",  "Os",        "Invalid",    "Reference", "Zlib",      "Repository",
    "Config",   "Regex",     "Odb",       "Index",      "Object",    "Net",       "Tag",
    "Tree",     "Indexer",   "Ssl",       "Submodule",  "Thread",    "Stash",     "Checkout",
    "FetchHead", "Merge",    "Ssh",       "Filter",     "Revert",    "Callback",  "CherryPick",
    "Describe", "Rebase",    "Filesystem", "Patch",     "Worktree",  "Sha",       "Http"};

// libgit2's specific error codes (git_error_code); the generic -1 has no name.
const char* code_name(int code) {
  // Codes not listed here, such as 0, -1 and -2, give nullptr, so the caller adds no code part.
  switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "Bufs";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NonFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -23: return "Directory";
    case -24: return "MergeConflict";
    case -30: return "Passthrough";
    case -31: return "IterOver";
    case -32: return "Retry";
    case -33: return "Mismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    default: return nullptr;
  }
}

}  // namespace

std::string format_libgit2_error(std::string_view message, int error_class, int code) {
  std::string text(message);
  // Classes outside 1 to 34 add nothing, so index 0 ("None") is never printed. For example,
  // message "bad ref" with class 6 and code -3 gives "bad ref; class=Repository (6); code=NotFound
  // (-3)".
  if (error_class >= 1 && error_class <= 34)
    text += fmt::format("; class={} ({})", kClassNames[static_cast<size_t>(error_class)],
                        error_class);
  if (const char* name = code_name(code)) text += fmt::format("; code={} ({})", name, code);
  return text;
}

GitError last_libgit2_error(int code) {
  const git_error* last = git_error_last();
  // With no recorded error the class passed is 0, so only a code part can follow the fallback
  // text.
  if (last == nullptr || last->message == nullptr)
    return GitError(format_libgit2_error("an unknown libgit2 error occurred", 0, code));
  return GitError(format_libgit2_error(last->message, last->klass, code));
}

}  // namespace vq_server::services::git
