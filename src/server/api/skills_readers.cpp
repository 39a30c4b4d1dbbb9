/*
 * Reads and rewrites the parts of a skill folder that the skills endpoints need: the SKILL.md
 * front matter, `.meta.json`, the global skill folder names and version texts. front_matter_block
 * finds the front matter with one anchored regex. parse_skill_front_matter walks that block line
 * by line with split_lines, unquoted and the block-folding helpers, while description_of tries the
 * YAML parser first and falls back to a similar line scan. stamp_front_matter reuses the same
 * block, drops each stamped key with without_key_lines, appends it quoted by yaml_double_quoted
 * and writes the file back in one replace. The front-matter and meta readers turn an unreadable
 * file into defaults or nothing, not an error.
 */
#include "server/api/skills_readers.h"

#include <charconv>
#include <fmt/format.h>

#include "core/config/yaml.h"
#include "core/skills/folders.h"
#include "core/utils/utf8.h"
#include "infra/text/utf8.h"
#include "server/services/search/regex.h"

namespace vq_server::api::skills {

namespace fs = std::filesystem;
using vq_core::utils::trim_whitespace;
using vq_infra::json::Json;

namespace {

// Index order matters: field_of maps 0 to name, 1 to description, 2 to author and anything else to
// author_id. With its colon no key is a prefix of another, so "author:" never matches an
// "author_id:" line.
constexpr std::string_view kFrontMatterKeys[] = {"name", "description", "author", "author_id"};

// The front matter block: a first line "---" (blanks and blank lines after
// the dashes belong to it), the body, and the next "\n---".
struct Block {
  // A view into the text passed to front_matter_block, so it must not outlive that string.
  std::string_view body;
  std::size_t end;  // just past the closing dashes
};

std::optional<Block> front_matter_block(std::string_view text) {
  // Static, so the pattern is compiled once. Without a multiline flag `^` matches only at the
  // start of the text, and the lazy body stops at the first "\n---" even if more dashes or text
  // follow on that line. For "---\nname: x\n---\nrest" the body is "name: x" and end is 15.
  // "---\n---" has no line between the dashes and gives nothing.
  static const auto pattern = services::search::Regex::compile(R"((?s)^---\s*\n(.*?)\n---)");
  auto m = pattern->find(text);
  // A match without group 1 is treated like no front matter.
  if (!m || !m->group1) return std::nullopt;
  return Block{text.substr(m->group1->first, m->group1->second - m->group1->first), m->end};
}

// Lines split at "\n", each without a final "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final "\n" adds no empty line, since the loop ends when start reaches the size: "a\n\nb"
  // gives "a", "", "b", and empty text gives no lines.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only one "\r" is removed, so CRLF files read like LF files.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Strips every repeat of c at both ends, not just one pair: "''x''" becomes "x".
std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// The text after "key:" of a front-matter line: trimmed, every surrounding
// double quote, then every surrounding apostrophe removed.
std::string unquoted(std::string_view rest) {
  const std::string trimmed = trim_whitespace(rest);
  // Double quotes go first, so "\"'x'\"" ends as x, while "'\"x\"'" keeps its inner double quotes.
  return std::string(trim_char(trim_char(trimmed, '"'), '\''));
}

// `body` without its lines that start with "key:" (each with its line break).
std::string without_key_lines(std::string_view body, std::string_view key) {
  // Matching is at column zero only, so a line with blanks before "key:" is kept.
  const std::string prefix = std::string(key) + ":";
  std::string kept;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto newline = body.find('\n', start);
    // end includes the newline so kept lines keep their breaks; a last line without one is still
    // checked.
    const std::size_t end = newline == std::string_view::npos ? body.size() : newline + 1;
    const std::string_view line = body.substr(start, end - start);
    if (!line.starts_with(prefix)) kept += line;
    start = end;
  }
  return kept;
}

// An empty value, "|" or ">" means the value continues on the indented lines after it; "|-" or
// ">-" are kept as literal values.
bool opens_block(const std::string& value) { return value.empty() || value == "|" || value == ">"; }

// Two spaces or a tab count as indented; a single leading space does not.
bool indented(std::string_view line) { return line.starts_with("  ") || line.starts_with('\t'); }

// Any index past 2 lands on author_id, so every index of kFrontMatterKeys has a field.
std::string* field_of(SkillFrontMatter& fm, std::size_t key) {
  switch (key) {
    case 0: return &fm.name;
    case 1: return &fm.description;
    case 2: return &fm.author;
    default: return &fm.author_id;
  }
}

}  // namespace

SkillFrontMatter parse_skill_front_matter(const fs::path& skill_dir) {
  // Starts from the folder name, so a file that cannot be read or has no front matter still yields
  // a name.
  SkillFrontMatter fm;
  fm.name = vq_infra::text::utf8_lossy(skill_dir.filename().native());
  const auto text = vq_core::skills::read_text_file(skill_dir / "SKILL.md");
  if (!text) return fm;
  const auto block = front_matter_block(*text);
  if (!block) return fm;
  const auto lines = split_lines(block->body);
  // Keys are matched on the trimmed line, and a key seen twice keeps its last value. A "name:"
  // with nothing after it and no indented lines stores an empty name over the folder default.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trim_whitespace(lines[i]);
    for (std::size_t k = 0; k < std::size(kFrontMatterKeys); ++k) {
      const std::string prefix = std::string(kFrontMatterKeys[k]) + ":";
      if (!t.starts_with(prefix)) continue;
      std::string value = unquoted(std::string_view(t).substr(prefix.size()));
      // For "description: >" followed by "  line one" and "  line two", both lines are trimmed and
      // joined as "line one line two". Advancing i past them keeps them from being read as keys.
      if (opens_block(value)) {
        std::vector<std::string> folded;
        while (i + 1 < lines.size() && indented(lines[i + 1])) folded.push_back(trim_whitespace(lines[++i]));
        value = fmt::format("{}", fmt::join(folded, " "));
      }
      *field_of(fm, k) = std::move(value);
      // Only the first key that matches a line is used.
      break;
    }
  }
  return fm;
}

namespace {

std::string description_of(const std::expected<std::string, std::string>& text) {
  // The front part here runs from the leading "---" to the next "---" anywhere in the file, not
  // only at a line start, and is trimmed before parsing.
  if (!text || !text->starts_with("---")) return {};
  const auto close = text->find("---", 3);
  if (close == std::string::npos) return {};
  const std::string front = trim_whitespace(std::string_view(*text).substr(3, close - 3));

  // The YAML answer wins only when the top level is a mapping and description is text that is not
  // blank after trimming; otherwise the line scan below decides.
  if (auto yaml = vq_core::config::parse_yaml(front); yaml && yaml->untagged().as_mapping()) {
    if (const auto* value = yaml->get("description"); value && value->untagged().as_text()) {
      std::string trimmed = trim_whitespace(*value->untagged().as_text());
      if (!trimmed.empty()) return trimmed;
    }
  }
  const auto lines = split_lines(front);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trim_whitespace(lines[i]);
    if (!t.starts_with("description:")) continue;
    // 12 is the length of "description:".
    std::string value = unquoted(std::string_view(t).substr(12));
    if (!opens_block(value)) return value;
    // For a block value only the first non-blank line after it is returned, indented or not; later
    // lines are not folded in as parse_skill_front_matter does.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string next = trim_whitespace(lines[j]);
      if (!next.empty()) return next;
    }
    return {};
  }
  return {};
}

std::optional<Json> meta_of(const std::expected<std::string, std::string>& text) {
  // A read failure and a JSON parse failure both give nothing, so the caller cannot tell them
  // apart.
  if (!text) return std::nullopt;
  auto value = vq_infra::json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::string front_matter_description(const fs::path& skill_md) {
  return description_of(vq_core::skills::read_text_file(skill_md));
}

std::string front_matter_description(const vq_infra::fs::Beneath& root, const fs::path& skill_md) {
  return description_of(vq_core::skills::read_text_file(root, skill_md));
}

std::unordered_set<std::string> global_skill_names(const fs::path& skills_root) {
  std::unordered_set<std::string> names;
  for (const fs::path& dir : vq_core::skills::list_skill_folders(skills_root / "global"))
    names.insert(vq_infra::text::utf8_lossy(dir.filename().native()));
  return names;
}

std::optional<Json> read_meta_json(const fs::path& meta_file) { return meta_of(vq_core::skills::read_text_file(meta_file)); }

std::optional<Json> read_meta_json(const vq_infra::fs::Beneath& root, const fs::path& meta_file) {
  return meta_of(vq_core::skills::read_text_file(root, meta_file));
}

std::array<std::uint32_t, 3> parse_version(std::string_view version) {
  std::array<std::uint32_t, 3> parts{0, 0, 0};
  std::size_t kept = 0;
  std::size_t start = 0;
  // Pieces that do not read wholly as a number are skipped, not counted as zero, and later numbers
  // move up: "1.2.3-beta" gives (1, 2, 0) because "3-beta" has trailing text, "v1.2" gives (2, 0,
  // 0), "1..4" gives (1, 4, 0), and a piece beyond the uint32 range is skipped.
  while (kept < 3) {
    const auto dot = version.find('.', start);
    std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // One leading '+' is dropped, since from_chars takes no sign; "++1" and a lone "+" stay
    // refused.
    if (piece.starts_with('+') && piece.size() > 1 && piece[1] != '+') piece.remove_prefix(1);
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) parts[kept++] = number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_newer_version(std::string_view candidate, std::string_view than) {
  // std::array compares element by element, so "1.10.0" is newer than "1.9.9", and equal versions
  // give false.
  return parse_version(candidate) > parse_version(than);
}

std::string yaml_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of 0x80 and above pass unchanged apart from the C1 pairs below, so other UTF-8 text
    // stays as it is.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) are not printable in YAML either.
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::expected<void, std::string> stamp_front_matter(const vq_infra::fs::Beneath& skill_dir,
                                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto text = vq_core::skills::read_text_file(skill_dir, "SKILL.md");
  if (!text) return std::unexpected(text.error());
  const auto block = front_matter_block(*text);
  // No front matter counts as success and the file is left untouched.
  if (!block) return {};

  std::string body(block->body);
  // Pairs are applied in order, so a key given twice ends with its last value.
  for (const auto& [key, value] : pairs) {
    // Old lines of the key go first, then trailing breaks, so the stamped line follows the body
    // directly: body "name: x\nauthor: old" with pair (author, Ann) becomes "name: x\nauthor:
    // \"Ann\"".
    body = without_key_lines(body, key);
    while (body.ends_with('\n')) body.pop_back();
    body += "\n" + key + ": " + yaml_double_quoted(value);
  }
  // The opening line is rewritten as plain "---\n", so blanks after the opening dashes are not
  // kept; everything after the closing dashes is copied unchanged.
  const std::string stamped = "---\n" + body + "\n---" + text->substr(block->end);
  // The whole file is written by one replace_file call, and its error code's message becomes the
  // error text.
  if (auto ec = skill_dir.replace_file("SKILL.md", stamped)) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> stamp_front_matter(const fs::path& skill_dir,
                                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The path overload opens the folder and delegates, so both overloads read and write through
  // Beneath; a folder that cannot be opened gives its error message.
  auto folder = vq_infra::fs::Beneath::open_root(skill_dir);
  if (!folder) return std::unexpected(folder.error().message());
  return stamp_front_matter(*folder, pairs);
}

}  // namespace vq_server::api::skills
