/*
 * Checks signature_matches, which compares a body's HMAC-SHA256 under a key with a hex signature.
 * The sha256= prefix is optional and hex case does not matter, but anything other than exactly the
 * 32-byte digest written as hex fails.
 */
#include "trigger/api/handlers.h"

#include <gtest/gtest.h>

using vq_trigger::api::signature_matches;

TEST(WebhookSignature, AcceptsOnlyTheExactDigestInEitherCase) {
  // HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog")
  const std::string body = "The quick brown fox jumps over the lazy dog";
  const std::string hex = "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";
  std::string upper = hex;
  // Casting through unsigned char keeps toupper defined for every char value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string signature;
    bool ok;
  } cases[] = {
      {"sha256=" + hex, true},
      {hex, true},
      {"sha256=" + upper, true},
      {"sha256=" + hex.substr(0, 62), false},       // 31 bytes
      {"sha256=" + hex + "00", false},              // 33 bytes
      {"sha256=" + hex.substr(0, 63), false},       // odd length
      {"sha256=" + hex.substr(0, 63) + "g", false},  // not hex
      {"sha256:" + hex, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_matches("key", body, c.signature), c.ok) << c.signature;
  // The bare hex that passed under "key" must fail under any other key.
  EXPECT_FALSE(signature_matches("other", body, hex));
}
