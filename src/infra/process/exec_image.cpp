/*
 * Builds what execve needs for a child before it is forked: the resolved program path, the
 * argument strings and the child's environment. argv() and envp() then lay out null-terminated
 * pointer arrays into those stored strings.
 */
#include "infra/process/exec_image.h"

#include "infra/process/which.h"

#include <fmt/format.h>

namespace vq_infra::process {

std::expected<ExecImage, ProcessError> ExecImage::prepare(std::vector<std::string> argv, const EnvChanges& env) {
  if (argv.empty()) return std::unexpected(ProcessError{ProcessError::Kind::SpawnFailed, "empty argv"});
  ExecImage image;
  image.env_ = child_environment(env);
  // The child's PATH decides, as it would in a shell started with that environment.
  std::string_view path_value = "/usr/local/bin:/usr/bin:/bin";
  // The last PATH= entry wins. Without one, the fixed default list above is searched.
  for (const auto& entry : image.env_)
    if (entry.starts_with("PATH=")) path_value = std::string_view(entry).substr(5);
  auto program = which(argv[0], path_value);
  if (!program)
    return std::unexpected(ProcessError{ProcessError::Kind::NotFound, fmt::format("program not found: {}", argv[0])});
  image.program_ = program->string();
  image.args_ = std::move(argv);
  return image;
}

char* const* ExecImage::pointers(std::vector<std::string>& strings, std::vector<char*>& out) {
  out.clear();
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out.data();
}

}  // namespace vq_infra::process
