#pragma once
// The default models configuration: where its text comes from (a file named
// by DEFAULT_MODELS_FILE, the user's ~/.velquin/default_models.yaml, or the
// copy built into the program) and the encrypted file format any of them may
// use: "VQENC" 00 00 01, a 12-byte nonce, the AES-256-GCM ciphertext and its
// 16-byte tag.
#include "core/llm/config/llm_config.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vq_core::config::encryption {

// The key is a setting: VQ_CONFIG_ENCRYPTION_KEY (Base64 of 32 bytes),
// defaulting to the key built into the program.
inline constexpr const char* kKeySetting = "VQ_CONFIG_ENCRYPTION_KEY";

struct ConfigError {
  std::string message;
  std::vector<std::string> causes;
  std::string with_causes() const;
};

struct ConfigSource {
  enum class Kind { EnvironmentFile, UserConfig, Embedded };
  Kind kind = Kind::Embedded;
  std::filesystem::path path;
  std::string display() const;
};

struct LoadedModels {
  vq_core::llm::config::LLMConfig config;
  ConfigSource source;
};

struct ConfigText {
  std::string text;
  bool encrypted = false;
};

bool is_encrypted(std::span<const std::uint8_t> data);
std::expected<std::vector<std::uint8_t>, ConfigError> decrypt_config(std::span<const std::uint8_t> data);
std::expected<ConfigText, ConfigError> read_config_file(const std::filesystem::path& path);
std::optional<std::string> home_dir();
std::expected<LoadedModels, ConfigError> load_default_models_config();

// The built-in default models configuration (its raw bytes).
std::string_view embedded_default_models();

}  // namespace vq_core::config::encryption
