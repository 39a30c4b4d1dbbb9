#include "infra/process/pipe_lines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace vq_infra::process {

namespace asio = boost::asio;

PipeLines::PipeLines(asio::posix::stream_descriptor& pipe, std::size_t max_line)
    : executor_(pipe.get_executor()), fd_(pipe.release()), max_line_(max_line) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Best effort: the default 64 KiB still works, with more wake-ups.
  ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
}

PipeLines::~PipeLines() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string_view> PipeLines::take() {
  const char* base = buffer_.get();
  while (true) {
    const void* found = scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
    std::string_view line;
    if (found) {
      const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - base);
      line = std::string_view(base + begin_, newline - begin_);
      begin_ = scanned_ = newline + 1;
      if (std::exchange(skipping_, false) || line.size() > max_line_) continue;
    } else {
      scanned_ = end_;
      // Too long to be kept: what is held goes, and so does the rest of the line.
      if (skipping_ || end_ - begin_ > max_line_) {
        skipping_ = true;
        begin_ = end_;
      }
      if (!eof_ || begin_ == end_) return std::nullopt;
      line = std::string_view(base + begin_, end_ - begin_);
      begin_ = end_;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }
}

asio::awaitable<bool> PipeLines::fill() {
  if (eof_) co_return false;
  if (drained_) {
    asio::steady_timer pause(executor_, kBatchWait);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      eof_ = failed_ = true;
      co_return false;
    }
  }
  make_room();
  while (true) {
    const std::size_t room = capacity_ - end_;
    const ssize_t n = ::read(fd_, buffer_.get() + end_, room);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      drained_ = static_cast<std::size_t>(n) < room;
      co_return true;
    }
    if (n == 0) {
      eof_ = true;
      co_return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !co_await wait_readable()) {
      eof_ = failed_ = true;
      co_return false;
    }
  }
}

// The pipe is watched by the event loop only while it is empty.
asio::awaitable<bool> PipeLines::wait_readable() {
  // Hands the descriptor back however the wait ends, so only ~PipeLines closes it.
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    ~Watch() { descriptor.release(); }
  } watch{asio::posix::stream_descriptor(executor_, fd_)};
  auto [ec] = co_await watch.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Moves what is still held to the front, and grows the buffer only for a
// line longer than the room left; a full chunk can always be read.
void PipeLines::make_room() {
  if (begin_ == end_) begin_ = end_ = scanned_ = 0;
  if (capacity_ - end_ >= kChunk) return;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ >= kChunk) return;
  const std::size_t grown = std::max(2 * capacity_, end_ + kChunk);
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
  buffer_ = std::move(bigger);
  capacity_ = grown;
}

}  // namespace vq_infra::process
