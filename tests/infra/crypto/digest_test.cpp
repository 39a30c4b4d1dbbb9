// Digests are kept per thread (a fetched algorithm and a reused context):
// every call, on every thread, must still give the standard's answer, and a
// context reused after a long text must not carry anything into the next.
#include "infra/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using vq_infra::crypto::hex;

struct Known {
  std::string text;
  std::string sha1;
  std::string sha256;
};

const std::vector<Known>& known() {
  static const std::vector<Known> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return cases;
}

void expect_known_answers() {
  // Twice round, so the reused context meets every text after another one.
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : known()) {
      EXPECT_EQ(hex(vq_infra::crypto::sha1(k.text)), k.sha1) << k.text.size() << " bytes";
      EXPECT_EQ(hex(vq_infra::crypto::sha256(k.text)), k.sha256) << k.text.size() << " bytes";
    }
  }
}

TEST(Digest, GivesTheStandardAnswersOnEveryCallAndThread) {
  expect_known_answers();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(expect_known_answers);
  for (auto& t : threads) t.join();
}

}  // namespace
