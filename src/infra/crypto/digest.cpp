#include "infra/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vq_infra::crypto {
namespace {

// An algorithm fetched once and a context reused, per thread: the one-shot
// call with EVP_sha256() looks the algorithm up among the providers again on
// every call, most of the cost of hashing a short text (an API key on every
// request).
struct Hasher {
  explicit Hasher(const char* name) : md(EVP_MD_fetch(nullptr, name, nullptr)), context(EVP_MD_CTX_new()) {}
  ~Hasher() {
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  EVP_MD* md;
  EVP_MD_CTX* context;
};

// `fallback` (the one-shot way) when the fetch or the context failed.
std::string digest(const Hasher& hasher, const EVP_MD* fallback, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = hasher.md && hasher.context && EVP_DigestInit_ex2(hasher.context, hasher.md, nullptr) &&
                    EVP_DigestUpdate(hasher.context, data.data(), data.size()) &&
                    EVP_DigestFinal_ex(hasher.context, out, &len);
  if (!done) EVP_Digest(data.data(), data.size(), out, &len, fallback, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string sha1(std::string_view data) {
  thread_local const Hasher hasher("SHA1");
  return digest(hasher, EVP_sha1(), data);
}
std::string sha256(std::string_view data) {
  thread_local const Hasher hasher("SHA256");
  return digest(hasher, EVP_sha256(), data);
}
std::string hmac_sha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }
std::string hmac_sha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace vq_infra::crypto
