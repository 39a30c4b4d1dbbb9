/*
 * Tests ZIP extraction and the global skills bundle with archives built in memory. make_zip writes
 * well-formed archives through libarchive, and lying_zip hand-writes one whose declared size may
 * differ from its content. extract_zip must write only under its target: it refuses escaping paths
 * and links, replaces links standing at file names, keeps permission bits, and stops at the entry,
 * total, expansion and entry-count bounds of ExtractLimits. extract_global_bundle is checked for
 * the skill folders it names and for its error text, and global_bundle_key for following
 * VELQUIN_LOCAL_MODE.
 */
#include "infra/archive/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/skills/global_bundle.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vq_infra::archive::extract_zip;
using vq_infra::archive::ZipSource;

// One entry to write. type takes libarchive's file-type constants. For AE_IFLNK, link is the
// symlink target; for other types, a non-empty link makes the entry a hardlink to that name. Only
// regular entries carry data.
struct Entry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link;  // symlink target or hardlink source
  unsigned perm = 0644;
};

// A ZIP archive in memory, written with libarchive.
std::string make_zip(const std::vector<Entry>& entries) {
  // libarchive hands each written block to the callback below, which appends it to out (passed as
  // client data), so the archive is complete in the returned string once the archive is closed.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* buffer, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(buffer)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.link.c_str());
    else if (!e.link.empty()) archive_entry_set_hardlink(entry.get(), e.link.c_str());
    // Non-regular entries are declared with size zero, since no data is written for them.
    archive_entry_set_size(entry.get(), e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a.get(), entry.get());
    if (e.type == AE_IFREG) archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  archive_write_close(a.get());
  return out;
}

// Wraps bytes as an in-memory ZipSource, leaving its other fields at their defaults.
ZipSource memory(const std::string& bytes) {
  ZipSource s;
  s.bytes = bytes;
  return s;
}

TEST(ZipExtract, WritesFilesAndFoldersUnderTheTarget) {
  vq_test::TempDir dir;
  // The "./" prefix on entries is dropped rather than refused, and counts->files counts only the
  // two regular files, not the folders.
  const std::string zip = make_zip({{"./", "", AE_IFDIR}, {"site/", "", AE_IFDIR}, {"site/index.html", "<html>"},
                                    {"./top.txt", "t"}});
  auto counts = extract_zip(memory(zip), dir.path());
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->files, 2u);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "site" / "index.html"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "top.txt"));
}

TEST(ZipExtract, RefusesEntriesThatCouldLeaveTheTarget) {
  // Each archive tries to reach dir/evil.txt or an absolute path: through .. segments, a leading
  // slash, or a symlink to .. with a file written through it.
  const std::vector<std::vector<Entry>> hostile = {
      {{"../evil.txt", "x"}},
      {{"a/../../evil.txt", "x"}},
      {{"/tmp/vq-zip-absolute-evil.txt", "x"}},
      {{"link", "", AE_IFLNK, ".."}, {"link/evil.txt", "x"}},
  };
  for (const auto& entries : hostile) {
    vq_test::TempDir dir;
    const fs::path target = dir.path() / "t";
    fs::create_directories(target);
    auto counts = extract_zip(memory(make_zip(entries)), target);
    ASSERT_FALSE(counts) << entries.back().name;
    EXPECT_TRUE(counts.error().message.starts_with("Unsafe entry in archive: ")) << counts.error().message;
    EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
    // No entry named link exists after any case, so the symlink to .. is itself refused rather
    // than created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link"))) << entries.front().name;
  }
  EXPECT_FALSE(fs::exists("/tmp/vq-zip-absolute-evil.txt"));
}

// A folder link already in the target is not followed: extraction fails and nothing appears in the
// folder it points to.
TEST(ZipExtract, NeverWritesThroughALinkAlreadyOnDisk) {
  vq_test::TempDir dir;
  const fs::path target = dir.path() / "t";
  fs::create_directories(target);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", target / "a");
  auto counts = extract_zip(memory(make_zip({{"a/SKILL.md", "x"}})), target);
  EXPECT_FALSE(counts);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "SKILL.md"));
}

// A symlink standing where a file is written is replaced by a regular file, so the link's own
// target keeps its content. The entries' 0775 and 0600 bits are applied as given, and a
// 200,000-byte file arrives intact.
TEST(ZipExtract, ReplacesALinkStandingAtAFileNameAndKeepsPermissionBits) {
  vq_test::TempDir dir;
  const fs::path target = dir.path() / "t";
  fs::create_directories(target / "a");
  const fs::path outside = dir.write("outside.txt", "keep");
  fs::create_symlink(outside, target / "a" / "SKILL.md");
  const std::string big(200'000, 'z');
  auto counts = extract_zip(memory(make_zip({{"a/SKILL.md", "new"},
                                             {"a/run.sh", "#!/bin/sh", AE_IFREG, "", 0775},
                                             {"a/private/key.txt", "k", AE_IFREG, "", 0600},
                                             {"big.bin", big}})),
                            target);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->files, 4u);
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "a" / "SKILL.md")));
  EXPECT_EQ(fs::status(target / "a" / "run.sh").permissions(), fs::perms(0775));
  EXPECT_EQ(fs::status(target / "a" / "private" / "key.txt").permissions(), fs::perms(0600));
  std::ifstream in(target / "big.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
}

// Text that is not a ZIP archive fails extraction instead of extracting nothing.
TEST(ZipExtract, UnreadableArchiveIsAnError) {
  vq_test::TempDir dir;
  EXPECT_FALSE(extract_zip(memory("not a zip at all"), dir.path()));
}

// The bundle extracts into an existing folder without clearing it, so old.md stays. The names
// returned are the top-level folders that received a SKILL.md, sorted, so a comes before b even
// though b comes first in the archive. README.md is written but is not a skill.
TEST(GlobalBundle, NamesTheSkillsWrittenSortedAndKeepsOtherFiles) {
  vq_test::TempDir dir;
  dir.write("a/old.md", "old");
  const std::string zip = make_zip({{"b/", "", AE_IFDIR}, {"b/SKILL.md", "b"}, {"a/SKILL.md", "a"},
                                    {"a/scripts/x.py", "x"}, {"README.md", "r"}});
  auto names = vq_core::skills::extract_global_bundle(zip, dir.path(), "skills/_global_bundle.zip", "sandbox");
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "old.md"));
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "scripts" / "x.py"));
  EXPECT_TRUE(fs::exists(dir.path() / "README.md"));

  // An archive holding only a folder entry yields no skill and does not even create the folder.
  auto folders_only = vq_core::skills::extract_global_bundle(make_zip({{"c/", "", AE_IFDIR}}), dir.path(), "k", "sandbox");
  ASSERT_TRUE(folders_only);
  EXPECT_TRUE(folders_only->empty());
  EXPECT_FALSE(fs::exists(dir.path() / "c"));

  // Bytes that are not an archive give the fixed outer message.
  auto broken = vq_core::skills::extract_global_bundle("<Error/>", dir.path(), "k", "sandbox");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Failed to open global skills zip archive");
}

// A ZIP archive of one deflated entry written byte by byte, so the entry can
// declare another size than it holds. The deflate stream is one stored block.
std::string lying_zip(const std::string& name, const std::string& data, std::uint32_t declared) {
  // Bitwise CRC-32 with the reflected polynomial 0xEDB88320. 0u - (c & 1u) is all ones when the
  // low bit is set and zero otherwise, which decides whether the polynomial is xored in.
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  std::string out;
  // u16 and u32 append values low byte first, as the ZIP format requires.
  auto u16 = [&](unsigned v) { out += char(v & 0xFF), out += char((v >> 8) & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  // 0x01 opens a final stored block, followed by LEN and its complement NLEN, each two bytes low
  // first. For "four" that gives 04 00 and FB FF, so packed is 1 + 4 + 4 = 9 bytes.
  std::string deflated = "\x01";
  const auto length = static_cast<unsigned>(data.size());
  deflated += char(length & 0xFF), deflated += char(length >> 8);
  deflated += char(~length & 0xFF), deflated += char((~length >> 8) & 0xFF);
  deflated += data;
  const auto packed = static_cast<std::uint32_t>(deflated.size());
  u32(0x04034b50), u16(20), u16(0), u16(8), u16(0), u16(0), u32(crc(data)), u32(packed), u32(declared);
  u16(static_cast<unsigned>(name.size())), u16(0);
  out += name + deflated;
  const auto directory = static_cast<std::uint32_t>(out.size());
  u32(0x02014b50), u16(20), u16(20), u16(0), u16(8), u16(0), u16(0), u32(crc(data)), u32(packed), u32(declared);
  u16(static_cast<unsigned>(name.size())), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
  out += name;
  // The end record finds the central directory by that size and by its offset from the start of
  // the archive.
  const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory;
  u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(directory_size), u32(directory), u16(0);
  return out;
}

TEST(ZipExtract, BoundsWhatAnArchiveWritesAndNeverTrustsADeclaredSize) {
  // small bounds one entry to 4000 bytes, all entries together to 6000 and expansion to 50 times.
  // noise is 3000 pseudo-random bytes from a fixed seed, which deflate barely shrinks, so only the
  // size bounds trip on it.
  vq_infra::archive::ExtractLimits small;
  small.max_entry_bytes = 4000;
  small.max_total_bytes = 6000;
  small.max_expansion_ratio = 50;
  const std::string noise = [] {
    std::string s;
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) s += static_cast<char>(random());
    return s;
  }();
  using Kind = vq_infra::archive::ExtractError::Kind;
  vq_infra::archive::ExtractLimits ratio;
  ratio.max_expansion_ratio = 50;
  struct Case {
    const char* what;
    std::string zip;
    Kind kind;
    const char* text;
    const vq_infra::archive::ExtractLimits* limits = nullptr;  // the small ones when null
    std::uintmax_t on_disk = 6000;  // the most the case may leave written
  };
  // Worked sizes: noise twice is 6000 > 4000 for one entry, and 3000 + 3001 = 6001 > 6000 in
  // total. A million zero bytes pack far below a fiftieth of their size and may leave up to
  // 500,000 bytes written before the ratio stops them. 0xF0000000 declared bytes exceed 4000
  // before anything is read.
  const std::vector<Case> cases = {
      {"one entry too large", make_zip({{"big.bin", noise + noise}}), Kind::Limit,
       "Archive entry big.bin exceeds the limit of 4000 bytes"},
      {"entries too large together", make_zip({{"a.bin", noise}, {"b.bin", noise + "x"}}), Kind::Limit,
       "Archive exceeds the limit of 6000 unpacked bytes"},
      {"a bomb of zeros", make_zip({{"zeros.bin", std::string(1'000'000, '\0')}}), Kind::Limit,
       "Archive expands more than 50 times its size", &ratio, 500'000},
      // Four bytes that declare 3.75 GiB: refused by the declared bound...
      {"declared past the bound", lying_zip("lie.bin", "four", 0xF0000000u), Kind::Limit,
       "Archive entry lie.bin exceeds the limit of 4000 bytes"},
      // ...and, within it, as content that does not match its size.
      {"declared within the bound", lying_zip("lie.bin", "four", 3000), Kind::Entry, nullptr},
  };
  for (const auto& c : cases) {
    vq_test::TempDir dir;
    // An empty filter takes every entry, and each case uses the small limits unless it names its
    // own.
    auto counts = extract_zip(memory(c.zip), dir.path(), {}, c.limits ? *c.limits : small);
    ASSERT_FALSE(counts) << c.what;
    EXPECT_EQ(counts.error().kind, c.kind) << c.what << ": " << counts.error().message;
    if (c.text) {
      EXPECT_EQ(counts.error().message, c.text) << c.what;
    }
    // Nothing on disk is ever sized from a declaration or past a bound.
    std::uintmax_t total = 0;
    // The bounds hold for the bytes actually written, so a case fails here if extraction ran past
    // a bound before stopping.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) total += e.file_size();
    EXPECT_LE(total, c.on_disk) << c.what;
  }
  vq_test::TempDir dir;
  // The same hand-built archive with a truthful size extracts normally, so the failures above come
  // from the mismatch and not from lying_zip's layout.
  auto honest = extract_zip(memory(lying_zip("ok.bin", "four", 4)), dir.path(), {}, small);
  ASSERT_TRUE(honest) << honest.error().message;
  EXPECT_EQ(fs::file_size(dir.path() / "ok.bin"), 4u);
}

// An archive of many empty entries writes nothing past the bound on entries,
// whether it is unpacked or only searched for a few of them; the setting is
// read beside the other bounds.
TEST(ZipExtract, BoundsTheNumberOfEntries) {
  // The bound is 50 entries and each case has 200: empty files, folders, or files a filter
  // rejects. The count covers every entry read, not only those written.
  vq_infra::archive::ExtractLimits limits;
  limits.max_entries = 50;
  std::vector<Entry> empties;
  for (int i = 0; i < 200; ++i) empties.push_back({"f" + std::to_string(i), ""});
  std::vector<Entry> folders;
  for (int i = 0; i < 200; ++i) folders.push_back({"d" + std::to_string(i) + "/", "", AE_IFDIR});
  struct Case {
    const char* what;
    std::string zip;
    vq_infra::archive::EntryFilter filter;
  };
  const Case cases[] = {
      {"empty files", make_zip(empties), {}},
      {"folders", make_zip(folders), {}},
      {"entries a filter skips", make_zip(empties), [](std::string_view, bool) { return false; }},
  };
  for (const auto& c : cases) {
    vq_test::TempDir dir;
    auto counts = extract_zip(memory(c.zip), dir.path(), c.filter, limits);
    ASSERT_FALSE(counts) << c.what;
    EXPECT_EQ(counts.error().kind, vq_infra::archive::ExtractError::Kind::Limit) << c.what;
    EXPECT_EQ(counts.error().message, "Archive holds more than 50 entries") << c.what;
    // At most 50 names reach the target before the bound stops extraction.
    EXPECT_LE(std::distance(fs::directory_iterator(dir.path()), {}), 50) << c.what;
  }
  // read_zip_entries counts entries against the same bound even when its filter wants only f0, so
  // the archive is refused rather than searched.
  auto read = vq_infra::archive::read_zip_entries(memory(make_zip(empties)),
                                                  [](std::string_view name, bool) { return name == "f0"; }, limits);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Archive holds more than 50 entries");

  vq_test::TempDir dir;
  // Exactly 50 entries pass, because the bound refuses only more than max_entries.
  empties.resize(50);
  auto within = extract_zip(memory(make_zip(empties)), dir.path(), {}, limits);
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(within->files, 50u);

  vq_test::ScopedEnv env;
  // ARCHIVE_MAX_ENTRIES replaces the default of 50,000, and 0 counts as no setting, giving the
  // default back.
  env.unset("ARCHIVE_MAX_ENTRIES");
  EXPECT_EQ(vq_infra::archive::ExtractLimits::from_env().max_entries, 50'000u);
  env.set("ARCHIVE_MAX_ENTRIES", "7");
  EXPECT_EQ(vq_infra::archive::ExtractLimits::from_env().max_entries, 7u);
  env.set("ARCHIVE_MAX_ENTRIES", "0");
  EXPECT_EQ(vq_infra::archive::ExtractLimits::from_env().max_entries, 50'000u);
}

TEST(GlobalBundle, ReadingFailuresKeepTheReadersText) {
  vq_test::TempDir dir;
  // An archive that opens but whose entry cannot be read gives the reader's
  // text; one that does not open gives the outer text alone.
  auto damaged = vq_core::skills::extract_global_bundle(lying_zip("a/SKILL.md", "four", 3), dir.path(), "k", "sandbox");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error(), "Failed to open global skills zip archive");
  EXPECT_FALSE(damaged.error().empty());
  auto empty = vq_core::skills::extract_global_bundle("", dir.path(), "k", "sandbox");
  EXPECT_EQ(empty.error(), "Failed to open global skills zip archive");
}

TEST(GlobalBundle, PlatformAndKeyFollowTheLocalMode) {
  // Per the table, VELQUIN_LOCAL_MODE set to TRUE or True selects the Windows bundle key, while 1,
  // yes or no setting selects the default one. global_skill_platform reads the variable, and
  // global_bundle_key maps the platform it returns to a key.
  const std::vector<std::pair<const char*, const char*>> table = {
      {"TRUE", "skills/_global_Windows_bundle.zip"}, {"True", "skills/_global_Windows_bundle.zip"},
      {"1", "skills/_global_bundle.zip"}, {"yes", "skills/_global_bundle.zip"}, {nullptr, "skills/_global_bundle.zip"}};
  for (const auto& [mode, key] : table) {
    if (mode) setenv("VELQUIN_LOCAL_MODE", mode, 1);
    else unsetenv("VELQUIN_LOCAL_MODE");
    EXPECT_EQ(vq_core::skills::global_bundle_key(vq_core::skills::global_skill_platform()), key) << (mode ? mode : "unset");
  }
  // The variable is cleared afterwards so later tests in the process see it unset.
  unsetenv("VELQUIN_LOCAL_MODE");
}

}  // namespace
