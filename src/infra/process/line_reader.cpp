/*
 * Implements LineReader::next. Bytes read in 64 KiB chunks pile up in buffer_, and each call hands
 * out the text from head_ to the next newline. A line over max_line_ is reported once as
 * LineTooLong, then skipping_ drops bytes up to its newline. At end of stream an unterminated rest
 * is returned, then nullopt.
 */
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
  // Lines are taken from `head_` on; the consumed front is dropped only when
  // more is read, so a chunk of many short lines costs no move per line.
  std::size_t scanned = head_;
  while (true) {
    auto newline = buffer_.find('\n', scanned);
    // Still inside an overlong line: a newline ends the skip; without one, everything held belongs
    // to that line and is dropped.
    if (skipping_) {
      if (newline != std::string::npos) {
        head_ = newline + 1;
        skipping_ = false;
        scanned = head_;
        continue;
      }
      buffer_.clear();
      head_ = 0;
    } else if (newline != std::string::npos) {
      std::string line = buffer_.substr(head_, newline - head_);
      head_ = newline + 1;
      co_return without_cr(std::move(line));
    } else if (buffer_.size() - head_ > max_line_) {
      buffer_.clear();
      head_ = 0;
      skipping_ = true;
      co_return std::unexpected(ProcessError{
          ProcessError::Kind::LineTooLong, fmt::format("a line is longer than {} bytes", max_line_)});
    }
    if (eof_) {
      if (head_ == buffer_.size() || skipping_) co_return std::nullopt;
      std::string last = buffer_.substr(head_);
      buffer_.clear();
      head_ = 0;
      co_return without_cr(std::move(last));
    }
    // Bytes already searched hold no newline, so after compacting only the chunk about to be
    // appended is scanned.
    buffer_.erase(0, head_);
    head_ = 0;
    scanned = buffer_.size();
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
