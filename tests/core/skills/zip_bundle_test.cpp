#include "infra/archive/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/skills/global_bundle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vq_infra::archive::extract_zip;
using vq_infra::archive::ZipSource;

struct Entry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link;  // symlink target or hardlink source
  unsigned perm = 0644;
};

// A ZIP archive in memory, written with libarchive.
std::string make_zip(const std::vector<Entry>& entries) {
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
    archive_entry_set_size(entry.get(), e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a.get(), entry.get());
    if (e.type == AE_IFREG) archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  archive_write_close(a.get());
  return out;
}

ZipSource memory(const std::string& bytes) {
  ZipSource s;
  s.bytes = bytes;
  return s;
}

TEST(ZipExtract, WritesFilesAndFoldersUnderTheTarget) {
  vq_test::TempDir dir;
  const std::string zip = make_zip({{"./", "", AE_IFDIR}, {"site/", "", AE_IFDIR}, {"site/index.html", "<html>"},
                                    {"./top.txt", "t"}});
  auto counts = extract_zip(memory(zip), dir.path());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->files, 2u);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "site" / "index.html"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "top.txt"));
}

TEST(ZipExtract, RefusesEntriesThatCouldLeaveTheTarget) {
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
    EXPECT_TRUE(counts.error().starts_with("Unsafe entry in archive: ")) << counts.error();
    EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link"))) << entries.front().name;
  }
  EXPECT_FALSE(fs::exists("/tmp/vq-zip-absolute-evil.txt"));
}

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
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->files, 4u);
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "a" / "SKILL.md")));
  EXPECT_EQ(fs::status(target / "a" / "run.sh").permissions(), fs::perms(0775));
  EXPECT_EQ(fs::status(target / "a" / "private" / "key.txt").permissions(), fs::perms(0600));
  std::ifstream in(target / "big.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
}

TEST(ZipExtract, UnreadableArchiveIsAnError) {
  vq_test::TempDir dir;
  EXPECT_FALSE(extract_zip(memory("not a zip at all"), dir.path()));
}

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

  auto folders_only = vq_core::skills::extract_global_bundle(make_zip({{"c/", "", AE_IFDIR}}), dir.path(), "k", "sandbox");
  ASSERT_TRUE(folders_only);
  EXPECT_TRUE(folders_only->empty());
  EXPECT_FALSE(fs::exists(dir.path() / "c"));

  auto broken = vq_core::skills::extract_global_bundle("<Error/>", dir.path(), "k", "sandbox");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Failed to open global skills zip archive");
}

TEST(GlobalBundle, PlatformAndKeyFollowTheLocalMode) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"TRUE", "skills/_global_Windows_bundle.zip"}, {"True", "skills/_global_Windows_bundle.zip"},
      {"1", "skills/_global_bundle.zip"}, {"yes", "skills/_global_bundle.zip"}, {nullptr, "skills/_global_bundle.zip"}};
  for (const auto& [mode, key] : table) {
    if (mode) setenv("VELQUIN_LOCAL_MODE", mode, 1);
    else unsetenv("VELQUIN_LOCAL_MODE");
    EXPECT_EQ(vq_core::skills::global_bundle_key(vq_core::skills::global_skill_platform()), key) << (mode ? mode : "unset");
  }
  unsetenv("VELQUIN_LOCAL_MODE");
}

}  // namespace
