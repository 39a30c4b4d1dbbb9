/*
 * Covers single-name checks on project folder names, and background deletion by
 * ProjectDeletionManager, including its status records, its cap on records and its UTC timestamps.
 * It checks the fraction digits rfc3339 writes and the exact reasons validate_deploy_config gives.
 * It also runs copy_or_move on plain trees to check skipped names, file counts and sizes,
 * permission bits and links that are left behind. Deletion runs in the background, so those tests
 * poll status through wait_until.
 */
#include "server/services/projects/deletion_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "server/services/projects/cross_project.h"
#include "server/services/projects/project_folder.h"
#include "server/services/projects/template_stream.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace svc = vq_server::services::projects;

// Polls every 5 ms for up to 20 s, then asserts once more so a timeout fails with the predicate
// false. ASSERT_TRUE in this helper returns only from the helper, not from the calling test.
template <class F>
void wait_until(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(done());
}

// Only one path component is taken. Empty, ".", "..", either slash, an absolute path and an
// embedded NUL are all refused, while "p1..x" passes because dots matter only as a whole name.
TEST(ProjectFolder, TakesOnlyOnePlainName) {
  vq_test::TempDir dir;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs", "../x"})
    EXPECT_FALSE(svc::project_folder(dir.path(), bad)) << bad;
  // The explicit length 3 keeps the NUL inside the view.
  EXPECT_FALSE(svc::project_folder(dir.path(), std::string_view("a\0b", 3)));
  auto ok = svc::project_folder(dir.path(), "p1..x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir.path() / "p1..x");
}

TEST(DeletionManager, RemovesFoldersWithoutFollowingLinksAndReportsStatus) {
  vq_test::TempDir dir;
  dir.write("outside/keep.txt", "k");
  dir.write("p/a/b.txt", "b");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "p" / "link");
  svc::ProjectDeletionManager manager(2);
  // The test allows a returned size of 0 or 1.
  auto [size, record] = manager.queue_deletion("p", dir.path() / "p");
  EXPECT_LE(size, 1u);
  wait_until([&] { return manager.status("p")->at("status") == "completed"; });
  // The folder, including its link, is gone, but the link's target survives, so deletion removed
  // the link rather than following it.
  EXPECT_FALSE(fs::exists(dir.path() / "p"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));
  auto status = *manager.status("p");
  EXPECT_TRUE(status.contains("duration_seconds"));
  EXPECT_FALSE(status.contains("error"));
  EXPECT_TRUE(status["queued_at"].get<std::string>().ends_with("+00:00"));

  // A folder already gone ends "completed" too.
  manager.queue_deletion("gone", dir.path() / "gone");
  wait_until([&] { return manager.status("gone")->at("status") == "completed"; });
}

// Queues 1001 jobs, p0 to p1000. Only 1000 records are kept, so the oldest, p0, is dropped, and
// total_tasks reports 1000. The serialised stats must begin with "running", then "worker_count".
TEST(DeletionManager, KeepsTheNewestThousandRecords) {
  vq_test::TempDir dir;
  svc::ProjectDeletionManager manager(2);
  for (int i = 0; i <= 1000; ++i) manager.queue_deletion("p" + std::to_string(i), dir.path() / "none");
  EXPECT_FALSE(manager.status("p0"));
  EXPECT_TRUE(manager.status("p1000"));
  EXPECT_EQ(manager.stats()["total_tasks"], 1000);
  EXPECT_EQ(vq_infra::json::to_string(manager.stats()).substr(0, 30), R"({"running":true,"worker_count")");
}

TEST(DeletionManager, TimesAreWrittenWithTheFewestFractionDigits) {
  using namespace std::chrono;
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20 UTC. A whole second gets no
  // fraction, 120 ms gets three digits (".120"), and 1 µs needs six (".000001").
  const svc::SystemTime whole{seconds(1700000000)};
  EXPECT_EQ(svc::rfc3339(whole), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(svc::rfc3339(whole + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(svc::rfc3339(whole + microseconds(1)), "2023-11-14T22:13:20.000001+00:00");
}

TEST(DeployConfig, ValidationReasons) {
  using vq_infra::json::Json;
  // Each row pairs a config with its exact reason. A null start_command gets past the
  // start_command check, so presence of the key is what counts there. Json("[1]") and Json("not
  // json") are JSON strings, and their text is parsed.
  const std::vector<std::pair<Json, std::string>> table = {
      {Json::parse(R"({"deploy_type":"docker"})"), "Invalid deploy_type: docker. Must be 'service' or 'static'"},
      {Json::parse(R"({"deploy_type":"service"})"), "service_config is required for service deployment"},
      {Json::parse(R"({"deploy_type":"service","service_config":null})"), "service_config must be an object"},
      {Json::parse(R"({"deploy_type":"service","service_config":{}})"), "service_config.start_command is required"},
      {Json::parse(R"({"deploy_type":"service","service_config":{"start_command":null}})"), "service_config.port_injection is required"},
      {Json::parse(R"({"deploy_type":"static","static_config":[]})"), "static_config must be an object"},
      {Json::parse(R"({"deploy_type":"static","static_config":{}})"), "static_config.output_dir is required"},
      {Json("[1]"), "Invalid deploy_config JSON: expected an object"},
  };
  for (const auto& [config, reason] : table) {
    auto valid = svc::validate_deploy_config(config);
    ASSERT_FALSE(valid) << config.dump();
    EXPECT_EQ(valid.error(), reason);
  }
  EXPECT_TRUE(svc::validate_deploy_config(Json("not json")).error().starts_with("Invalid deploy_config JSON: "));
  // Although the input text lists static_config first, the accepted result's first key is
  // deploy_type.
  auto text = svc::validate_deploy_config(Json(R"({"static_config":{"output_dir":"d"},"deploy_type":"static"})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->begin().key(), "deploy_type");
}

// The source's own path includes "build", which does not stop the copy. node_modules and dist
// below the source are skipped, lib is copied without dist, and the file count is 1.
TEST(CrossProject, SkipNamesApplyOnlyBelowTheSource) {
  vq_test::TempDir dir;
  dir.write("build/src/a.txt", "a");
  dir.write("build/src/node_modules/x.js", "x");
  dir.write("build/src/lib/dist/y.js", "y");
  svc::CrossProjectOrder order{dir.path(), (dir.path() / "build" / "src").string(), (dir.path() / "copy").string(),
                               false, false, "u"};
  auto done = svc::copy_or_move(order);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["files_count"], 1);
  EXPECT_TRUE(fs::exists(dir.path() / "copy" / "a.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "copy" / "lib"));
  EXPECT_FALSE(fs::exists(dir.path() / "copy" / "lib" / "dist"));
  EXPECT_FALSE(fs::exists(dir.path() / "copy" / "node_modules"));
}

TEST(CrossProject, CopiesContentAndPermissionBitsButNoLinks) {
  vq_test::TempDir dir;
  const std::string big(300'000, 'b');  // more than one buffer of a copy
  dir.write("src/run.sh", "#!/bin/sh\n");
  dir.write("src/deep/er/big.bin", big);
  dir.write("src/private.txt", "p");
  dir.write("outside/secret.txt", "s");
  fs::permissions(dir.path() / "src" / "run.sh", fs::perms(0775));
  fs::permissions(dir.path() / "src" / "private.txt", fs::perms(0600));
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "src" / "folder-link");
  fs::create_symlink(dir.path() / "outside" / "secret.txt", dir.path() / "src" / "file-link");
  svc::CrossProjectOrder order{dir.path(), (dir.path() / "src").string(), (dir.path() / "copy").string(), false,
                               false, "u"};
  auto done = svc::copy_or_move(order);
  ASSERT_TRUE(done) << done.error().message;
  // Links are not counted. The total is 300000 + 10 ("#!/bin/sh\n") + 1 ("p") = 300011 bytes.
  EXPECT_EQ((*done)["files_count"], 3);
  EXPECT_EQ((*done)["total_size"], big.size() + 10 + 1);
  const fs::path copy = dir.path() / "copy";
  // The 0775 and 0600 mode bits carry over to the copies.
  EXPECT_EQ(fs::status(copy / "run.sh").permissions(), fs::perms(0775));
  EXPECT_EQ(fs::status(copy / "private.txt").permissions(), fs::perms(0600));
  std::ifstream in(copy / "deep" / "er" / "big.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
  // symlink_status would catch a copied link itself, so neither link nor its target was brought
  // across.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "folder-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "file-link")));
}

}  // namespace
