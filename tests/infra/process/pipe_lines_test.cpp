// Bulk output read in batches: lines come whole and in order wherever the
// reads end.
#include "infra/process/pipe_lines.h"

#include <gtest/gtest.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/run_async.h"

namespace vq_test {
namespace {

namespace asio = boost::asio;
namespace proc = vq_infra::process;
using Lines = std::vector<std::string>;

// Writes `pieces` into a pipe with pauses between them, so reads end inside
// lines, and collects what PipeLines hands out.
Lines read_pieces(const std::vector<std::string>& pieces, std::size_t max_line) {
  // On a pipe failure the result is a single line that cannot match any expected list, so the test
  // fails visibly.
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  // Writing from its own thread keeps a full pipe from blocking the coroutine that reads; the
  // jthread is joined when read_pieces returns.
  std::jthread writer([&pieces, out = fds[1]] {
    for (const auto& piece : pieces) {
      for (std::size_t done = 0; done < piece.size();) {
        const ssize_t n = ::write(out, piece.data() + done, piece.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // The pause lets the reader catch up, so most reads end where a piece ends, often inside a
      // line.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(out);
  });
  auto read_all = [](int fd, std::size_t max) -> asio::awaitable<Lines> {
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
    proc::PipeLines lines(pipe, max);
    Lines out;
    bool more = true;
    // Lines already whole are taken before each fill; after the last fill one more round of take
    // runs before the break, which hands out a final unterminated line such as last.
    while (true) {
      while (auto line = lines.take()) out.emplace_back(*line);
      if (!more) break;
      more = co_await lines.fill();
    }
    EXPECT_FALSE(lines.failed());
    co_return out;
  };
  return run_async(read_all(fds[0], max_line));
}

TEST(PipeLines, LinesComeWholeWhereverTheReadsEnd) {
  // 300 * 1024 = 307200 bytes, so one line made of two of these must span many reads and the
  // buffer has to grow.
  const std::string wide(300 * 1024, 'w');  // wider than one read
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t max_line;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"split lines, CRLF, empty line, last line unterminated",
       {"a\nb", "c\r\n", "\n", "last"}, 100, {"a", "bc", "", "last"}},
      {"one carriage return dropped per line", {"x\r\r\n"}, 100, {"x\r"}},
      {"a line over the cap is skipped whole, across reads", {"short\n", "0123456789", "abc\nafter\n"}, 8,
       {"short", "after"}},
      {"a line over the cap is skipped whole, within one read", {"0123456789abc\nok\n"}, 8, {"ok"}},
      {"an unterminated line over the cap is dropped", {"ok\n", "0123456789abcdef"}, 8, {"ok"}},
      {"lines wider than a read grow the buffer", {"head\n" + wide, wide + "\n", "tail\n"},
       proc::PipeLines::kDefaultMaxLine, {"head", wide + wide, "tail"}},
      {"nothing at all", {}, 100, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pieces(c.pieces, c.max_line), c.expected) << c.name;
}

TEST(PipeLines, ManySmallWritesArriveInOrder) {
  std::vector<std::string> pieces;
  Lines expected;
  for (int i = 0; i < 2000; ++i) {
    expected.push_back("{\"n\":" + std::to_string(i) + "}");
    pieces.push_back(expected.back() + "\n");
  }
  // Grouped so that the test does not pause 2000 times.
  std::vector<std::string> grouped;
  // 2000 lines in steps of 97 give 21 groups, the last holding 60 lines.
  for (std::size_t i = 0; i < pieces.size(); i += 97) {
    std::string group;
    for (std::size_t k = i; k < std::min(pieces.size(), i + 97); ++k) group += pieces[k];
    // Cutting each group at its byte midpoint puts a read boundary inside a line, so every group
    // tests a split line.
    grouped.push_back(group.substr(0, group.size() / 2));
    grouped.push_back(group.substr(group.size() / 2));
  }
  EXPECT_EQ(read_pieces(grouped, proc::PipeLines::kDefaultMaxLine), expected);
}

}  // namespace
}  // namespace vq_test
