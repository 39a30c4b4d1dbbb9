#pragma once
// Error paths that root never meets (it reads every file and folder): as
// root, the current test is run again in a child process that has given up
// the capabilities that let root past file permissions, so the path is
// really taken, in CI too.
//
//   TEST_F(Suite, Name) {
//     if (!vq_test::run_without_root_privileges()) return;  // the child ran it
//     ...
//   }
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace vq_test {

// True when the caller should run the test body here: not root, or already
// the child. False in root's process once the child has run the test; its
// outcome is then checked here.
inline bool run_without_root_privileges() {
  constexpr const char* kMarker = "VQ_TEST_WITHOUT_ROOT_PRIVILEGES=1";
  if (::geteuid() != 0) return true;
  if (const char* marker = std::getenv("VQ_TEST_WITHOUT_ROOT_PRIVILEGES"); marker && std::string(marker) == "1") {
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test program to run without privileges";
    return false;
  }
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a child of a threaded process.
  std::vector<std::string> env_text{kMarker};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string filter_arg = filter;
  char* argv[] = {exe, filter_arg.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Drop the permission-bypassing capabilities from the bounding set, so
    // the program started next runs as root that is bound by file modes; if
    // that is not allowed, become the nobody user instead.
    const bool dropped = ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
                         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
    if (!dropped && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(97);
    ::execve(exe, argv, envp.data());
    ::_exit(98);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run without root's privileges failed (" << filter << "), status " << status;
  return false;
}

}  // namespace vq_test
