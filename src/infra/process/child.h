#pragma once
// A child process on Asio: no thread per child, no shell.
//
// Every child starts in its own process group (or its own session), so
// kill_tree() reaches everything it started. Its exit is awaited through a
// pidfd, which cannot be confused with a later process that reuses the pid.
// The environment, the working folder and the standard streams are set only
// for the child; starting one never changes the server's own environment.
//
// Destroying a Child whose process still runs ends its group (SIGTERM, then
// SIGKILL after `kill_grace`) and reaps it on the blocking pool.
//
// The process-wide rule this relies on: nothing else in the server may reap
// children it did not start (no waitpid(-1), no SIGCHLD set to SIG_IGN).
#include "infra/process/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vq_infra::process {

namespace asio = boost::asio;

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { Pipe, Null, Inherit, File };
  Kind kind = Kind::Null;
  std::filesystem::path path;  // Kind::File: read from (stdin) or appended to (stdout, stderr)
  // Kind::File with a root: `path` is relative to it and opened beneath it,
  // so a link there that leads out of the root fails the spawn.
  std::filesystem::path root;

  static Stdio pipe() { return {Kind::Pipe, {}, {}}; }
  static Stdio null() { return {Kind::Null, {}, {}}; }
  static Stdio inherit() { return {Kind::Inherit, {}, {}}; }
  // A file of the server's own (its links are trusted).
  static Stdio file(std::filesystem::path p) { return {Kind::File, std::move(p), {}}; }
  // A file in a folder others write into too (a workspace, a project).
  static Stdio file_beneath(std::filesystem::path root, std::filesystem::path rel) {
    return {Kind::File, std::move(rel), std::move(root)};
  }
};

// Changes to the server's environment that the child sees; applied in this
// order: clear, remove, set.
struct EnvChanges {
  bool clear = false;
  std::vector<std::string> remove;
  std::map<std::string, std::string> set;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on the child's PATH unless it has a '/'
  std::optional<std::filesystem::path> cwd;
  EnvChanges env;
  Stdio stdin_ = Stdio::null();
  Stdio stdout_ = Stdio::pipe();
  Stdio stderr_ = Stdio::pipe();
  bool new_session = false;  // setsid instead of only a new process group (terminals)
  // For programs left running past the call that started them (dev servers,
  // tunnels): the child gets SIGTERM when the server dies, however it dies
  // (PR_SET_PDEATHSIG, which the kernel sends when the thread that started
  // the child ends, so start such children from threads that live as long
  // as the server: the io_context's), and its group goes into the installed
  // GroupLedger, so the next start ends what is left of it.
  bool end_with_server = false;
  std::chrono::milliseconds kill_grace{2000};  // SIGTERM to SIGKILL when a running child is dropped
};

// The child's environment as "NAME=value" entries: the server's environment
// without its secret settings (secret_settings.h), with `changes` applied; a
// secret reaches a child only through `changes.set`. While a GroupLedger is
// installed, its run's marker is added (group_ledger.h).
std::vector<std::string> child_environment(const EnvChanges& changes);

class Child {
 public:
  static std::expected<Child, ProcessError> spawn(const asio::any_io_executor& ex,
                                                  SpawnOptions options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // The parent's ends of the pipes; nullptr for a stream that is not a pipe
  // (or was closed).
  asio::posix::stream_descriptor* stdin_pipe();
  asio::posix::stream_descriptor* stdout_pipe();
  asio::posix::stream_descriptor* stderr_pipe();

  // Writes all of `data` to the child's stdin.
  asio::awaitable<std::expected<void, ProcessError>> write_stdin(std::string_view data);
  void close_stdin();

  // Waits for the child to exit and reaps it. Cancelling the wait (an Asio
  // cancellation slot) gives ProcessError::Kind::Cancelled and leaves the
  // child running.
  asio::awaitable<std::expected<ExitStatus, ProcessError>> wait();
  // Reaps the child if it has exited; never blocks.
  std::optional<ExitStatus> try_wait();
  bool exited() const;

  // Sends `signal` to every process in the child's group. After the child
  // has been reaped this still reaches what is left of its group.
  void kill_tree(int signal);

  // When set, the moment the child is seen to exit (before it is reaped, so
  // the group id cannot have been reused) the rest of its group is killed.
  void end_tree_on_exit(bool on);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vq_infra::process
