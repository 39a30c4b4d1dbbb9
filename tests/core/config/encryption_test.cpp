/*
 * Tests decrypt_config and is_encrypted against data sealed by a separate OpenSSL encrypt helper
 * in the same layout, then tests how load_default_models_config chooses its source. The
 * DefaultModelsSource fixture points HOME at a temporary folder and clears the other settings.
 * Each test then places the environment file, the user file or neither, and checks which source
 * was read, what was logged and which failures end the search.
 */
#include "core/config/encryption.h"

#include "infra/log/capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vq_core::config::encryption {
namespace {

using vq_infra::log::Level;
using vq_infra::log::LogCapture;

// Base64 key that the tests expect decrypt_config to use when kKeySetting is unset.
constexpr const char* kDefaultKey = "aOXnu0REE0ShRDX2n80ti4FEdgG0RuRHX5AlhKN+vJ0=";

// EVP_DecodeBlock yields 3 bytes per 4 characters and counts padding as zero bytes, so one
// trailing = is subtracted: 44 characters give 33, then 32.
std::vector<std::uint8_t> decode_key(const std::string& base64) {
  std::vector<std::uint8_t> key(48);
  int n = EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  key.resize(static_cast<std::size_t>(n) - (base64.ends_with("=") ? 1 : 0));
  return key;
}

// The file format: magic, nonce, AES-256-GCM ciphertext, tag.
std::vector<std::uint8_t> encrypt(std::string_view text, const std::string& key_base64 = kDefaultKey) {
  auto key = decode_key(key_base64);
  // Eight header bytes: the five magic letters, then three bytes, the last of which is the one the
  // version test changes.
  std::vector<std::uint8_t> out = {'V', 'Q', 'E', 'N', 'C', 0, 0, 1};
  std::uint8_t nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  // The layout so far is 8 header bytes and 12 nonce bytes, so the ciphertext starts at offset 20
  // and the tag fills the last 16 bytes.
  out.insert(out.end(), nonce, nonce + 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  std::vector<std::uint8_t> sealed(text.size() + 16);
  int n = 0, f = 0;
  EVP_EncryptUpdate(ctx, sealed.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &f);
  sealed.resize(static_cast<std::size_t>(n + f));
  std::uint8_t tag[16];
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), sealed.begin(), sealed.end());
  out.insert(out.end(), tag, tag + 16);
  return out;
}

// Folds both outcomes into one string so each case is a single comparison.
std::string error_of(std::span<const std::uint8_t> data) {
  auto plain = decrypt_config(data);
  return plain ? std::string(plain->begin(), plain->end()) : "error: " + plain.error().message;
}

TEST(ConfigEncryption, DecryptsAndRefusesDamagedData) {
  vq_test::ScopedEnv env;
  env.unset(kKeySetting);
  auto sealed = encrypt("providers: {}\n");
  EXPECT_TRUE(is_encrypted(sealed));
  EXPECT_EQ(error_of(sealed), "providers: {}\n");

  auto tampered = sealed;
  // Offset 25 lies inside the 14-byte ciphertext, and one flipped bit makes the GCM tag check
  // fail.
  tampered[25] ^= 1;
  EXPECT_EQ(error_of(tampered), "error: Decryption failed: Error");
  // Magic and nonce with nothing after them reach decryption and fail there, not in the length
  // check.
  std::vector<std::uint8_t> header_only(sealed.begin(), sealed.begin() + 20);
  EXPECT_EQ(error_of(header_only), "error: Decryption failed: Error");
  // Twelve bytes hold the magic and only part of the nonce.
  std::vector<std::uint8_t> no_nonce(sealed.begin(), sealed.begin() + 12);
  EXPECT_EQ(error_of(no_nonce), "error: Encrypted data too short (missing nonce)");
  auto other_version = sealed;
  other_version[7] = 2;
  EXPECT_FALSE(is_encrypted(other_version));
  EXPECT_EQ(error_of(other_version), "error: Data is not encrypted (missing magic bytes)");
  std::vector<std::uint8_t> tiny = {'V', 'Q', 'E'};
  EXPECT_FALSE(is_encrypted(tiny));
}

TEST(ConfigEncryption, KeyComesFromItsSetting) {
  vq_test::ScopedEnv env;
  const std::string own_key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
  auto sealed = encrypt("secret text", own_key);
  env.set(kKeySetting, own_key);
  EXPECT_EQ(error_of(sealed), "secret text");
  // A malformed key is reported before any decryption is tried, and so is a 16-byte key.
  env.set(kKeySetting, "not base64!");
  EXPECT_EQ(error_of(sealed), "error: Failed to decode encryption key (invalid base64)");
  env.set(kKeySetting, "MDEyMzQ1Njc4OWFiY2RlZg==");  // 16 bytes
  EXPECT_EQ(error_of(sealed), "error: Invalid key length: expected 32 bytes, got 16");
  env.unset(kKeySetting);
  // With the setting gone the built-in key is used; it did not seal this data, so the tag check
  // fails.
  EXPECT_EQ(error_of(sealed), "error: Decryption failed: Error");
}

class DefaultModelsSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing USERPROFILE, DEFAULT_MODELS_FILE and the key setting keeps the real user's files
    // and key out of every test.
    env_.set("HOME", home_.path().string()).unset("USERPROFILE").unset("DEFAULT_MODELS_FILE").unset(kKeySetting);
  }
  static std::string models(const char* name) {
    return std::string("providers:\n  p:\n    model_list:\n      - {model_name: ") + name +
           ", litellm_params: {model: x}}\n";
  }
  // Expects at least one provider with at least one model.
  static std::string first_model(const LoadedModels& loaded) {
    return loaded.config.providers.begin()->second.model_list.at(0).model_name;
  }
  vq_test::ScopedEnv env_;
  vq_test::TempDir home_;
};

TEST_F(DefaultModelsSource, FallsBackToTheBuiltInCopy) {
  // A DEFAULT_MODELS_FILE that does not exist is only a warning; with no user file under the
  // temporary home, the embedded copy is used.
  env_.set("DEFAULT_MODELS_FILE", (home_.path() / "missing.yaml").string());
  LogCapture capture;
  auto loaded = load_default_models_config();
  ASSERT_TRUE(loaded) << loaded.error().with_causes();
  EXPECT_EQ(loaded->source.display(), "embedded in binary");
  EXPECT_FALSE(loaded->config.providers.empty());
  EXPECT_EQ(capture.messages(Level::Warn),
            (std::vector<std::string>{"DEFAULT_MODELS_FILE set to " + (home_.path() / "missing.yaml").string() +
                                      " but file does not exist, falling back"}));
}

TEST_F(DefaultModelsSource, EnvironmentFileWithTildeAndUserFile) {
  home_.write("models.yaml", models("from-env"));
  env_.set("DEFAULT_MODELS_FILE", "~/models.yaml");
  auto loaded = load_default_models_config();
  ASSERT_TRUE(loaded) << loaded.error().with_causes();
  EXPECT_EQ(first_model(*loaded), "from-env");
  EXPECT_EQ(loaded->source.display(), "environment file: " + (home_.path() / "models.yaml").string());

  // "~models.yaml" is not expanded: it names a file in the working folder.
  env_.set("DEFAULT_MODELS_FILE", "~models.yaml");
  // ~models.yaml does not exist in the working folder, so the search goes on to the encrypted user
  // file.
  auto user_text = encrypt(models("from-user"));
  std::filesystem::create_directories(home_.path() / ".velquin");
  home_.write(".velquin/default_models.yaml", std::string(user_text.begin(), user_text.end()));
  LogCapture capture;
  loaded = load_default_models_config();
  ASSERT_TRUE(loaded) << loaded.error().with_causes();
  EXPECT_EQ(first_model(*loaded), "from-user");
  auto infos = capture.messages(Level::Info);
  auto path = (home_.path() / ".velquin" / "default_models.yaml").string();
  // The logged size is that of the decrypted text, not of the file on disk.
  EXPECT_NE(std::ranges::find(infos, "Loaded models config from user config: " + path + " (encrypted, " +
                                         std::to_string(models("from-user").size()) + " bytes)"),
            infos.end());
}

TEST_F(DefaultModelsSource, UserProfileServesWithoutHome) {
  env_.unset("HOME").set("USERPROFILE", home_.path().string());
  home_.write(".velquin/default_models.yaml", models("profile"));
  auto loaded = load_default_models_config();
  ASSERT_TRUE(loaded) << loaded.error().with_causes();
  EXPECT_EQ(first_model(*loaded), "profile");
}

// A folder at the user file's path cannot be read, and the search stops with that error instead of
// using the embedded copy; invalid UTF-8 and broken YAML end it the same way.
TEST_F(DefaultModelsSource, AnUnreadableSourceEndsTheSearch) {
  std::filesystem::create_directories(home_.path() / ".velquin" / "default_models.yaml");
  auto loaded = load_default_models_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message,
            "Failed to read config file: " + (home_.path() / ".velquin" / "default_models.yaml").string());

  std::filesystem::remove(home_.path() / ".velquin" / "default_models.yaml");
  home_.write(".velquin/default_models.yaml", "\xFF\xFE");
  loaded = load_default_models_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Configuration file is not valid UTF-8");

  home_.write(".velquin/default_models.yaml", "providers: [");
  loaded = load_default_models_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Failed to parse LLM config YAML");
}

}  // namespace
}  // namespace vq_core::config::encryption
