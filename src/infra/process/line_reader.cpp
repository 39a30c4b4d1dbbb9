#include "infra/process/line_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>

namespace vq_infra::process {

namespace asio = boost::asio;

namespace {
std::string without_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, ProcessError>> LineReader::next() {
  std::size_t scanned = 0;
  while (true) {
    auto newline = buffer_.find('\n', scanned);
    if (skipping_) {
      if (newline != std::string::npos) {
        buffer_.erase(0, newline + 1);
        skipping_ = false;
        scanned = 0;
        continue;
      }
      buffer_.clear();
    } else if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      co_return without_cr(std::move(line));
    } else if (buffer_.size() > max_line_) {
      buffer_.clear();
      skipping_ = true;
      co_return std::unexpected(ProcessError{
          ProcessError::Kind::LineTooLong, fmt::format("a line is longer than {} bytes", max_line_)});
    } else {
      scanned = buffer_.size();
    }
    if (eof_) {
      if (buffer_.empty() || skipping_) co_return std::nullopt;
      co_return without_cr(std::exchange(buffer_, {}));
    }
    std::array<char, 65536> chunk;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    buffer_.append(chunk.data(), n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec == asio::error::operation_aborted) {
      co_return std::unexpected(ProcessError{ProcessError::Kind::Cancelled, "reading a line was cancelled"});
    } else if (ec) {
      co_return std::unexpected(ProcessError{ProcessError::Kind::Io, fmt::format("reading a line: {}", ec.message())});
    }
  }
}

}  // namespace vq_infra::process
