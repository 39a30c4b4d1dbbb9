/*
 * Tests the /folder-download endpoint, which packs a project folder into a ZIP archive. Each fetch
 * saves the answer to out.zip so the system's unzip can test and extract it, while
 * central_directory reads the archive's central-directory records directly to check names, Unix
 * modes, compression method, the UTF-8 name flag and DOS timestamps. The fixture builds a project
 * with excluded folders, hidden files, an empty folder and two links: one to a file outside the
 * project and one to a file inside it. The tests cover what gets packed, how the download is
 * named, the refusals and that no temporary archive stays behind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>

#include "server/files/files_fixture.h"
#include "server/services/files/compression.h"
#include "support/scoped_env.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;

// One central-directory record of a ZIP archive.
struct CentralEntry {
  // Fields are copied raw from the record; folder names end in '/'.
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t external = 0;
};

// Reads a little-endian unsigned value of `bytes` bytes at `at`, starting from the highest byte;
// for example, the bytes 0x14 0x03 give 0x0314.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::vector<CentralEntry> central_directory(const std::string& zip) {
  std::vector<CentralEntry> out;
  // Finds each central-directory signature and reads the ZIP fields at their fixed offsets from
  // it: version made by at 4, flags at 8, method at 10, time at 12, date at 14, name length at 28,
  // external attributes at 38, and the name from 46.
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    CentralEntry e;
    e.made_by = static_cast<std::uint16_t>(le(zip, at + 4, 2));
    e.flags = static_cast<std::uint16_t>(le(zip, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
    e.dos_time = static_cast<std::uint16_t>(le(zip, at + 12, 2));
    e.dos_date = static_cast<std::uint16_t>(le(zip, at + 14, 2));
    e.external = le(zip, at + 38, 4);
    e.name = zip.substr(at + 46, le(zip, at + 28, 2));
    out.push_back(e);
  }
  return out;
}

// Runs a shell command, returns its standard output and expects exit status 0.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

class FolderDownload : public vq_test::FilesFixture {
 protected:
  FolderDownload() {
    write("src/components/ui/Button.tsx", "export const Button = 1;\n");
    write("src/components/ui/été.ts", "x");
    write("src/components/build.gradle", "gradle");
    write("src/components/node_modules/pkg/index.js", "skip");
    write("src/components/my_dist/kept.txt", "kept");
    write("src/components/.DS_Store", "skip");
    write("web/dist/app.js", "skip");
    write("README.md", std::string(200'000, 'r'));
    write(".git/HEAD", "skip");
    fs::create_directories(project() / "src/components/empty");
    // secret.txt lands beside the project folder, leak.txt links out to it, and alias.tsx is a
    // relative link to a file inside the project.
    write("../secret.txt", "outside");
    fs::create_symlink(base() / "secret.txt", project() / "src/components/leak.txt");
    fs::create_symlink("ui/Button.tsx", project() / "src/components/alias.tsx");
  }

  // The archive from the endpoint, kept on disk for unzip and zipinfo.
  std::string fetch(const std::string& query, vq_test::FileAnswer* answer_out = nullptr) {
    auto answer = call("GET", "/projects/p1/folder-download?" + query);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    std::ofstream(zip_path, std::ios::binary) << answer.body;
    if (answer_out) *answer_out = answer;
    return answer.body;
  }
  fs::path zip_path = base() / "out.zip";
};

TEST_F(FolderDownload, PacksTheFolderWithNamesFromTheProjectAndSkipsWhatItMust) {
  vq_test::FileAnswer answer;
  const std::string zip = fetch("folder_path=src/components", &answer);
  const auto& f = answer.headers;
  ASSERT_GE(f.size(), 4u);
  EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"content-type", "application/zip"}));
  EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"content-length", std::to_string(zip.size())}));
  EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"content-disposition", "attachment; filename=\"components.zip\""}));
  EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"cache-control", "no-cache"}));

  run("unzip -tq '" + zip_path.string() + "'");
  std::map<std::string, CentralEntry> entries;
  for (const auto& e : central_directory(zip)) entries[e.name] = e;
  std::vector<std::string> names;
  for (const auto& [name, e] : entries) names.push_back(name);
  // The names come sorted through the map. node_modules, .DS_Store and leak.txt are missing while
  // my_dist stays, so exclusion matches whole folder names. alias.tsx is packed as a regular file
  // with Button.tsx's bytes, the empty folder keeps its own entry, and names start from the
  // project root rather than the packed folder.
  EXPECT_EQ(names, (std::vector<std::string>{"src/components/alias.tsx", "src/components/build.gradle",
                                             "src/components/empty/", "src/components/my_dist/",
                                             "src/components/my_dist/kept.txt", "src/components/ui/",
                                             "src/components/ui/Button.tsx", "src/components/ui/été.ts"}));
  const auto& first = entries.begin()->second;
  for (const auto& [name, e] : entries) {
    const bool dir = name.ends_with('/');
    // The high 16 bits of the external attributes hold the Unix mode: 040755 for every folder and
    // 0100755 for every file.
    EXPECT_EQ(e.made_by >> 8, 3) << name;  // Unix
    EXPECT_EQ(e.external >> 16, dir ? 040755u : 0100755u) << name;
    // Folders are stored (method 0) and files deflated (method 8).
    EXPECT_EQ(e.method, dir ? 0 : 8) << name;
    // General-purpose flag bit 11 marks a UTF-8 name and is expected only on the é entry.
    EXPECT_EQ((e.flags >> 11) & 1, name.find("été") != std::string::npos ? 1 : 0) << name;
    // Every entry carries the first entry's DOS time and date.
    EXPECT_EQ(e.dos_time, first.dos_time) << name;
    EXPECT_EQ(e.dos_date, first.dos_date) << name;
  }
  EXPECT_EQ(run("unzip -p '" + zip_path.string() + "' src/components/ui/Button.tsx"), "export const Button = 1;\n");
  EXPECT_EQ(run("unzip -p '" + zip_path.string() + "' src/components/alias.tsx"), "export const Button = 1;\n");
}

TEST_F(FolderDownload, EntryTimesAreUtcWhateverTheLocalZone) {
  vq_test::ScopedEnv env;
  env.set("TZ", "JST-9");  // nine hours east of UTC, no summer time
  ::tzset();
  // The time is taken before the request; 10 seconds of slack covers the request and the 2-second
  // resolution of DOS time.
  const std::time_t before = std::time(nullptr);
  const std::string zip = fetch("folder_path=src/components/ui");
  env.unset("TZ");
  ::tzset();
  const auto entries = central_directory(zip);
  ASSERT_FALSE(entries.empty());
  std::tm utc{};
  gmtime_r(&before, &utc);
  const auto& e = entries.front();
  std::tm dos{};
  // DOS dates count years from 1980 and months from 1, where tm counts from 1900 and from 0;
  // seconds are stored halved.
  dos.tm_year = (e.dos_date >> 9) + 80;
  dos.tm_mon = ((e.dos_date >> 5) & 0x0F) - 1;
  dos.tm_mday = e.dos_date & 0x1F;
  dos.tm_hour = e.dos_time >> 11;
  dos.tm_min = (e.dos_time >> 5) & 0x3F;
  dos.tm_sec = (e.dos_time & 0x1F) * 2;
  // timegm reads the fields as UTC, so a stamp written in the JST local time would be nine hours
  // off.
  const std::time_t stamped = ::timegm(&dos);
  EXPECT_LE(std::abs(stamped - before), 10) << "DOS fields read " << std::asctime(&dos) << " UTC now "
                                            << std::asctime(&utc);
}

TEST_F(FolderDownload, WholeProjectNamesAndFilenameRules) {
  vq_test::FileAnswer answer;
  const std::string zip = fetch("folder_path=&format=tar", &answer);
  // format=tar is not refused; the answer is still a ZIP named after the project folder.
  EXPECT_EQ(answer.header("content-disposition"), "attachment; filename=\"proj.zip\"");
  std::vector<std::string> names;
  for (const auto& e : central_directory(zip)) names.push_back(e.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "README.md"), names.end());
  // Excluded folders are left out of the whole-project archive too, and the 200,000-byte README.md
  // extracts whole.
  EXPECT_EQ(std::find(names.begin(), names.end(), ".git/"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "web/dist/"), names.end());
  EXPECT_EQ(run("unzip -p '" + zip_path.string() + "' README.md").size(), 200'000u);

  fetch("folder_path=src&filename=report.zip", &answer);
  // A given filename always gets .zip appended, even when it already ends in .zip, and spaces at
  // its edges are kept.
  EXPECT_EQ(answer.header("content-disposition"), "attachment; filename=\"report.zip.zip\"");
  fetch("folder_path=src&filename=%20spaced%20", &answer);
  EXPECT_EQ(answer.header("content-disposition"), "attachment; filename=\" spaced .zip\"");
  // A 200-character name is accepted.
  fetch("folder_path=src&filename=" + std::string(200, 'e'), &answer);

  // A folder whose content is all excluded gives an archive with no entries; the command accepts
  // unzip's exit status 1 as well as 0.
  EXPECT_TRUE(central_directory(fetch("folder_path=web/dist")).empty());
  run("unzip -tq '" + zip_path.string() + "' || test $? -eq 1");
}

// A server stopped right after answering (a test run, a restart) must not
// leave archives behind in the temporary folder.
TEST_F(FolderDownload, LeavesNoArchiveInTheTemporaryFolder) {
  // TMPDIR points at a fresh folder, so any temporary archive the request writes would show up
  // there.
  const fs::path tmp = base() / "tmp";
  fs::create_directories(tmp);
  vq_test::ScopedEnv env;
  env.set("TMPDIR", tmp.string());
  fetch("folder_path=src");
  run("unzip -tq '" + zip_path.string() + "'");
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(FolderDownload, Refusals) {
  std::string long_name;
  // 201 copies of é, one character over the 200 limit.
  for (int i = 0; i < 201; ++i) long_name += "%C3%A9";
  // Filenames containing '/', '\' or '..' are refused, and a name made only of whitespace, the
  // no-break and ideographic spaces included, counts as empty.
  const struct {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"", 400, "Failed to deserialize query string: missing field `folder_path`"},
      {"folder_path=../", 400, "Path validation failed: Path traversal detected: '" + (project() / "../").string() +
                                   "' is outside project directory"},
      {"folder_path=missing", 404, "Folder not found"},
      {"folder_path=README.md", 400, "Path is not a directory"},
      {"folder_path=src&filename=a/b", 400, "Invalid filename: contains forbidden character '/'"},
      {"folder_path=src&filename=a%5Cb", 400, "Invalid filename: contains forbidden character '\\'"},
      {"folder_path=src&filename=a..b", 400, "Invalid filename: contains '..'"},
      {"folder_path=src&filename=%20%20", 400, "Filename cannot be empty"},
      {"folder_path=src&filename=%E3%80%80%C2%A0", 400, "Filename cannot be empty"},  // U+3000, U+00A0
      {"folder_path=src&filename=" + long_name, 400, "Filename too long (max 200 characters)"},
  };
  for (const auto& c : cases) {
    auto answer = call("GET", "/projects/p1/folder-download?" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
}

TEST_F(FolderDownload, AnUnreadableFileFailsTheWholeArchive) {
  if (!vq_test::run_without_root_privileges()) return;  // root reads everything: a child without that power runs it
  // With no rights on README.md its open fails, and the test expects the whole request to fail
  // with 500 rather than an archive without that file.
  fs::permissions(project() / "README.md", fs::perms::none);
  auto answer = call("GET", "/projects/p1/folder-download?folder_path=");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_TRUE(answer.body.starts_with("Failed to create ZIP: Failed to open file: ")) << answer.body;
}

}  // namespace
