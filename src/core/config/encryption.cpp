/*
 * Finds the default models configuration and turns it into a parsed model list, reading files that
 * are either plain YAML or in the encrypted format. load_default_models_config tries the path in
 * DEFAULT_MODELS_FILE, then the user's file under the home folder, then the built-in text, and
 * uses the first of these that exists. A file that exists but fails to read, decrypt or parse ends
 * the search with its error instead of falling through. Files go through read_config_file, which
 * reads the raw bytes and passes them to decode_file; decode_file decrypts them with AES-256-GCM
 * when they start with the magic prefix, then checks that the text is UTF-8. The text is parsed by
 * LLMConfig::from_yaml and paired with a ConfigSource that records where it came from.
 */
#include "core/config/encryption.h"

#include "infra/log/log.h"
#include "infra/fs/home.h"
#include "infra/process/secret_settings.h"
#include "infra/text/utf8.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace vq_core::config::encryption {

// The text of a file's bytes, decrypted when they are in the encrypted format.
std::expected<ConfigText, ConfigError> decode_file(const std::filesystem::path& path, std::vector<std::uint8_t> data);

namespace {

constexpr const char* kTarget = "vq_core::config::encryption";
// The eight-byte prefix that is_encrypted compares against; the 12-byte nonce that follows it
// fills bytes 8 to 19.
constexpr std::uint8_t kMagic[8] = {'V', 'Q', 'E', 'N', 'C', 0x00, 0x00, 0x01};
// The offset where the sealed part begins: 8 magic bytes plus a 12-byte nonce gives 20.
constexpr std::size_t kNonceEnd = 20;
// The GCM tag takes the last 16 bytes of the file, after the ciphertext.
constexpr std::size_t kTagSize = 16;
// Used only when VQ_CONFIG_ENCRYPTION_KEY is unset or not valid UTF-8; like a configured key, it
// must decode to exactly 32 bytes.
constexpr const char* kBuiltInKey = "aOXnu0REE0ShRDX2n80ti4FEdgG0RuRHX5AlhKN+vJ0=";

// The program's own default: one gateway provider whose address and key come
// from LITELLM_PROXY_API_BASE (a gateway on this machine's port 4000 when
// unset) and LITELLM_PROXY_API_KEY.
constexpr std::string_view kEmbeddedModels = R"(providers:
  litellm_proxy:
    provider_type: litellm_proxy
    model_list:
      - model_name: claude-sonnet-4
        litellm_params:
          model: litellm_proxy/claude-sonnet-4
          api_base: ${LITELLM_PROXY_API_BASE:"http://127.0.0.1:4000"}
          api_key: ${LITELLM_PROXY_API_KEY:""}
          max_tokens: 32000
        model_info:
          supports_streaming: true
          supports_tool_calling: true
          supports_function_calling: true
          supports_multimodal: true
          max_input_tokens: 200000
          max_output_tokens: 32000
          priority: 10
        fallback_models: [gpt-4o]
      - model_name: gpt-4o
        litellm_params:
          model: litellm_proxy/gpt-4o
          max_tokens: 16000
        model_info:
          supports_streaming: true
          supports_tool_calling: true
          supports_function_calling: true
          supports_multimodal: true
          supports_json_mode: true
          max_input_tokens: 128000
          max_output_tokens: 16000
          priority: 5
)";

// A variable whose value is not valid UTF-8 counts as unset, so a malformed key setting falls back
// to the built-in key.
std::optional<std::string> env(const char* name) {
  const char* value = vq_infra::process::env_setting(name);
  if (!value || !vq_infra::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Accepts only padded Base64 whose length is a multiple of four, with '=' allowed only in the last
// two places and nothing after it; any other input gives nullopt instead of a partial result.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    if (c == '=') {
      // A '=' before the last two characters fails here, and a letter after a '=' fails in the
      // branch below, because padding is then above zero.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  // Each group of four characters yields three bytes, so a 44-character key gets a 33-byte buffer.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padded positions as zero bytes, so the '=' count is taken off: 8
  // characters with one '=' give 6 from the call and 5 after the trim.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// Takes ownership of the bytes and returns them as a string only when they are valid UTF-8;
// `not_utf8` becomes the error message, so callers can say which source failed.
std::expected<std::string, ConfigError> as_text(std::vector<std::uint8_t> bytes, const char* not_utf8) {
  std::string text(bytes.begin(), bytes.end());
  if (!vq_infra::text::is_valid_utf8(text)) return std::unexpected(ConfigError{not_utf8, {}});
  return text;
}

// Reads the whole file in 64 KiB blocks and returns the strerror text of the first failure from
// open or read.
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::uint8_t> data;
  std::uint8_t block[65536];
  while (true) {
    ssize_t n = ::read(fd, block, sizeof block);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close, which could change it.
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    data.insert(data.end(), block, block + n);
  }
  ::close(fd);
  return data;
}

// symlink_status does not follow links, so a dangling symlink counts as present; it is then chosen
// and fails at read time instead of being skipped.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Wraps a YAML error from LLMConfig::from_yaml as a ConfigError, keeping its message and causes.
std::expected<LoadedModels, ConfigError> parse(const std::string& text, ConfigSource source) {
  auto config = vq_core::llm::config::LLMConfig::from_yaml(text);
  if (!config) return std::unexpected(ConfigError{config.error().message, config.error().causes});
  return LoadedModels{std::move(*config), std::move(source)};
}

// Once a file has been chosen, any read, decrypt or parse failure is returned to the caller; there
// is no fall back to a later source.
std::expected<LoadedModels, ConfigError> load_file(const std::filesystem::path& path, ConfigSource source,
                                                   std::string_view loaded_line) {
  auto read = read_config_file(path);
  if (!read) return std::unexpected(read.error());
  VQ_INFO(kTarget, "Loaded models config from {} ({}, {} bytes)", source.display(),
          read->encrypted ? "encrypted" : "plaintext", read->text.size());
  VQ_INFO(kTarget, "{}{}", loaded_line, path.string());
  return parse(read->text, std::move(source));
}

}  // namespace

std::string ConfigError::with_causes() const {
  std::string text = message;
  for (const auto& cause : causes) text += ": " + cause;
  return text;
}

std::string ConfigSource::display() const {
  switch (kind) {
    case Kind::EnvironmentFile: return "environment file: " + path.string();
    case Kind::UserConfig: return "user config: " + path.string();
    case Kind::Embedded: break;
  }
  return "embedded in binary";
}

// Input shorter than eight bytes, including empty input, counts as plaintext.
bool is_encrypted(std::span<const std::uint8_t> data) {
  return data.size() >= sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), data.begin());
}

// Checks the prefix, then the length needed for the nonce, then the key, and only then decrypts.
std::expected<std::vector<std::uint8_t>, ConfigError> decrypt_config(std::span<const std::uint8_t> data) {
  if (!is_encrypted(data)) return std::unexpected(ConfigError{"Data is not encrypted (missing magic bytes)", {}});
  if (data.size() < kNonceEnd) return std::unexpected(ConfigError{"Encrypted data too short (missing nonce)", {}});
  // A key setting that is present but not valid Base64 or not 32 bytes is an error; it does not
  // fall back to the built-in key.
  std::string key_text = env(kKeySetting).value_or(kBuiltInKey);
  auto key = decode_base64(key_text);
  if (!key) return std::unexpected(ConfigError{"Failed to decode encryption key (invalid base64)", {}});
  if (key->size() != 32) {
    return std::unexpected(
        ConfigError{"Invalid key length: expected 32 bytes, got " + std::to_string(key->size()), {}});
  }
  // Every failure from here on gives the same message, whether the file is too short, the data was
  // altered or the key is wrong.
  auto failed = [] { return std::unexpected(ConfigError{"Decryption failed: Error", {}}); };
  auto sealed = data.subspan(kNonceEnd);
  // 36 bytes is the smallest input that passes: 20 header bytes and a 16-byte tag around an empty
  // ciphertext.
  if (sealed.size() < kTagSize) return failed();
  auto ciphertext = sealed.first(sealed.size() - kTagSize);
  auto tag = sealed.last(kTagSize);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The 16 spare bytes leave room for whatever EVP_DecryptFinal_ex writes; the resize below trims
  // the buffer to the bytes actually produced.
  std::vector<std::uint8_t> plain(ciphertext.size() + 16);
  int written = 0;
  int final_written = 0;
  // The IV length is set before the key and the nonce at data + 8 are loaded, and the tag is set
  // before Final, which checks it and fails on a mismatch; the && chain stops at the first step
  // that does not return 1.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), data.data() + 8) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<std::uint8_t*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1;
  if (!ok) return failed();
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

// Read errors keep the strerror text as a cause under a message that names the path.
std::expected<ConfigText, ConfigError> read_config_file(const std::filesystem::path& path) {
  auto data = read_bytes(path);
  if (!data) return std::unexpected(ConfigError{"Failed to read config file: " + path.string(), {data.error()}});
  return decode_file(path, std::move(*data));
}

// The `encrypted` flag in the result records which branch ran; load_file logs it.
std::expected<ConfigText, ConfigError> decode_file(const std::filesystem::path& path, std::vector<std::uint8_t> data) {
  if (is_encrypted(data)) {
    VQ_DEBUG(kTarget, "Decrypting configuration from: {}", path.string());
    auto plain = decrypt_config(data);
    if (!plain) return std::unexpected(plain.error());
    auto text = as_text(std::move(*plain), "Decrypted configuration is not valid UTF-8");
    if (!text) return std::unexpected(text.error());
    return ConfigText{std::move(*text), true};
  }
  VQ_DEBUG(kTarget, "Reading plaintext configuration from: {}", path.string());
  auto text = as_text(std::move(data), "Configuration file is not valid UTF-8");
  if (!text) return std::unexpected(text.error());
  return ConfigText{std::move(*text), false};
}

std::optional<std::string> home_dir() { return vq_infra::fs::home_folder(vq_infra::fs::HomeRule::Variable); }

std::string_view embedded_default_models() { return kEmbeddedModels; }

// The sources are checked in order, and the first one that exists decides the result.
std::expected<LoadedModels, ConfigError> load_default_models_config() {
  // The named path goes through tilde expansion before the existence check.
  if (auto named = env("DEFAULT_MODELS_FILE")) {
    auto path = std::filesystem::path(vq_infra::fs::expand_tilde(*named, vq_infra::fs::HomeRule::Variable));
    if (entry_exists(path)) {
      return load_file(path, {ConfigSource::Kind::EnvironmentFile, path},
                       "Default models configuration loaded from environment file: ");
    }
    // When the named file is missing, the search continues with the user's file.
    VQ_WARN(kTarget, "DEFAULT_MODELS_FILE set to {} but file does not exist, falling back", path.string());
  }
  // Without a home folder, the search skips straight to the built-in text.
  if (auto home = home_dir()) {
    auto path = std::filesystem::path(*home) / ".velquin" / "default_models.yaml";
    if (entry_exists(path)) {
      return load_file(path, {ConfigSource::Kind::UserConfig, path},
                       "Default models configuration loaded from user config: ");
    }
  }
  std::string_view embedded = embedded_default_models();
  std::vector<std::uint8_t> bytes(embedded.begin(), embedded.end());
  std::string text;
  // The built-in text goes through the same prefix check as a file, so an encrypted copy compiled
  // in is decrypted with the same key rules.
  if (is_encrypted(bytes)) {
    VQ_DEBUG(kTarget, "Loading encrypted configuration from embedded binary ({} bytes)", bytes.size());
    auto plain = decrypt_config(bytes);
    // The decryption message is kept as a cause under a message that names the built-in copy.
    if (!plain) {
      return std::unexpected(ConfigError{"Failed to decrypt embedded default models configuration",
                                         {plain.error().message}});
    }
    auto decoded = as_text(std::move(*plain), "Decrypted configuration is not valid UTF-8");
    if (!decoded) return std::unexpected(decoded.error());
    text = std::move(*decoded);
    VQ_INFO(kTarget, "Loaded models config from embedded in binary (encrypted, {} bytes)", text.size());
    VQ_INFO(kTarget, "Default models configuration loaded from embedded binary (encrypted, {} bytes decrypted)",
            text.size());
  } else {
    VQ_DEBUG(kTarget, "Loading plaintext configuration from embedded binary");
    auto decoded = as_text(std::move(bytes), "Embedded configuration is not valid UTF-8");
    if (!decoded) return std::unexpected(decoded.error());
    text = std::move(*decoded);
    VQ_INFO(kTarget, "Loaded models config from embedded in binary (plaintext, {} bytes)", text.size());
    VQ_INFO(kTarget, "Default models configuration loaded from embedded binary (plaintext, {} bytes)", text.size());
  }
  // A default ConfigSource has the Embedded kind and an empty path.
  return parse(text, ConfigSource{});
}

}  // namespace vq_core::config::encryption
