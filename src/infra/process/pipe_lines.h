#pragma once
// Reads a child's output in large chunks and hands out its lines in place,
// for bulk output read for throughput (ripgrep's JSON runs to tens of
// megabytes for a broad search, most of it skipped unread). A line costs no
// copy of its own: it is a view into the chunk, valid until the next fill().
// Interactive streams, where each line should arrive at once, use LineReader.
//
// Such programs write in many small pieces, thousands a second. A descriptor
// watched by the event loop wakes it for every one of them, so the pipe is
// taken out of the loop and read in batches: after a read that emptied it the
// next one waits a moment, and only a pipe found empty is watched, for that
// one wait.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace vq_infra::process {

class PipeLines {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kDefaultMaxLine = 16 * 1024 * 1024;
  // Room in the pipe for what the writer produces while the reader waits.
  static constexpr int kPipeBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kBatchWait{1};

  // Takes the descriptor over from `pipe`, which is left closed.
  explicit PipeLines(boost::asio::posix::stream_descriptor& pipe, std::size_t max_line = kDefaultMaxLine);
  ~PipeLines();
  PipeLines(const PipeLines&) = delete;
  PipeLines& operator=(const PipeLines&) = delete;

  // The next complete line held, without its "\n" (or "\r\n"); after the end
  // of the stream also an unterminated last line. Nothing when fill() must
  // run first. A line longer than the cap is skipped whole.
  std::optional<std::string_view> take();
  // Reads whatever the pipe holds (waiting for at least one byte); false
  // once the stream has ended or failed, when only take() is left to call.
  boost::asio::awaitable<bool> fill();
  // The stream stopped on an error or a cancelled wait, not at its end: the
  // writer may still be blocked on a full pipe.
  bool failed() const { return failed_; }

 private:
  void make_room();
  boost::asio::awaitable<bool> wait_readable();

  boost::asio::any_io_executor executor_;
  int fd_ = -1;
  std::size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // the first byte not handed out
  std::size_t end_ = 0;      // just past the last byte read
  std::size_t scanned_ = 0;  // no newline in [begin_, scanned_)
  bool eof_ = false;
  bool failed_ = false;
  bool drained_ = false;     // the last read took all the pipe held
  bool skipping_ = false;    // inside a line that was too long
};

}  // namespace vq_infra::process
