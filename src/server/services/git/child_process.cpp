/*
 * Runs an external program as a child process and collects its exit status and both output streams
 * without blocking the executor. run_child creates two close-on-exec pipes and spawns the program
 * with posix_spawnp. The child's standard input reads /dev/null, and its standard output and error
 * go to the pipes' write ends, which the parent then closes. Both read ends are drained
 * concurrently to end of file, and only then is the child reaped on a blocking-work helper. Fd and
 * SpawnSetup release their descriptors and spawn objects on every early return.
 */
#include "server/services/git/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/async/blocking.h"

// Passed to posix_spawnp, so the child inherits this process's whole environment.
extern char** environ;

namespace vq_server::services::git {
namespace {

namespace asio = boost::asio;

// Move-only owner of one descriptor, with -1 meaning empty. Destruction or move-assignment closes
// a held descriptor, so each pipe end opened in run_child is closed on every early co_return.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership without closing, so the asio stream_descriptor that receives the value
  // becomes its only closer.
  int release() { return std::exchange(fd, -1); }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// The read completes only at end of file, which the pipe reports once every write end, including
// the child's copy, is closed.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
  std::string data;
  boost::system::error_code ec;
  co_await asio::async_read(pipe, asio::dynamic_buffer(data),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return data;  // ends at end of file (or a read error, which ends the output)
}

// Pairs each init with its destroy, so the spawn objects are released on every path out of
// run_child.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

asio::awaitable<std::expected<ChildOutput, std::error_code>> run_child(
    std::vector<std::string> argv, std::filesystem::path folder) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these ends out of programs exec'd by other threads; the dup2 actions below
  // give this child its own copies on descriptors 1 and 2, which do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return std::unexpected(last_error());
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return std::unexpected(last_error());
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, 2);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
  // A process group of 0 makes the child the leader of a new group whose id is its own pid.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&setup.attributes, 0);

  std::vector<char*> args;
  // args only points into argv's strings, so argv must outlive the spawn; the trailing null ends
  // the array as exec requires.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, so rc is wrapped directly.
  if (int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
      rc != 0)
    co_return std::unexpected(std::error_code(rc, std::generic_category()));
  // The parent's write ends must be closed here; otherwise the pipes never reach end of file and
  // both reads would wait forever.
  out_write = Fd();
  err_write = Fd();

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, out_read.release());
  asio::posix::stream_descriptor err(executor, err_read.release());
  using namespace asio::experimental::awaitable_operators;
  auto [out_text, err_text] = co_await (read_all(out) && read_all(err));

  int status = 0;
  // By the time the reads finish the child has closed its outputs. waitpid still blocks, so it
  // runs on the blocking helper and is retried when a signal interrupts it.
  co_await vq_infra::blocking([pid, &status] {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  ChildOutput result;
  // A normal exit passes its code through, e.g. exit(3) gives 3; any other ending gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = std::move(out_text);
  result.err = std::move(err_text);
  co_return result;
}

}  // namespace vq_server::services::git
