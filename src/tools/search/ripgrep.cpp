/*
 * Starts ripgrep as a child process and feeds each line of its standard output to the caller's
 * callback, while standard error is read at the same time into a capped string. The process is
 * reaped only after both pipes reach their end, so a full pipe cannot stall the child while it is
 * being waited for. The exit code, the captured error text and any spawn or wait failure go back
 * to the caller as one result.
 */
#include "tools/search/ripgrep.h"

#include "infra/process/child.h"
#include "infra/process/line_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace vq_tools::search {
namespace {

namespace asio = boost::asio;
namespace proc = vq_infra::process;
// Cap on the bytes of standard error kept in RipgrepExit::stderr_text; anything past it is read
// and thrown away.
constexpr std::size_t kStderrKept = 4096;

asio::awaitable<void> read_lines(asio::posix::stream_descriptor& pipe,
                                 const std::function<void(std::string_view)>& on_line) {
  proc::LineReader reader(pipe);
  while (true) {
    auto line = co_await reader.next();
    if (!line) {
      // A line longer than the reader's limit is skipped and reading goes on with the next one, so
      // one huge match does not end the search.
      if (line.error().kind == proc::ProcessError::Kind::LineTooLong) continue;
      co_return;  // a read error ends the reading like the end of output
    }
    // An empty optional marks the end of output.
    if (!*line) co_return;
    on_line(**line);
  }
}

asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& kept) {
  char buf[8192];
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Only the room left under the cap is copied: with 4000 bytes kept and 200 read, 96 are
    // appended. Reading goes on past the cap so the child never blocks writing to a full stderr
    // pipe.
    if (n && kept.size() < kStderrKept) kept.append(buf, std::min(n, kStderrKept - kept.size()));
    if (ec) co_return;
  }
}

}  // namespace

std::string ripgrep_command_text(const std::vector<std::string>& args) {
  std::string out = "rg";
  // Arguments are joined as they stand, with no quoting.
  for (const auto& a : args) out += " " + a;
  return out;
}

void add_folder_exclusions(std::vector<std::string>& args, std::initializer_list<const char*> folders) {
  for (const char* name : folders) {
    args.push_back("-g");
    args.push_back(std::string("!") + name + "/");
    args.push_back("-g");
    args.push_back(std::string("!**/") + name + "/");
  }
}

asio::awaitable<std::expected<RipgrepExit, std::string>> run_ripgrep(
    std::vector<std::string> args, std::filesystem::path cwd, std::function<void(std::string_view)> on_line) {
  using namespace asio::experimental::awaitable_operators;
  proc::SpawnOptions options;
  options.argv.push_back("rg");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = std::move(cwd);
  auto child = proc::Child::spawn(co_await asio::this_coro::executor, std::move(options));
  if (!child) co_return std::unexpected(std::string("Failed to spawn ripgrep process"));
  if (!child->stdout_pipe()) co_return std::unexpected(std::string("Failed to take stdout"));
  RipgrepExit exit;
  if (child->stderr_pipe())
    co_await (read_lines(*child->stdout_pipe(), on_line) && drain(*child->stderr_pipe(), exit.stderr_text));
  else
    co_await read_lines(*child->stdout_pipe(), on_line);
  // The wait comes only after the pipes are drained.
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(status.error().message);
  exit.code = status->code;
  co_return exit;
}

}  // namespace vq_tools::search
