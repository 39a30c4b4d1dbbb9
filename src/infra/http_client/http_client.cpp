#include "infra/http_client/http_client.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "infra/async/list_buffer_traits.h"
#include "infra/http_client/plain_exchange.h"
#include "infra/http_client/spare_handles.h"
#include "infra/platform/huge_pages.h"
#include "infra/platform/processors.h"
#include "infra/process/secret_settings.h"

// g++ 12 at -O2 reports the Asio coroutine frame's own operator delete as
// mismatched with its operator new in some of these coroutines; the pair is
// Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vq_infra::http_client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Headers, one wake for received data, and the end.
constexpr std::size_t kEventCapacity = 4;
// curl's receive buffer for a streamed answer: its smallest, instead of its
// 16 KiB. A stream (a model's answer) comes in pieces of a few hundred bytes,
// and each transfer holds its buffer for as long as the answer takes, so a
// thousand waiting at once would otherwise hold 16 MiB; a burst that does
// come is read in more, equally cheap, calls.
constexpr long kStreamReceiveBuffer = 1024;

struct Event {
  // Data only wakes the reader: the text waits in the transfer's inbox.
  enum class Kind { Headers, Data, End, Error };
  Kind kind = Kind::End;
  std::string text;
  long status = 0;
  HeaderList headers;  // Kind::Headers only
};

// A list-buffered channel: at most a few events ever wait in a transfer's.
using EventChannel =
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, vq_infra::async::ListBufferTraits<>,
                                                void(error_code, Event)>;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// One line of a header block: a status line starts a new block (a redirect's
// or an interim answer's fields are not the final answer's).
void collect_header_line(HeaderList& headers, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  headers.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
}

bool is_public_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x7f000000, 8) || in(0xa9fe0000, 16) ||
           in(0xac100000, 12) || in(0xc0a80000, 16) || in(0x64400000, 10) || in(0xc0000000, 24) ||
           in(0xe0000000, 4) || in(0xf0000000, 4));
}

curl_socket_t open_public_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  if (!is_public_address(&address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

bool is_public_address(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return is_public_v4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const auto& b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  const bool v4_mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (v4_mapped) return is_public_v4((std::uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15]);
  const bool low = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
  if (low && (b[15] == 0 || b[15] == 1)) return false;      // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;   // link-local fe80::/10
  if (b[0] == 0xff) return false;                            // multicast
  return true;
}

class CurlLoop;

// What a client's transfers hold for readers that have not asked for it
// (HttpClient::read_ahead), over all its loops.
struct ReadAheadCount {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> paused{0};
};

struct Transfer {
  Transfer(asio::io_context& io, std::weak_ptr<CurlLoop> owner, std::shared_ptr<SpareHandles> handles,
           std::shared_ptr<ReadAheadCount> ahead)
      : events(io.get_executor(), kEventCapacity),
        idle_timer(io),
        core(std::move(owner)),
        spare(std::move(handles)),
        ahead(std::move(ahead)) {}
  ~Transfer() {
    if (easy) spare->give_back(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (!whole) ahead->bytes -= inbox.size();
    if (waits_for_reader) --ahead->paused;
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  bool streaming = false;
  std::chrono::milliseconds idle_limit{0};

  EventChannel events;
  asio::steady_timer idle_timer;
  std::weak_ptr<CurlLoop> core;
  std::shared_ptr<SpareHandles> spare;
  const std::shared_ptr<ReadAheadCount> ahead;
  std::size_t read_ahead = kDefaultReadAhead;  // Request::read_ahead

  // Loop-thread state.
  CurlLoop* loop_core = nullptr;
  bool headers_sent = false;
  bool follows_redirects = false;  // a 3xx with a target is not the answer
  bool saw_location = false;       // in the current header block
  HeaderList headers;              // of the current header block
  bool active = false;
  bool paused = false;
  // Streams: when data last came, and whether the idle timer waits. Data
  // only moves the time; the wait, when it ends early, waits out the rest.
  std::chrono::steady_clock::time_point last_activity;
  bool idle_waiting = false;
  // Shared with the reader: body text received and not yet taken. Pieces
  // that arrive while the reader is busy join into one, so a fast sender
  // costs one wake per read rather than one per network read.
  std::mutex inbox_mutex;
  std::string inbox;               // guarded by inbox_mutex
  bool reader_woken = false;       // guarded by inbox_mutex: a Data event is on its way
  bool waits_for_reader = false;   // guarded by inbox_mutex: paused until the inbox is taken
  // guarded by inbox_mutex: the reader wants the whole body and gave the
  // inbox its room, so the body is written straight into it; the reader is
  // not woken for data, and takes the inbox once the transfer has ended.
  bool whole = false;
  // guarded by inbox_mutex: the reader waits for a piece and none has come
  // since it asked, so the next one is taken whatever the read-ahead.
  bool asked = false;

  // The reader's side: everything received so far, and whether the loop
  // must now resume the transfer. Nothing while the body is read whole.
  // `spare` (emptied) becomes the new inbox, so a reader that hands back
  // the piece it has finished with saves the loop growing a fresh one.
  std::string take_inbox(bool& resume, std::string spare) {
    spare.clear();
    std::lock_guard lock(inbox_mutex);
    reader_woken = false;
    if (!whole) {
      std::swap(inbox, spare);
      ahead->bytes -= spare.size();
    }
    resume = may_take() && stop_waiting_for_reader();
    return spare;
  }

  // The reader waits for the next piece: with nothing at hand for it, the
  // transfer may take one now. Says whether the loop must resume it.
  bool ask() {
    std::lock_guard lock(inbox_mutex);
    if (whole || !inbox.empty()) return false;
    asked = true;
    return stop_waiting_for_reader();
  }

  // From now on the body goes into `room`, after what already came; says
  // whether the loop must resume the transfer.
  bool collect_whole_into(std::string room) {
    std::lock_guard lock(inbox_mutex);
    ahead->bytes -= inbox.size();
    room += inbox;
    inbox = std::move(room);
    whole = true;
    return stop_waiting_for_reader();
  }

  // The whole body, once the transfer has ended.
  std::string take_whole() {
    std::lock_guard lock(inbox_mutex);
    whole = false;
    return std::exchange(inbox, {});
  }

  // With inbox_mutex held: whether received body may join the inbox now.
  bool may_take() const { return whole || asked || inbox.size() < read_ahead; }

  // With inbox_mutex held, on the loop thread: the body goes on once the
  // reader takes what came, or asks for more.
  void wait_for_reader() {
    if (!std::exchange(waits_for_reader, true)) ++ahead->paused;
  }

  // With inbox_mutex held: whether the loop must now resume the transfer.
  bool stop_waiting_for_reader() {
    if (!std::exchange(waits_for_reader, false)) return false;
    --ahead->paused;
    return true;
  }
};

// Transfers a client drives, over all its loops; shared with them.
using InFlight = std::shared_ptr<std::atomic<std::size_t>>;

class CurlLoop : public std::enable_shared_from_this<CurlLoop> {
 public:
  // Without `attached`, the loop runs a context on a thread of its own; with
  // it, the loop lives on that context and is driven by the thread running it.
  // An attached loop sends plain requests itself, over connections that wait
  // on `reactor`.
  CurlLoop(Options options, InFlight in_flight, asio::io_context* attached = nullptr,
           std::shared_ptr<OutboundReactor> reactor = nullptr)
      : options_(options),
        own_io_(attached ? nullptr : std::make_unique<asio::io_context>()),
        io_(attached ? *attached : *own_io_),
        curl_timer_(io_),
        in_flight_(std::move(in_flight)),
        kept_(attached && reactor
                  ? std::make_shared<KeptConnections>(*attached, std::move(reactor), options_, in_flight_)
                  : nullptr) {}
  ~CurlLoop();

  std::expected<void, HttpError> start();
  void submit(std::shared_ptr<Transfer> transfer);
  void abort(const std::shared_ptr<Transfer>& transfer);
  void resume(const std::shared_ptr<Transfer>& transfer);
  asio::io_context& io() { return io_; }
  const std::shared_ptr<SpareHandles>& spare_handles() const { return spare_; }
  const Options& options() const { return options_; }
  // Plain whole-answer requests skip curl on a caller's own loop; null on a
  // loop thread of the client's.
  KeptConnections* kept_connections() const { return kept_.get(); }

  // curl's callbacks; they run on the loop thread.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t fd);
  static size_t on_header(char* data, size_t size, size_t count, void* transfer);
  static size_t on_write(char* data, size_t size, size_t count, void* transfer);

 private:
  struct SocketWatch {
    explicit SocketWatch(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    int interest = 0;  // CURL_POLL_IN / OUT / INOUT
    bool read_armed = false;
    bool write_armed = false;
    bool released = false;
  };

  void watch_socket(int fd, int what);
  void unwatch_socket(int fd);
  void release_socket(int fd);
  void arm(const std::shared_ptr<SocketWatch>& watch, int fd, bool for_write);
  void socket_ready(int fd, int flag);
  void collect_finished();
  void fit_connection_cache();
  void schedule_curl_timeout(std::chrono::steady_clock::time_point deadline);
  void run_curl_now();
  void wait_curl_timer();
  void finish(Transfer& transfer, Event terminal);
  void arm_idle_timer(const std::shared_ptr<Transfer>& transfer);
  // A stream received something: its idle time starts again.
  void note_activity(Transfer& transfer);
  void wait_idle(const std::shared_ptr<Transfer>& transfer);
  std::shared_ptr<Transfer> find(CURL* easy);

  Options options_;
  std::unique_ptr<asio::io_context> own_io_;
  asio::io_context& io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  CURLM* multi_ = nullptr;
  asio::steady_timer curl_timer_;
  // curl moves its deadline on almost every call into it. The timer's wait
  // is only restarted when the deadline comes earlier; a wait that ends
  // before a later deadline simply waits again (see wait_curl_timer).
  std::optional<std::chrono::steady_clock::time_point> curl_deadline_;
  bool curl_timer_waiting_ = false;
  bool kick_posted_ = false;
  std::map<int, std::shared_ptr<SocketWatch>> sockets_;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
  InFlight in_flight_;  // counts this loop's transfers_ with the client's other loops'
  std::shared_ptr<SpareHandles> spare_ = std::make_shared<SpareHandles>();
  std::shared_ptr<KeptConnections> kept_;
};

CurlLoop::~CurlLoop() {
  work_.reset();
  if (own_io_) io_.stop();  // an attached loop's context belongs to its caller
  if (thread_.joinable()) thread_.join();
  for (auto& [easy, transfer] : transfers_) curl_multi_remove_handle(multi_, easy);
  *in_flight_ -= transfers_.size();
  transfers_.clear();
  for (auto& [fd, watch] : sockets_) {
    watch->released = true;
    watch->descriptor.release();
  }
  sockets_.clear();
  if (multi_) curl_multi_cleanup(multi_);
}

std::expected<void, HttpError> CurlLoop::start() {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  if (!multi_) return std::unexpected(HttpError{"curl_multi_init failed"});
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_idle_connections);
  if (own_io_) {
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  return {};
}

void CurlLoop::submit(std::shared_ptr<Transfer> transfer) {
  CURL* easy = transfer->easy;
  transfer->loop_core = this;
  if (transfers_.emplace(easy, transfer).second) ++*in_flight_;
  fit_connection_cache();
  transfer->active = true;
  if (transfer->streaming) arm_idle_timer(transfer);
  if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
    finish(*transfer, {Event::Kind::Error, curl_multi_strerror(code)});
  }
}

// curl's cache limit counts the connections in use too: a fixed limit of
// `max_idle_connections` closed nearly every connection after use as soon as
// more transfers than that ran at once, and each request then paid for a new
// connection. The limit follows the transfers in flight, so the connections
// kept idle stay at `max_idle_connections`.
void CurlLoop::fit_connection_cache() {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                    options_.max_idle_connections + static_cast<long>(transfers_.size()));
}

void CurlLoop::abort(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer->active) return;
  finish(*transfer, {Event::Kind::Error, "request aborted"});
}

void CurlLoop::resume(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer->active || !transfer->paused) return;
  transfer->paused = false;
  if (transfer->streaming) arm_idle_timer(transfer);
  curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
}

void CurlLoop::arm_idle_timer(const std::shared_ptr<Transfer>& transfer) {
  transfer->last_activity = std::chrono::steady_clock::now();
  if (!transfer->idle_waiting) wait_idle(transfer);
}

void CurlLoop::note_activity(Transfer& transfer) {
  transfer.last_activity = std::chrono::steady_clock::now();
  if (transfer.idle_waiting) return;
  if (auto self = find(transfer.easy)) wait_idle(self);
}

void CurlLoop::wait_idle(const std::shared_ptr<Transfer>& transfer) {
  transfer->idle_waiting = true;
  transfer->idle_timer.expires_at(transfer->last_activity + transfer->idle_limit);
  transfer->idle_timer.async_wait([this, weak = std::weak_ptr<Transfer>(transfer)](error_code ec) {
    auto transfer = weak.lock();
    if (!transfer) return;
    transfer->idle_waiting = false;
    // A paused transfer waits for its reader, not for the server; resuming
    // starts the wait again.
    if (ec || !transfer->active || transfer->paused) return;
    if (std::chrono::steady_clock::now() < transfer->last_activity + transfer->idle_limit) {
      wait_idle(transfer);  // data came meanwhile: wait out the rest
      return;
    }
    finish(*transfer, {Event::Kind::Error,
                       fmt::format("Operation timed out: no data received for {} ms",
                                   transfer->idle_limit.count())});
  });
}

std::shared_ptr<Transfer> CurlLoop::find(CURL* easy) {
  auto it = transfers_.find(easy);
  return it == transfers_.end() ? nullptr : it->second;
}

void CurlLoop::finish(Transfer& transfer, Event terminal) {
  if (!transfer.active) return;
  transfer.active = false;
  transfer.idle_timer.cancel();
  auto keep = find(transfer.easy);  // the map may hold the last reference
  curl_multi_remove_handle(multi_, transfer.easy);
  if (transfers_.erase(transfer.easy) > 0) --*in_flight_;
  fit_connection_cache();
  if (terminal.kind == Event::Kind::End && !transfer.headers_sent) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.headers_sent = true;
    transfer.events.try_send(error_code{}, Event{Event::Kind::Headers, {}, status, std::move(transfer.headers)});
  }
  transfer.events.try_send(error_code{}, std::move(terminal));
}

void CurlLoop::collect_finished() {
  int pending = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto transfer = find(message->easy_handle);
    if (!transfer) continue;
    CURLcode result = message->data.result;
    if (result == CURLE_OK) {
      finish(*transfer, {Event::Kind::End, {}});
    } else {
      std::string text = transfer->error_text[0] ? transfer->error_text : curl_easy_strerror(result);
      finish(*transfer, {Event::Kind::Error, std::move(text)});
    }
  }
}

int CurlLoop::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* core = static_cast<CurlLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    // An idle pooled connection: curl no longer watches it, but it stays
    // registered with the reactor for its next use (deregistering and
    // registering again cost two system calls per request).
    core->unwatch_socket(fd);
  } else {
    core->watch_socket(fd, what);
  }
  return 0;
}

int CurlLoop::on_close_socket(void* self, curl_socket_t fd) {
  // Deregister from the reactor before the descriptor number can be reused.
  static_cast<CurlLoop*>(self)->release_socket(fd);
  return ::close(fd);
}

int CurlLoop::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* core = static_cast<CurlLoop*>(self);
  if (timeout_ms < 0) {
    core->curl_deadline_.reset();  // a wait under way finds no deadline and stops
    return 0;
  }
  if (timeout_ms == 0) {
    // "At once" comes with nearly every new transfer: a posted call costs
    // less than moving the timer (and its timerfd) there and back.
    core->curl_deadline_.reset();
    core->run_curl_now();
    return 0;
  }
  core->schedule_curl_timeout(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  return 0;
}

void CurlLoop::run_curl_now() {
  if (std::exchange(kick_posted_, true)) return;
  asio::post(io_, [this] {
    kick_posted_ = false;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_finished();
  });
}

void CurlLoop::schedule_curl_timeout(std::chrono::steady_clock::time_point deadline) {
  curl_deadline_ = deadline;
  if (curl_timer_waiting_ && curl_timer_.expiry() <= deadline) return;
  curl_timer_.expires_at(deadline);  // ends a later wait, whose handler then sees the new one under way
  wait_curl_timer();
}

void CurlLoop::wait_curl_timer() {
  curl_timer_waiting_ = true;
  curl_timer_.async_wait([this](error_code ec) {
    if (ec) return;  // replaced by an earlier deadline: that wait is under way
    curl_timer_waiting_ = false;
    if (!curl_deadline_) return;
    if (std::chrono::steady_clock::now() < *curl_deadline_) {
      curl_timer_.expires_at(*curl_deadline_);
      wait_curl_timer();
      return;
    }
    curl_deadline_.reset();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_finished();
  });
}

void CurlLoop::watch_socket(int fd, int what) {
  auto& watch = sockets_[fd];
  if (!watch) watch = std::make_shared<SocketWatch>(io_, fd);
  watch->interest = what;
  if ((what & CURL_POLL_IN) && !watch->read_armed) arm(watch, fd, false);
  if ((what & CURL_POLL_OUT) && !watch->write_armed) arm(watch, fd, true);
}

void CurlLoop::unwatch_socket(int fd) {
  if (auto it = sockets_.find(fd); it != sockets_.end()) it->second->interest = 0;
}

void CurlLoop::release_socket(int fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  it->second->released = true;
  it->second->descriptor.release();  // cancels the waits; curl keeps the descriptor
  sockets_.erase(it);
}

void CurlLoop::arm(const std::shared_ptr<SocketWatch>& watch, int fd, bool for_write) {
  (for_write ? watch->write_armed : watch->read_armed) = true;
  auto wait = for_write ? asio::posix::stream_descriptor::wait_write
                        : asio::posix::stream_descriptor::wait_read;
  watch->descriptor.async_wait(wait, [this, watch, fd, for_write](error_code ec) {
    (for_write ? watch->write_armed : watch->read_armed) = false;
    if (ec || watch->released) return;
    int wanted = for_write ? CURL_POLL_OUT : CURL_POLL_IN;
    if (!(watch->interest & wanted)) return;  // an idle pooled connection: curl looks at it on its next use
    socket_ready(fd, for_write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
    if (watch->released) return;
    bool armed = for_write ? watch->write_armed : watch->read_armed;
    if ((watch->interest & wanted) && !armed) arm(watch, fd, for_write);
  });
}

void CurlLoop::socket_ready(int fd, int flag) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, flag, &running);
  collect_finished();
}

size_t CurlLoop::on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (transfer->streaming) transfer->loop_core->note_activity(*transfer);
  if (line.size() >= 9 && (line[0] == 'L' || line[0] == 'l') &&
      std::equal(line.begin() + 1, line.begin() + 9, "ocation:", [](char a, char b) { return std::tolower(a) == b; }))
    transfer->saw_location = true;
  if (!transfer->headers_sent) collect_header_line(transfer->headers, line);
  if ((line == "\r\n" || line == "\n") && !transfer->headers_sent) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (transfer->follows_redirects && status >= 300 && status < 400 && transfer->saw_location) {
      transfer->saw_location = false;
      return size * count;  // curl goes on to the redirect's target
    }
    if (status >= 200) {  // an interim 1xx answer is followed by the real one
      transfer->headers_sent = true;
      transfer->events.try_send(error_code{}, Event{Event::Kind::Headers, {}, status, std::move(transfer->headers)});
    }
  }
  return size * count;
}

namespace {

// The answer's body is coming and every byte of the request went out: curl
// has no more use for the request body (it is sent again only on the way to
// a redirect's target, never once the answer itself arrives), so a long
// stream stops holding a large prompt.
void release_sent_body(Transfer& transfer) {
  if (transfer.body.empty()) return;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  if (uploaded >= static_cast<curl_off_t>(transfer.body.size())) std::string().swap(transfer.body);
}

}  // namespace

size_t CurlLoop::on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->headers_sent) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->headers_sent = true;
    transfer->events.try_send(error_code{}, Event{Event::Kind::Headers, {}, status, std::move(transfer->headers)});
  }
  release_sent_body(*transfer);
  bool wake = false;
  {
    std::lock_guard lock(transfer->inbox_mutex);
    if (!transfer->may_take()) {
      transfer->wait_for_reader();
      transfer->paused = true;  // a slow reader is not an idle server: the idle wait stops
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer->inbox.append(data, size * count);
    transfer->asked = false;
    if (!transfer->whole) transfer->ahead->bytes += size * count;
    wake = !transfer->whole && !std::exchange(transfer->reader_woken, true);
  }
  if (wake) transfer->events.try_send(error_code{}, Event{Event::Kind::Data});
  if (transfer->streaming) transfer->loop_core->note_activity(*transfer);
  return size * count;
}

// ---------------------------------------------------------------------------

namespace {

void post_abort(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer) return;
  if (auto core = transfer->core.lock()) {
    // The loop thread is joined before the core goes, so a raw pointer is
    // safe inside its handlers; a shared one could end the core on its own
    // thread.
    asio::post(core->io(), [raw = core.get(), transfer] { raw->abort(transfer); });
  }
}

}  // namespace

Response::Response(std::shared_ptr<Transfer> transfer, long status, HeaderList headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}
Response::Response(std::shared_ptr<PlainExchange> exchange, long status, HeaderList headers)
    : plain_(std::move(exchange)), status_(status), headers_(std::move(headers)) {}
Response::Response(Response&& other) noexcept
    : transfer_(std::move(other.transfer_)),
      plain_(std::move(other.plain_)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      finished_(other.finished_) {}
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (!finished_) post_abort(transfer_);
    transfer_ = std::move(other.transfer_);
    plain_ = std::move(other.plain_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    finished_ = other.finished_;
  }
  return *this;
}
Response::~Response() {
  if (!finished_) post_abort(transfer_);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> Response::next_piece(std::string spare) {
  if (plain_) {
    auto reading = next_plain_piece(*plain_, std::move(spare));
    co_return co_await std::move(reading);
  }
  if (finished_ || !transfer_) co_return std::optional<std::string>{};
  Event event;
  for (;;) {
    // A reader that does not throw on cancellation (the planner) may have
    // been cancelled between two reads, when no wait was there to take the
    // cancel: the coroutine only recorded it, and a new wait would never
    // hear of it.
    error_code ec = asio::error::operation_aborted;
    Event received;
    if (transfer_->ask()) resume_transfer();
    if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
      auto [waited, got] = co_await transfer_->events.async_receive(asio::as_tuple(asio::use_awaitable));
      ec = waited;
      received = std::move(got);
    }
    if (ec) {
      // A cancelled wait gives the transfer up: it is aborted now, not left
      // running (or paused) in the client.
      post_abort(transfer_);
      finished_ = true;
      co_return std::unexpected(HttpError{ec.message()});
    }
    if (received.kind != Event::Kind::Data) {
      event = std::move(received);
      break;
    }
    bool resume = false;
    std::string piece = transfer_->take_inbox(resume, std::exchange(spare, {}));
    if (resume) resume_transfer();
    if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
  }
  switch (event.kind) {
    case Event::Kind::Data:
      break;
    case Event::Kind::Error:
      finished_ = true;
      co_return std::unexpected(HttpError{std::move(event.text)});
    case Event::Kind::End:
    case Event::Kind::Headers:
      break;
  }
  finished_ = true;
  co_return std::optional<std::string>{};
}

std::size_t Response::declared_length() const {
  std::size_t declared = 0;
  if (auto length = header("content-length")) {
    const auto* end = length->data() + length->size();
    if (std::from_chars(length->data(), end, declared).ptr != end) declared = 0;
  }
  return declared;
}

void Response::resume_transfer() {
  if (auto core = transfer_->core.lock()) {
    asio::post(core->io(), [raw = core.get(), transfer = transfer_] { raw->resume(transfer); });
  }
}

asio::awaitable<std::expected<std::string, HttpError>> Response::read_all(std::string room) {
  if (plain_) {
    // A plain exchange reads its body whole and hands it over as one piece.
    std::string all;
    while (true) {
      auto piece = co_await next_piece();
      if (!piece) co_return std::unexpected(std::move(piece.error()));
      if (!*piece) co_return all;
      if (all.empty()) all = std::move(**piece);
      else all += **piece;
    }
  }
  if (finished_ || !transfer_) co_return std::string{};
  // Room for the declared length up front: the body is then written into it
  // as it arrives, in one copy, instead of into pieces that are joined
  // afterwards (each piece a fresh buffer, grown by doubling). A claim
  // beyond this is not trusted with memory before the bytes come. Fresh room
  // is advised huge pages before it is written: a body of megabytes would
  // otherwise take a page fault every 4 KiB.
  constexpr std::size_t kMostReserved = 64 * 1024 * 1024;
  const std::size_t wanted = std::min(declared_length(), kMostReserved);
  room.clear();
  if (room.capacity() < wanted) {
    room.reserve(wanted);
    platform::advise_huge_pages(room.data(), room.capacity());
  }
  if (transfer_->collect_whole_into(std::move(room))) resume_transfer();
  // With the body collected whole, the pieces only tell the end (or the
  // failure) of the transfer.
  while (true) {
    auto piece = co_await next_piece();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return transfer_->take_whole();
  }
}

namespace {

// Each calling thread keeps one number for every client, so its transfers
// share a loop (and that loop's pooled connections).
std::size_t this_thread_number() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next.fetch_add(1);
  return number;
}

// The context the calling thread alone runs, when it said so, and the
// reactor its plain requests' connections wait on.
thread_local asio::io_context* t_driven_context = nullptr;
thread_local std::shared_ptr<OutboundReactor> t_driven_reactor;

// The loops clients attached to one context, keyed by client. Used only
// from the thread running the context; they end with it.
class AttachedLoops : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit AttachedLoops(asio::execution_context& context) : service(context) {}
  std::shared_ptr<CurlLoop>& slot(std::uint64_t client) { return loops_[client]; }

 private:
  void shutdown() override { loops_.clear(); }
  std::map<std::uint64_t, std::shared_ptr<CurlLoop>> loops_;
};

}  // namespace

void drive_transfers_on_this_thread(asio::io_context& io, std::shared_ptr<OutboundReactor> reactor) {
  t_driven_context = &io;
  t_driven_reactor = std::move(reactor);
}

// The loops of one client, each started when a calling thread first needs it.
class ClientCore {
 public:
  explicit ClientCore(Options options) : options_(std::move(options)), loops_(loop_count()) {}

  // The loop for a caller on `executor`: the caller's own loop when this
  // client may attach to it, else the calling thread's loop thread.
  std::expected<std::shared_ptr<CurlLoop>, HttpError> loop_for(const asio::any_io_executor& executor) {
    asio::io_context* own = t_driven_context;
    if (!options_.on_calling_loop || own == nullptr ||
        &asio::query(executor, asio::execution::context) != static_cast<asio::execution_context*>(own))
      return loop_for_this_thread();
    auto& loop = asio::use_service<AttachedLoops>(static_cast<asio::execution_context&>(*own)).slot(id_);
    if (!loop) {
      auto started = std::make_shared<CurlLoop>(options_, in_flight_, own, t_driven_reactor);
      if (auto ok = started->start(); !ok) return std::unexpected(ok.error());
      loop = std::move(started);
    }
    return loop;
  }

  // The loop of the calling thread.
  std::expected<std::shared_ptr<CurlLoop>, HttpError> loop_for_this_thread() {
    std::lock_guard lock(mutex_);
    auto& loop = loops_[this_thread_number() % loops_.size()];
    if (!loop) {
      auto started = std::make_shared<CurlLoop>(options_, in_flight_);
      if (auto ok = started->start(); !ok) return std::unexpected(ok.error());
      loop = std::move(started);
    }
    return loop;
  }

  std::size_t transfers_in_flight() const { return in_flight_->load(); }
  const std::shared_ptr<ReadAheadCount>& read_ahead() const { return read_ahead_; }

 private:
  static std::size_t loop_count() {
    return std::clamp<std::size_t>(platform::usable_processors() / 2, 1, 4);
  }

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> next{0};
    return ++next;
  }

  const Options options_;
  const std::uint64_t id_ = next_id();  // never reused, unlike an address
  const InFlight in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
  const std::shared_ptr<ReadAheadCount> read_ahead_ = std::make_shared<ReadAheadCount>();
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CurlLoop>> loops_;  // guarded by mutex_; null until used
};

HttpClient::HttpClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
HttpClient::~HttpClient() = default;

std::size_t HttpClient::transfers_in_flight() const { return core_->transfers_in_flight(); }

HttpClient::ReadAhead HttpClient::read_ahead() const {
  const auto& count = *core_->read_ahead();
  return {count.bytes.load(), count.paused.load()};
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(Options options) {
  auto core = std::make_shared<ClientCore>(std::move(options));
  // The first loop starts now, so a client that cannot work fails here.
  if (auto loop = core->loop_for_this_thread(); !loop) return std::unexpected(loop.error());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(core)));
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(Request request) {
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value)) {
      co_return std::unexpected(HttpError{
          fmt::format("builder error: invalid value for HTTP header '{}'", name)});
    }
  }
  // As in next_piece: a cancel recorded before this call reached no wait.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(HttpError{error_code(asio::error::operation_aborted).message()});
  const auto executor = co_await asio::this_coro::executor;
  auto loop = core_->loop_for(executor);
  if (!loop) co_return std::unexpected(loop.error());
  const std::shared_ptr<CurlLoop> core = std::move(*loop);
  if (auto* kept = core->kept_connections()) {
    if (auto target = plain_target_of(request, core->options())) {
      auto sending = kept->send(request, *target);
      auto sent = co_await std::move(sending);
      if (sent) co_return std::move(*sent);
    }
  }
  auto transfer = std::make_shared<Transfer>(core->io(), core, core->spare_handles(), core_->read_ahead());
  CURL* easy = core->spare_handles()->take();
  if (!easy) co_return std::unexpected(HttpError{"curl_easy_init failed"});
  transfer->easy = easy;
  transfer->body = std::move(request.body);
  transfer->read_ahead = request.read_ahead;
  transfer->streaming = request.streaming;
  transfer->follows_redirects = request.https_only_redirects;
  const Options& options = core->options();
  transfer->idle_limit = options.stream_idle_timeout;

  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  }
  for (const auto& name : request.removed_headers)
    transfer->header_list = curl_slist_append(transfer->header_list, (name + ":").c_str());
  // curl would otherwise add "Expect: 100-continue" to larger bodies.
  transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);  // the answer to HEAD has no body to wait for
  } else if (request.method != "GET" || !transfer->body.empty()) {  // a GET's body, when it has one, goes too
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (!request.streaming) {
    const auto limit = request.timeout.value_or(options.total_timeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  } else {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamReceiveBuffer);
  }
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_age.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (!options.use_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (request.https_only_redirects) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  }
  if (request.follow_redirects && !request.https_only_redirects) {
    transfer->follows_redirects = true;
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (request.public_addresses_only) {
    // A pooled connection was opened without the check: every connection of
    // this transfer (redirects too) is a new one that passes it.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_public_socket);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlLoop::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlLoop::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, core.get());
  if (options.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
  } else if (const char* store = vq_infra::process::env_setting("SSL_CERT_FILE"); store && *store) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, store);
  }
  if (request.sigv4) {
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, request.sigv4->provider.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.sigv4->access_key.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.sigv4->secret_key.c_str());
  }

  // Aborts the transfer when this coroutine is cancelled or the caller
  // gives up before the headers arrive.
  struct AbortGuard {
    std::shared_ptr<Transfer>* transfer;
    ~AbortGuard() {
      if (transfer) post_abort(*transfer);
    }
  } guard{&transfer};

  // On the loop's own thread the transfer starts at once: a post would cost
  // the loop another pass through its queue (and a poll of its reactor).
  if (core->io().get_executor().running_in_this_thread()) {
    core->submit(transfer);
  } else {
    asio::post(core->io(), [raw = core.get(), transfer] { raw->submit(transfer); });
  }
  auto [ec, event] = co_await transfer->events.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(HttpError{ec.message()});
  if (event.kind == Event::Kind::Error) co_return std::unexpected(HttpError{std::move(event.text)});
  guard.transfer = nullptr;
  co_return Response(std::move(transfer), event.status, std::move(event.headers));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace vq_infra::http_client
