// Project services meet links that a repository, a template or another
// request planted: every write stays in the projects base, and a file
// outside is never changed.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "server/services/projects/cross_project.h"
#include "server/services/projects/project_folder.h"
#include "server/services/projects/setup.h"
#include "server/services/projects/templates.h"
#include "support/fifo.h"
#include "support/https_file_server.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace svc = vq_server::services::projects;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// file fails the comparisons instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a zip in memory with libarchive, passing &out as client data so the write callback
// appends each chunk to it. Each entry is a regular 0644 file whose size is set before its data is
// written.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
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
  for (const auto& [name, data] : files) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), data.data(), data.size());
  }
  // Closing writes the zip's trailing central directory into out; the string must not be read
  // before this.
  archive_write_close(a.get());
  return out;
}

// A projects base with two projects and a file outside it.
class Planted : public ::testing::Test {
 protected:
  // The layout is dir/outside/keep.txt outside the base, then base/p1/note.txt and
  // base/p2/dst/other.txt. keep_ is the file that every planted link points at.
  void SetUp() override {
    keep_ = dir_.write("outside/keep.txt", "outside");
    base_ = dir_.path() / "base";
    dir_.write("base/p1/note.txt", "note");
    dir_.write("base/p2/dst/other.txt", "other");
  }
  // Runs after every test: if keep.txt no longer reads "outside", something wrote through a
  // planted link.
  void TearDown() override { EXPECT_EQ(slurp(keep_), "outside"); }

  vq_test::TempDir dir_;
  // base_ is the projects base handed to every service call.
  fs::path base_, keep_;
};

TEST_F(Planted, CopyAndMoveActOnLinksThemselvesAndRefuseRelativeTargets) {
  // Plants three links: one in p2/dst under the same name as p1's note, one to keep in p1, and a
  // link in p1 to the whole p2 project.
  fs::create_symlink(keep_, base_ / "p2" / "dst" / "note.txt");
  fs::create_symlink(keep_, base_ / "p1" / "file-link");
  fs::create_directory_symlink(base_ / "p2", base_ / "p1" / "project-link");
  struct Case {
    const char* source;
    const char* target;  // relative texts are sent as they are
    bool move;
    unsigned status;
    const char* text;
  };
  const std::vector<Case> cases = {
      // An overwrite into a folder whose same-named child is a link replaces the link.
      {"p1/note.txt", "p2/dst", false, 200, nullptr},
      // A move renames the link, not the file or project it leads to.
      {"p1/file-link", "p2/moved-link", true, 200, nullptr},
      {"p1/project-link", "p1/renamed-link", true, 200, nullptr},
      // A relative target names no folder inside a project.
      {"p1/note.txt", "bare.txt", false, 404, "Target parent directory not found: \"\""},
      {"p1/note.txt", "p2/bare.txt", true, 404, "Target parent directory not found: \"p2\""},
  };
  for (const auto& c : cases) {
    // Successful cases are sent as absolute paths under the base. Failing ones keep their relative
    // text, so the parent named in the message is "" for "bare.txt" and "p2" for "p2/bare.txt".
    const std::string target = fs::path(c.target).is_relative() && c.status == 200 ? (base_ / c.target).string() : c.target;
    svc::CrossProjectOrder order{base_, (base_ / c.source).string(), target, true, c.move, "u"};
    auto done = svc::copy_or_move(order);
    if (c.status == 200) {
      ASSERT_TRUE(done) << c.source << " -> " << c.target << ": " << done.error().message;
    } else {
      ASSERT_FALSE(done) << c.target;
      EXPECT_EQ(done.error().status, c.status);
      EXPECT_EQ(done.error().message, c.text);
    }
  }
  // The copy replaced the link at p2/dst/note.txt with a regular file holding "note", leaving keep
  // untouched. The moved links are still links.
  EXPECT_FALSE(fs::is_symlink(base_ / "p2" / "dst" / "note.txt"));
  EXPECT_EQ(slurp(base_ / "p2" / "dst" / "note.txt"), "note");
  EXPECT_TRUE(fs::is_symlink(base_ / "p2" / "moved-link"));
  EXPECT_TRUE(fs::is_symlink(base_ / "p1" / "renamed-link"));
  EXPECT_EQ(slurp(base_ / "p2" / "dst" / "other.txt"), "other");
  // The refused relative targets created nothing, and the failed move left its source in place.
  EXPECT_FALSE(fs::exists(base_ / "bare.txt"));
  EXPECT_FALSE(fs::exists(base_ / "p2" / "bare.txt"));
  EXPECT_TRUE(fs::exists(base_ / "p1" / "note.txt"));
}

// What a copy meets in a project besides files and folders: a FIFO (any
// agent command can make one) is refused at once, alone or inside a folder,
// and a long legal name is copied like any other.
TEST_F(Planted, CopiesRefuseFifosPromptlyAndTakeLongNames) {
  // Sets up a FIFO at p1/pipe, and a tree holding a link to a second FIFO, a FIFO of its own and
  // one ordinary file. It also creates a file with a 220-character name, which is still a legal
  // length.
  const fs::path fifo = base_ / "p1" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((base_ / "p1" / "tree-pipe").c_str(), 0600), 0);
  fs::create_directories(base_ / "p1" / "tree");
  fs::create_symlink("../tree-pipe", base_ / "p1" / "tree" / "pipe-link");
  ASSERT_EQ(::mkfifo((base_ / "p1" / "tree" / "own-pipe").c_str(), 0600), 0);
  dir_.write("base/p1/tree/kept.txt", "kept");
  const std::string long_name(220, 'L');
  dir_.write("base/p1/" + long_name, "long");
  struct Case {
    std::string source, target;
    unsigned status;  // 200 for success
    std::string text;
  };
  // Copying the FIFO itself is refused with status 400 and its absolute path. The tree copy still
  // succeeds, and the last case copies the long name into the existing folder p2/dst.
  const std::vector<Case> cases = {
      {"p1/pipe", "p2/pipe-copy", 400,
       "Source is neither a regular file nor a directory: \"" + (base_ / "p1/pipe").string() + "\""},
      {"p1/tree", "p2/tree", 200, ""},
      {"p1/" + long_name, "p2/" + long_name, 200, ""},
      {"p1/" + long_name, "p2/dst", 200, ""},
  };
  for (const auto& c : cases) {
    svc::CrossProjectOrder order{base_, (base_ / c.source).string(), (base_ / c.target).string(), true, false, "u"};
    // Declared outside the lambda so the lambda can assign it by reference. A default
    // std::expected holds a value until it is assigned.
    std::expected<vq_infra::json::Json, svc::CrossProjectFailure> done;
    // Each copy must return promptly per returns_promptly, which is also given the FIFO path; a
    // copy that waited on a FIFO would fail here instead of hanging the test.
    ASSERT_TRUE(vq_test::returns_promptly(fifo, [&] { done = svc::copy_or_move(order); })) << c.source;
    if (c.status == 200) {
      EXPECT_TRUE(done) << c.source << ": " << done.error().message;
    } else {
      ASSERT_FALSE(done) << c.source;
      EXPECT_EQ(done.error().status, c.status);
      EXPECT_EQ(done.error().message, c.text);
    }
  }
  EXPECT_FALSE(fs::exists(base_ / "p2" / "pipe-copy"));
  EXPECT_EQ(slurp(base_ / "p2" / "tree" / "kept.txt"), "kept");
  // The tree's ordinary file came across, but its own FIFO did not; symlink_status is used so that
  // a link or FIFO left at that name would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "p2" / "tree" / "own-pipe")));
  EXPECT_EQ(slurp(base_ / "p2" / long_name), "long");
  EXPECT_EQ(slurp(base_ / "p2" / "dst" / long_name), "long");
  // A move renames the FIFO itself, opening nothing.
  svc::CrossProjectOrder move{base_, fifo.string(), (base_ / "p2" / "moved-pipe").string(), true, true, "u"};
  ASSERT_TRUE(svc::copy_or_move(move));
  EXPECT_TRUE(fs::is_fifo(base_ / "p2" / "moved-pipe"));
}

TEST_F(Planted, MetadataIsNeverWrittenThroughALink) {
  // Where a cloned repository can plant the link: the file, or its folder.
  fs::create_directories(base_ / "p1" / ".velquin");
  // p1 gets a real .velquin folder whose metadata.json is a link to keep. p2's whole .velquin is a
  // link to the outside folder.
  fs::create_symlink(keep_, base_ / "p1" / ".velquin" / "metadata.json");
  fs::create_directory_symlink(keep_.parent_path(), base_ / "p2" / ".velquin");
  for (const char* id : {"p1", "p2"}) {
    auto written = vq_test::run_async(svc::write_project_metadata(base_ / id, id, std::string("u")));
    EXPECT_FALSE(written) << id;
  }
  // Nothing may land in the outside folder through p2's folder link; keep's content is checked by
  // TearDown.
  EXPECT_FALSE(fs::exists(keep_.parent_path() / "metadata.json"));
  fs::create_directories(base_ / "p3");
  // A fresh project with no user gets user_id "", two-space indentation, and user_id before
  // project_id.
  ASSERT_TRUE(vq_test::run_async(svc::write_project_metadata(base_ / "p3", "p3", std::nullopt)));
  EXPECT_EQ(slurp(base_ / "p3" / ".velquin" / "metadata.json"), "{\n  \"user_id\": \"\",\n  \"project_id\": \"p3\"\n}");
}

TEST_F(Planted, AProjectFolderThatIsALinkIsRefused) {
  fs::create_directory_symlink(keep_.parent_path(), base_ / "linked");
  // A path that is itself a link fails with too_many_symbolic_link_levels. The created flag
  // reports false for the existing p1 and true for fresh; both calls return an empty error.
  EXPECT_EQ(svc::make_project_folder(base_ / "linked"), std::errc::too_many_symbolic_link_levels);
  bool created = true;
  EXPECT_FALSE(svc::make_project_folder(base_ / "p1", &created));
  EXPECT_FALSE(created);
  EXPECT_FALSE(svc::make_project_folder(base_ / "fresh", &created));
  EXPECT_TRUE(created);
  EXPECT_FALSE(svc::open_project_folder(base_ / "linked"));
}

TEST_F(Planted, TemplatesReplaceLinksInTheProjectAndDownloadIntoANewFile) {
  const std::string zip = zip_of({{"note.txt", "template"}, {"site/index.html", "<html>"}});
  const std::string big(50000, 'z');
  // The big file is 50000 bytes, above the 40000-byte limit set below. SSL_CERT_FILE points at the
  // test server's CA so the HTTPS download is accepted.
  vq_test::HttpsFileServer server({{"/t.zip", {200, zip, ""}}, {"/big.zip", {200, big, ""}}});
  vq_test::ScopedEnv env;
  env.set("SSL_CERT_FILE", server.ca_file()).set("ARCHIVE_MAX_DOWNLOAD_BYTES", "40000");
  const fs::path project = base_ / "p1";
  // note.txt becomes a link to keep and site becomes a link to the outside folder, so the
  // extraction meets a link at a file name and at a folder name.
  fs::remove(project / "note.txt");
  fs::create_symlink(keep_, project / "note.txt");
  fs::create_directory_symlink(keep_.parent_path(), project / "site");
  // A link at the archive's own name.
  const fs::path archive = project / "temp_template_p1.zip";
  fs::create_symlink(keep_, archive);

  auto got = vq_test::run_async(svc::download_template(server.base_url() + "/t.zip", archive));
  ASSERT_TRUE(got) << got.error().long_form();
  // The download left a regular file where the link was, so keep was not written through it.
  EXPECT_FALSE(fs::is_symlink(archive));
  auto done = vq_test::run_async(svc::extract_template(archive, project));
  ASSERT_TRUE(done) << done.error().long_form();
  EXPECT_EQ(slurp(project / "note.txt"), "template");
  EXPECT_FALSE(fs::is_symlink(project / "site"));
  EXPECT_EQ(slurp(project / "site" / "index.html"), "<html>");
  // index.html landed in a real project/site folder, not in the outside folder. The archive is
  // gone once extraction is done.
  EXPECT_FALSE(fs::exists(keep_.parent_path() / "index.html"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));

  // A download past its bound is refused and leaves nothing behind.
  fs::create_symlink(keep_, archive);
  auto refused = vq_test::run_async(svc::download_template(server.base_url() + "/big.zip", archive));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Template download exceeds the limit of 40000 bytes");
  // The refused download leaves neither the link nor a partial file at the archive's name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
}

}  // namespace
