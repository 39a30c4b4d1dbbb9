/*
 * Each test gets its own scratch tree under the system temp folder. The tree is named after the
 * suite, the test and the process id, and holds a workspace folder with a sibling beside it. SetUp
 * and TearDown both unset the local-mode variable, so no test inherits another's setting. The call
 * helper registers one tool in a fresh registry and executor, runs it under id "call-1" and waits
 * for its result.
 */
#pragma once
// A temporary workspace with a sibling folder outside it, and a way to run
// one tool call through the executor the way the planning agent does.
#include "core/tools/executor.h"
#include "support/run_async.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite and test names keep tests in one run apart, and the process id keeps two processes
    // running the same test apart.
    base_ = std::filesystem::temp_directory_path() /
            (std::string("vqtools_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid()));
    // Removes any tree already at this path so each test starts from empty folders.
    std::filesystem::remove_all(base_);
    ws_ = base_ / "ws";
    outside_ = base_ / "other";
    std::filesystem::create_directories(ws_);
    std::filesystem::create_directories(outside_);
    ::unsetenv("VELQUIN_LOCAL_MODE");
  }
  void TearDown() override {
    ::unsetenv("VELQUIN_LOCAL_MODE");
    std::filesystem::remove_all(base_);
  }

  void write(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    // Missing parent folders are created first, so a nested path can be written in one call;
    // binary mode keeps the bytes unchanged.
    std::ofstream(p, std::ios::binary) << content;
  }

 public:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as bytes; the stream is not checked, so a missing file yields an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 protected:

  vq_core::tools::ToolResult call(std::shared_ptr<const vq_core::tools::Tool> tool, vq_core::tools::Json params) {
    vq_core::tools::ToolRegistry reg;
    // The name is read before the pointer is moved into the registry, since tool is empty
    // afterwards.
    const std::string name = tool->name();
    reg.register_tool(std::move(tool));
    vq_core::tools::ToolExecutor ex(reg);
    return vq_test::run_async(ex.execute("call-1", name, std::move(params)));
  }

  std::filesystem::path base_, ws_, outside_;
};
