#pragma once
// POSTs to plain http:// addresses, sent from a server loop (a model gateway
// on the same host or network), whole answers and streams alike: written and
// read by the loop itself over connections it keeps alive, without libcurl;
// the outbound reactor's thread only waits on them (outbound_reactor.h).
// For such a call curl cost more than the rest of the relay together (three
// poll calls, two reactor re-arms and a hand-off through a channel per
// request), and a held stream kept curl's handle of about 11 KiB.
//
// It behaves as the curl path does where callers can tell: the status and
// header fields come first and the body is pulled after; a whole answer's in
// one piece (a fault in the body gives the error alone, without the part that
// came), a stream's piece by piece as it arrives. The request's time limit
// bounds a whole exchange; a stream is bounded by the gap between pieces. A
// kept connection the server has closed meanwhile is replaced and the
// request sent once more; a connection goes back to the pool only when its
// answer was read to the end; faults read as curl words them. A connection
// that cannot be opened is left to curl, which then reports it in its own
// words.
#include "infra/http_client/http_client.h"
#include "infra/http_client/outbound_reactor.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq_infra::http_client {

struct PlainExchange;
struct KeptConnection;

// Where a plain request goes, taken from its URL.
struct PlainTarget {
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string authority;  // the Host field: host[:port] as written
  std::string path;       // path and query, "/" when empty
};

// The target of `request` when this path may carry it: a POST to an http://
// URL without user information, without redirects, signatures or address
// checks, and no proxy configured for it.
std::optional<PlainTarget> plain_target_of(const Request& request, const Options& options);

// The idle connections of one client on one loop, by host and port. Used
// only from the loop's thread; the connections' sockets wait on `reactor`'s.
class KeptConnections : public std::enable_shared_from_this<KeptConnections> {
 public:
  KeptConnections(boost::asio::io_context& io, std::shared_ptr<OutboundReactor> reactor, Options options,
                  std::shared_ptr<std::atomic<std::size_t>> in_flight);
  ~KeptConnections();

  // Sends the request and reads the answer's head. An empty result means
  // no connection could be opened: the caller hands the request to curl.
  boost::asio::awaitable<std::optional<std::expected<Response, HttpError>>> send(Request& request,
                                                                                const PlainTarget& target);
  // A connection whose answer was read to its end, for the next request.
  void keep(std::string origin, std::unique_ptr<KeptConnection> connection);

 private:
  std::unique_ptr<KeptConnection> take(const std::string& origin);

  boost::asio::io_context& io_;
  const std::shared_ptr<OutboundReactor> reactor_;
  const Options options_;
  const std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  std::map<std::string, std::vector<std::unique_ptr<KeptConnection>>> idle_;  // newest last
  std::size_t idle_count_ = 0;
};

// The next piece of a plain exchange's body, for Response: a whole answer's
// body in one piece, a stream's as it arrives (written into `spare`).
boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_plain_piece(PlainExchange& exchange,
                                                                                             std::string spare);

}  // namespace vq_infra::http_client
