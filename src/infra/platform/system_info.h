#pragma once
// Facts about the machine the server runs on, for prompts that describe the
// user's environment.
#include <optional>
#include <string>
#include <string_view>

namespace vq_infra::platform {

struct OsInfo {
  std::string name;     // "Linux"
  std::string version;  // "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"
};

// The running system from uname and /etc/os-release ("Linux" when neither
// can be read). `os_release` names another file (tests).
OsInfo running_os(const std::string& os_release = "/etc/os-release");

// The operating system's current time-zone name in IANA form: TZ, then
// /etc/timezone, then the target of the /etc/localtime link; "UTC" when none
// gives a name. The paths can be redirected (tests).
std::string current_time_zone(std::optional<std::string_view> tz_env, const std::string& timezone_file = "/etc/timezone",
                              const std::string& localtime_link = "/etc/localtime");
std::string current_time_zone();

}  // namespace vq_infra::platform
