#pragma once
// Reads a child's output (or a terminal) line by line. A line longer than the
// cap is an error, not an unbounded buffer: its rest is skipped and the next
// call reads the line after it.
#include "infra/process/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace vq_infra::process {

class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 16 * 1024 * 1024;

  explicit LineReader(boost::asio::posix::stream_descriptor& stream, std::size_t max_line = kDefaultMaxLine)
      : stream_(stream), max_line_(max_line) {}

  // The next line without its "\n" (or "\r\n"); a last line without a
  // newline is returned too. std::nullopt at the end of the stream.
  boost::asio::awaitable<std::expected<std::optional<std::string>, ProcessError>> next();

 private:
  boost::asio::posix::stream_descriptor& stream_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t head_ = 0;  // the first byte of buffer_ not yet handed out
  bool eof_ = false;
  bool skipping_ = false;  // inside a line that was too long
};

}  // namespace vq_infra::process
