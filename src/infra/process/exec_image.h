#pragma once
// Everything execve needs for a child, prepared before the child starts:
// after a fork in a threaded server nothing may allocate.
#include "infra/process/child.h"
#include "infra/process/error.h"

#include <expected>
#include <string>
#include <vector>

namespace vq_infra::process {

class ExecImage {
 public:
  // Applies `env` to the server's environment and looks argv[0] up on the
  // resulting PATH.
  static std::expected<ExecImage, ProcessError> prepare(std::vector<std::string> argv, const EnvChanges& env);

  const std::string& program() const { return program_; }
  const std::string& name() const { return args_.front(); }
  char* const* argv() { return pointers(args_, argv_); }
  char* const* envp() { return pointers(env_, envp_); }

 private:
  static char* const* pointers(std::vector<std::string>& strings, std::vector<char*>& out);

  std::string program_;
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace vq_infra::process
