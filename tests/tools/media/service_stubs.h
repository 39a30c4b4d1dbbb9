/*
 * Three loopback stubs built on ScriptedGateway, each sending every request to its own handle,
 * which runs under the stub's mutex. Each constructor registers a lambda capturing this. The
 * gateway is declared last, so it is destroyed first, before the state its handler touches. The
 * two signing stubs rebuild the request signature from their own keys with the HMAC and digest
 * helpers, and record a text naming the first mismatch in problems. The image service stub answers
 * from a fixed submission reply, a queue of poll replies and a map of file replies.
 */
#pragma once
// Loopback stand-ins for the outside services of the media tools, each a
// scripted gateway answering through a handler: object storage (checks the
// request signature with its own arithmetic and keeps the bytes), the
// Volcengine visual API (signs the request again and compares) and the image
// task service (answers from a script of statuses).
#include "support/scripted_gateway.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace media_test {

// Two lower-case hex digits per byte, so a 20-byte SHA-1 gives 40 characters.
inline std::string hex_of(const unsigned char* data, unsigned len) {
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}
// Returns the raw MAC bytes, which the chained key derivation below feeds into the next HMAC as
// its key.
inline std::string raw_hmac(const EVP_MD* md, const std::string& key, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}
inline std::string hex_hmac(const EVP_MD* md, const std::string& key, const std::string& text) {
  std::string raw = raw_hmac(md, key, text);
  return hex_of(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<unsigned>(raw.size()));
}
inline std::string hex_digest(const EVP_MD* md, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  return hex_of(out, len);
}

// Parses "a=1&b=2" into a map. Parts without '=' are dropped and a repeated key keeps its last
// value. The loop runs while start <= size so that a trailing empty part is visited, then stops at
// size+1; empty text yields an empty map.
inline std::map<std::string, std::string> split_pairs(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    auto part = text.substr(start, end - start);
    auto eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

struct CosStub {
  std::string secret_id = "AKIDcostest0000000000000000000000000";
  std::string secret_key = "cos-secret-key-for-tests-0000000";
  std::string bucket = "pictures-1250000000";
  std::string region = "ap-nanjing";

  // Guards every field below; handle and stored take it.
  mutable std::mutex mutex;
  std::map<std::string, std::string> objects;          // path -> bytes
  std::vector<std::string> problems;                   // signature faults seen
  std::set<std::string> refused;                       // paths answered 403
  std::optional<std::string> content_type_seen;        // of the last PUT
  std::string signature_seen;                          // q-signature of the last PUT
  // Once any object is stored, every later upload gets 403 even when correctly signed, including a
  // rewrite of the same target.
  bool refuse_after_first = false;                     // one object is taken, the rest refused
  vq_test::ScriptedGateway server;                     // last: it goes first

  CosStub() {
    server.respond_with([this](const vq_test::RecordedRequest& r) { return handle(r); });
  }
  std::string domain() const { return fmt::format("localhost:{}", server.port()); }
  // Virtual-hosted style host the uploader must send, bucket.cos.region followed by the loopback
  // address and port.
  std::string host() const { return fmt::format("{}.cos.{}.{}", bucket, region, domain()); }

  std::optional<vq_test::GatewayReply> handle(const vq_test::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    // Recorded before checking, so a request that is rejected still shows its content type and
    // signature to the test.
    content_type_seen = r.header("Content-Type");
    signature_seen = split_pairs(r.header("Authorization").value_or(""))["q-signature"];
    // A signature fault takes precedence: it is recorded and answered 403 before the refused set
    // is consulted, and nothing is stored.
    if (auto fault = check(r)) {
      problems.push_back(*fault);
      return vq_test::GatewayReply::json(403, "signature mismatch");
    }
    // A target listed in refused is denied even on a first upload.
    if (refused.contains(r.target) || (refuse_after_first && !objects.empty()))
      return vq_test::GatewayReply::json(403, "denied");
    objects[r.target] = r.body;
    return vq_test::GatewayReply::json(200, "");
  }

  std::optional<std::string> check(const vq_test::RecordedRequest& r) const {
    // Each check returns the first fault found as text; nullopt means the request passes.
    if (r.method != "PUT") return "method " + r.method;
    if (r.header("Host") != host()) return "host " + r.header("Host").value_or("-");
    // Content-Length must equal the body's byte count exactly, and a missing header fails too.
    if (r.header("Content-Length") != std::to_string(r.body.size())) return "content-length";
    auto fields = split_pairs(r.header("Authorization").value_or(""));
    const std::string key_time = fields["q-key-time"];
    // The sign time must equal the key time, only the host header may be signed, and
    // q-url-param-list must be present, even with an empty value.
    if (fields["q-sign-algorithm"] != "sha1" || fields["q-ak"] != secret_id || fields["q-sign-time"] != key_time ||
        fields["q-header-list"] != "host" || !fields.contains("q-url-param-list"))
      return "authorization fields";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const auto semi = key_time.find(';');
    // Key time is "start;end" in epoch seconds, and now must lie within it, ends included. A
    // missing ';' fails, while a non-numeric part makes stoll throw out of the handler.
    if (semi == std::string::npos || std::stoll(key_time.substr(0, semi)) > now ||
        std::stoll(key_time.substr(semi + 1)) < now)
      return "key time " + key_time;
    // The signing key is the hex HMAC-SHA1 of the key time under the secret key, and that hex text
    // is the key for the final HMAC.
    const std::string sign_key = hex_hmac(EVP_sha1(), secret_key, key_time);
    // The HTTP string holds the lower-case method, the path, an empty parameter line and the host
    // line; its SHA-1 hex goes into the string to sign.
    const std::string http_string = "put\n" + r.target + "\n\nhost=" + host() + "\n";
    const std::string to_sign = "sha1\n" + key_time + "\n" + hex_digest(EVP_sha1(), http_string) + "\n";
    if (fields["q-signature"] != hex_hmac(EVP_sha1(), sign_key, to_sign)) return "signature";
    return std::nullopt;
  }

  // Returns a copy taken under the lock, so the caller never reads the map while a handler writes
  // it.
  std::map<std::string, std::string> stored() const {
    std::lock_guard lock(mutex);
    return objects;
  }
};

struct VolcengineStub {
  std::string access_key = "AKLTvolctest";
  std::string secret_key = "volc-secret==";
  mutable std::mutex mutex;
  std::deque<vq_test::GatewayReply> answers;
  std::vector<std::string> problems;
  vq_test::ScriptedGateway server;  // last: it goes first

  VolcengineStub() {
    server.respond_with([this](const vq_test::RecordedRequest& r) { return handle(r); });
  }
  std::string endpoint() const { return server.base_url(); }

  std::optional<vq_test::GatewayReply> handle(const vq_test::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    // A fault is recorded but does not change the reply; tests read problems afterwards to see it.
    if (auto fault = check(r)) problems.push_back(*fault);
    // Once the queue is exhausted, every further call gets a 500.
    if (answers.empty()) return vq_test::GatewayReply::json(500, "{}");
    auto reply = answers.front();
    answers.pop_front();
    return reply;
  }

  std::optional<std::string> check(const vq_test::RecordedRequest& r) const {
    if (r.method != "POST" || r.target != "/?Action=CVProcess&Version=2022-08-31") return "request line";
    const std::string x_date = r.header("X-Date").value_or("");
    // The service refuses a request whose date is not its own UTC time.
    std::tm dated{};
    // X-Date must be exactly 16 characters in the compact yyyymmddThhmmssZ form that strptime can
    // parse.
    if (x_date.size() != 16 || !strptime(x_date.c_str(), "%Y%m%dT%H%M%SZ", &dated)) return "x-date " + x_date;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // timegm reads the parsed fields as UTC, so a local-time stamp from a zone more than 15
    // minutes off UTC differs by over 900 seconds and is flagged.
    if (std::abs(static_cast<long long>(timegm(&dated)) - now) > 900) return "x-date " + x_date + " is not UTC now";
    const std::string hash = hex_digest(EVP_sha256(), r.body);
    if (r.header("X-Content-Sha256") != hash) return "payload hash";
    const std::string host = r.header("Host").value_or("");
    // Canonical request: method, path, query, the four signed headers in lower case and sorted, a
    // blank line, the signed-header list, and the payload hash.
    const std::string canonical = "POST\n/\nAction=CVProcess&Version=2022-08-31\ncontent-type:" +
                                  r.header("Content-Type").value_or("") + "\nhost:" + host +
                                  "\nx-content-sha256:" + hash + "\nx-date:" + x_date +
                                  "\n\ncontent-type;host;x-content-sha256;x-date\n" + hash;
    const std::string date = x_date.substr(0, 8);
    const std::string scope = date + "/cn-north-1/cv/request";
    const std::string to_sign = "HMAC-SHA256\n" + x_date + "\n" + scope + "\n" + hex_digest(EVP_sha256(), canonical);
    // The key is derived by chaining raw HMAC-SHA256 over the date, the region, the service and
    // "request", each output keying the next.
    std::string key = raw_hmac(EVP_sha256(), secret_key, date);
    for (const char* step : {"cn-north-1", "cv", "request"}) key = raw_hmac(EVP_sha256(), key, step);
    // The whole Authorization header must match byte for byte, including the ", " separators.
    const std::string expected = "HMAC-SHA256 Credential=" + access_key + "/" + scope +
                                 ", SignedHeaders=content-type;host;x-content-sha256;x-date, Signature=" +
                                 hex_hmac(EVP_sha256(), key, to_sign);
    if (r.header("Authorization") != expected) return "signature";
    return std::nullopt;
  }
};

// The image task service and the images it hands out, on one server.
struct ImageServiceStub {
  mutable std::mutex mutex;
  std::deque<vq_test::GatewayReply> polls;  // one per query; the last repeats
  std::map<std::string, vq_test::GatewayReply> files;  // target -> reply
  // Answered for every submission, handing out task id t-1.
  vq_test::GatewayReply submission = vq_test::GatewayReply::json(200, R"({"status":"processing","task_id":"t-1"})");
  vq_test::ScriptedGateway server;  // last: it goes first

  ImageServiceStub() {
    server.respond_with([this](const vq_test::RecordedRequest& r) { return handle(r); });
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }

  // Poll reply carrying only a status field.
  static vq_test::GatewayReply status(const std::string& s) {
    return vq_test::GatewayReply::json(200, nlohmann::json{{"status", s}}.dump());
  }
  // Poll reply marking success, with the image list nested under response.
  static vq_test::GatewayReply success(const nlohmann::json& image_list) {
    return vq_test::GatewayReply::json(
        200, nlohmann::json{{"status", "success"}, {"response", {{"image_list", image_list}}}}.dump());
  }

  std::optional<vq_test::GatewayReply> handle(const vq_test::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.target == "/api/v1/create/image_gen") return submission;
    if (r.target.starts_with("/api/v1/query/image_gen?task_id=")) {
      // With nothing scripted, every poll reports processing.
      if (polls.empty()) return status("processing");
      auto reply = polls.front();
      // The last poll reply is never removed, so every later query repeats it.
      if (polls.size() > 1) polls.pop_front();
      return reply;
    }
    // Any other target is served from files, and an unknown target gets 404.
    if (auto it = files.find(r.target); it != files.end()) return it->second;
    return vq_test::GatewayReply::json(404, "not here");
  }
};

}  // namespace media_test
