/*
 * Loads server.yaml once per process and serves read-only lookups from it. The finding step tries
 * CONFIG_FILE, then SERVER_CONFIG_PATH, then the user's folder, then an upward search from the
 * working folder. The file is read as UTF-8 text and parsed by parse_yaml, and then every text
 * value has its ${...} references replaced from the environment. The parsed document and its
 * substituted copy both live in one static Global: global_config fills it on first use under
 * double-checked locking and ends the process if loading fails, and get_value and
 * get_written_value read it under a shared lock and return copies. The testing functions install
 * or clear that state directly.
 */
#include "core/config/loader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "core/config/number_text.h"
#include "core/config/yaml.h"
#include "infra/log/log.h"
#include "infra/process/secret_settings.h"

namespace vq_core::config {
namespace {

constexpr const char* kTarget = "vq_core::config::loader";
constexpr const char* kFileName = "server.yaml";
// The working folder plus nine ancestors at most; the search also stops early at the filesystem
// root.
constexpr int kSearchLevels = 10;

// Rejects overlong forms, surrogates and code points above U+10FFFF, as well as truncated or
// malformed sequences.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // A lead byte needs `extra` continuation bytes after it; a sequence cut off at the end of the
    // text fails here.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum per length rejects overlong encodings: C0 80 decodes to 0, below 0x80, so it
    // fails.
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// An environment variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string> valid_text(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Reads the plain environment; referenced_var below is used for names that the file itself refers
// to.
std::optional<std::string> env_var(const std::string& name) {
  return valid_text(vq_infra::process::env_setting(name.c_str()));
}

// A variable the file takes a value from is treated as a secret from now on
// (secret_settings.h).
std::optional<std::string> referenced_var(const std::string& name) {
  return valid_text(vq_infra::process::configured_setting(name.c_str()));
}

// All-whitespace or empty input gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// ---- substitution ----------------------------------------------------------

struct Reference {
  std::size_t begin;  // of "${"
  std::size_t end;    // one past "}"
  std::string_view expression;
};

// The next match of \$\{([^}]+)\} at or after `from`.
std::optional<Reference> next_reference(std::string_view text, std::size_t from) {
  // When a "${" is followed directly by "}", the search moves one character on and tries again; a
  // "${" with no later "}" ends the search, so nothing after it is replaced.
  for (auto start = text.find("${", from); start != std::string_view::npos;
       start = text.find("${", start + 1)) {
    const auto close = text.find('}', start + 2);
    if (close == std::string_view::npos) return std::nullopt;
    // The expression runs to the first "}", so "${a${b}" gives "a${b".
    if (close > start + 2) return Reference{start, close + 1, text.substr(start + 2, close - start - 2)};
  }
  return std::nullopt;
}

// Only an optional sign followed by ASCII digits is accepted; values out of range give nullopt, so
// "9223372036854775808" falls through to the floating-point parse.
std::optional<std::int64_t> decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  errno = 0;
  const std::string copy(text);
  char* end = nullptr;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

// Decimal or exponent notation, or the words for infinity and not-a-number.
std::optional<double> decimal_f64(std::string_view text) {
  // Infinity words keep their sign, while "nan" ignores it; for any other text, is_decimal_float
  // decides before the whole text, sign included, is converted.
  const auto [negative, body] = split_sign(text);
  const std::string word = lower(body);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_float(body)) return std::nullopt;
  return to_double(text);
}

// The typed value of a text that is exactly one reference.
Value typed(const std::string& result) {
  // A reference that resolves to nothing or to "" becomes a null value.
  if (result.empty()) return Value();
  const std::string folded = lower(result);
  // The words are checked before numbers, so "1" becomes true and "0" becomes false, never an
  // integer, while "2" becomes the integer 2.
  for (const char* yes : {"true", "1", "yes", "on", "enabled"}) {
    if (folded == yes) return Value(true);
  }
  for (const char* no : {"false", "0", "no", "off", "disabled"}) {
    if (folded == no) return Value(false);
  }
  if (auto integer = decimal_i64(result)) return Value(*integer);
  if (auto number = decimal_f64(result)) return Value(*number);
  return Value(result);
}

// The doubled braces print a literal "${" before the expression and "}" after it.
void log_unset(std::string_view expression, vq_infra::log::Level level) {
  VQ_LOG(level, kTarget, "Environment variable ${{{}}} not found", expression);
}

// Resolved values are appended to the output but never scanned again, so a variable whose value
// contains "${X}" is inserted as is.
Value substitute_text(const std::string& text) {
  auto reference = next_reference(text, 0);
  if (!reference) return Value(text);
  // Only a value that is exactly one reference is typed; "port: ${PORT}" with PORT=8080 gives the
  // integer 8080, while "${HOST}:${PORT}" stays text.
  if (reference->begin == 0 && reference->end == text.size()) {
    auto result = loader::resolve_reference(reference->expression);
    // A bare reference that resolves to nothing becomes null and is only logged at debug level;
    // inside longer text, a missing variable turns into "" with a warning.
    if (!result) log_unset(reference->expression, vq_infra::log::Level::Debug);
    return typed(result.value_or(""));
  }
  std::string out;
  std::size_t copied = 0;
  for (; reference; reference = next_reference(text, reference->end)) {
    out.append(text, copied, reference->begin - copied);
    auto result = loader::resolve_reference(reference->expression);
    if (!result) log_unset(reference->expression, vq_infra::log::Level::Warn);
    out += result.value_or("");
    copied = reference->end;
  }
  out.append(text, copied);
  return Value(std::move(out));
}

// ---- finding and reading the file ---------------------------------------------

// A path named by CONFIG_FILE or SERVER_CONFIG_PATH, when it is a regular file.
std::optional<std::filesystem::path> from_variable(const char* name) {
  // A set path that is not a regular file, such as a directory or a missing entry, is logged and
  // skipped.
  const auto value = env_var(name);
  if (!value) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::is_regular_file(*value, ec)) {
    VQ_INFO(kTarget, "Using config file from {}: {}", name, *value);
    return std::filesystem::path(*value);
  }
  VQ_WARN(kTarget, "{} points to non-existent file: {}, falling back to next priority", name, *value);
  return std::nullopt;
}

std::optional<std::filesystem::path> from_home() {
  // HOME is read directly here, and a HOME that is unset or not valid UTF-8 skips this step.
  const auto home = env_var("HOME");
  if (!home) return std::nullopt;
  const auto candidate = std::filesystem::path(*home) / ".velquin" / kFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
  VQ_INFO(kTarget, "Using config file from user directory: {}", candidate.string());
  return candidate;
}

std::optional<std::filesystem::path> search_upward(std::filesystem::path folder) {
  for (int level = 0; level < kSearchLevels; ++level) {
    const auto candidate = folder / "chat_ai" / "config" / kFileName;
    std::error_code ec;
    // Unlike the earlier steps, this accepts any existing entry; read_file then reports a
    // directory as an error.
    if (std::filesystem::exists(candidate, ec)) {
      VQ_INFO(kTarget, "Found config file at level {}: {}", level, candidate.string());
      return candidate;
    }
    VQ_DEBUG(kTarget, "Level {}: Searched {} - not found", level, candidate.string());
    const auto parent = folder.parent_path();
    // parent_path of the root is the root itself, which ends the loop before the level limit.
    if (parent == folder || parent.empty()) break;
    folder = parent;
  }
  return std::nullopt;
}

// Every error keeps the same message naming the path, with the OS reason as a cause.
std::expected<std::string, ConfigError> read_file(const std::filesystem::path& path) {
  const std::string failure = "Failed to read config file: " + path.string();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(ConfigError{failure, {"Is a directory (os error 21)"}});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read from whatever the failed open left behind.
    const int error = errno;
    return std::unexpected(ConfigError{failure, {std::string(std::strerror(error)) + " (os error " +
                                                 std::to_string(error) + ")"}});
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = std::move(content).str();
  // The whole file is checked, so one bad byte anywhere rejects it.
  if (!valid_utf8(text)) {
    return std::unexpected(ConfigError{failure, {"stream did not contain valid UTF-8"}});
  }
  return text;
}

// ---- the process-wide document -----------------------------------------------

struct Global {
  std::mutex load_mutex;             // held while the first caller loads
  std::atomic<bool> loaded{false};
  std::shared_mutex document_mutex;  // readers walk the document in parallel
  Value document;
  Value written;  // the document before references were replaced
};

// A function-local static, so it is built on first use in a thread-safe way.
Global& global() {
  static Global instance;
  return instance;
}

// The loaded flag is set last, under the exclusive lock, with release order, so a thread that sees
// it as true also sees both documents.
void store(Value document, Value written) {
  Global& g = global();
  std::unique_lock lock(g.document_mutex);
  g.document = std::move(document);
  g.written = std::move(written);
  g.loaded.store(true, std::memory_order_release);
}

// The parsed file, before substitution.
std::expected<Value, ConfigError> read_written() {
  // Shared by load_global_config and global_config, which differ only in how they handle failure
  // and whether they keep the result.
  auto path = loader::locate_config_file();
  if (!path) return std::unexpected(path.error());
  VQ_INFO(kTarget, "Loading configuration from: {}", path->string());
  auto text = read_file(*path);
  if (!text) return std::unexpected(text.error());
  auto document = parse_yaml(*text);
  if (!document) {
    return std::unexpected(ConfigError{"Failed to parse YAML configuration", {document.error()}});
  }
  return *std::move(document);
}

// Walks one segment at a time: "server.port" looks up "server" and then "port" inside it, and
// stops with nothing at the first lookup that fails.
std::optional<Value> lookup(const Value& document, std::string_view dotted_key) {
  const Value* current = &document;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted_key.find('.', start);
    const std::string_view segment =
        dotted_key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    current = current->get(segment);
    if (current == nullptr) return std::nullopt;
    if (dot == std::string_view::npos) return *current;
    start = dot + 1;
  }
}

}  // namespace

// For example, the message "Failed to read config file: /x" with the cause "Is a directory (os
// error 21)" gives both joined by ": ".
std::string ConfigError::text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

namespace loader {

// Each step's own logging says which source was chosen; the error only mentions the file name.
std::expected<std::filesystem::path, ConfigError> locate_config_file() {
  if (auto path = from_variable("CONFIG_FILE")) return *path;
  if (auto path = from_variable("SERVER_CONFIG_PATH")) return *path;
  if (auto path = from_home()) return *path;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // The upward search needs a starting folder, so failing to get it is an error of its own, not a
  // miss.
  if (ec) return std::unexpected(ConfigError{"Failed to get current directory", {ec.message()}});
  if (auto path = search_upward(cwd)) return *path;
  return std::unexpected(
      ConfigError{std::string("Configuration file '") + kFileName + "' not found", {}});
}

// Does not touch the process-wide document; each call reads the file again.
std::expected<Value, ConfigError> load_global_config() {
  auto written = read_written();
  if (!written) return std::unexpected(written.error());
  return substitute_env_vars(*std::move(written));
}

std::optional<std::string> resolve_reference(std::string_view expression) {
  const auto colon = expression.find(':');
  if (colon != std::string_view::npos) {
    const std::string name(trim(expression.substr(0, colon)));
    // The shell's "${NAME:-default}" is how most files write a default; its
    // "-" belongs to the separator, not to the default, and as in a shell it
    // stands in for an empty variable too (an empty directory would turn
    // "${DIR:-/x}/t.db" into a file at the root). "${NAME:default}" gives a
    // set variable's value, empty or not.
    std::string_view fallback = expression.substr(colon + 1);
    const bool shell_form = fallback.starts_with('-');
    if (shell_form) fallback.remove_prefix(1);
    // In the ":default" form a set but empty variable wins and gives ""; in the ":-default" form
    // it gives the default.
    if (auto value = referenced_var(name); value && !(shell_form && value->empty())) return value;
    // With a colon there is always a result, so a bare "${NAME:}" gives "" rather than nothing.
    return std::string(trim(fallback));
  }
  return referenced_var(std::string(trim(expression)));
}

// Rebuilds sequences and mappings depth first in their original order; mapping keys are copied
// unchanged.
Value substitute_env_vars(Value value) {
  return std::visit(
      [&](auto&& data) -> Value {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return substitute_text(data);
        } else if constexpr (std::is_same_v<T, Sequence>) {
          Sequence items;
          items.reserve(data.size());
          for (const auto& item : data) items.push_back(substitute_env_vars(item));
          return Value(std::move(items));
        } else if constexpr (std::is_same_v<T, Mapping>) {
          Mapping entries;
          entries.reserve(data.size());
          for (const auto& [key, item] : data) entries.emplace_back(key, substitute_env_vars(item));
          return Value(std::move(entries));
        } else {
          // Returns a copy of the whole input value for every alternative that is not text, a
          // sequence or a mapping.
          return value;  // null, booleans, numbers and tagged values stay as they are
        }
      },
      value.data());
}

}  // namespace loader

// The first check avoids the mutex once loading is done; the second check, under the mutex, stops
// a thread that waited from loading a second time.
void global_config() {
  Global& g = global();
  if (g.loaded.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g.load_mutex);
  if (g.loaded.load(std::memory_order_acquire)) return;
  auto written = read_written();
  if (!written) {
    // Nothing can run without its configuration, and no default stands in.
    const std::string text = "Failed to initialize configuration loader: " + written.error().text();
    VQ_ERROR(kTarget, "{}", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // _Exit skips atexit handlers and destructors, which is why stderr is flushed just above.
    std::_Exit(1);
  }
  // The written document is copied here, because it is stored next to its substituted form.
  Value document = loader::substitute_env_vars(*written);
  store(std::move(document), *std::move(written));
}

// Returns a copy made under the shared lock, so the value stays valid after a later reset or
// set_document.
std::optional<Value> get_value(std::string_view dotted_key) {
  global_config();
  Global& g = global();
  std::shared_lock lock(g.document_mutex);
  return lookup(g.document, dotted_key);
}

std::optional<Value> get_written_value(std::string_view dotted_key) {
  global_config();
  Global& g = global();
  std::shared_lock lock(g.document_mutex);
  return lookup(g.written, dotted_key);
}

namespace testing {

// The written document and the substituted one are the same here, so get_written_value sees
// exactly what get_value sees.
void set_document(Value document) {
  Value written = document;
  store(std::move(document), std::move(written));
}

// Takes load_mutex before document_mutex, the same order as global_config followed by store, so
// the two cannot deadlock.
void reset() {
  Global& g = global();
  std::lock_guard lock(g.load_mutex);
  std::unique_lock document_lock(g.document_mutex);
  g.loaded.store(false, std::memory_order_release);
  g.document = Value();
  g.written = Value();
}

}  // namespace testing

}  // namespace vq_core::config
