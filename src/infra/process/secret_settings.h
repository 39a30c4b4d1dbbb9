#pragma once
// The server's own secrets among its settings: the environment variables
// that carry its services' credentials, and every variable the configuration
// files take a value from through ${NAME} (a file that moves its MySQL
// password into the environment makes that variable a secret).
//
// No child process inherits them (see child_environment): whatever an agent,
// a tool command, a terminal or a dev server runs could print them to the
// model, the client and the logs. A program that needs one (vercel, ngrok) is
// given it by name, alone, in its own environment.
//
// Nor does the server keep them in its own environment: every child runs as
// the server's user and could read /proc/<server pid>/environ. Once the
// configuration has been read, withhold_secret_settings() moves their values
// into a store of the process's own, and every setting is read through
// env_setting(), which looks there first.
//
// A new setting that holds a credential is added to the list in
// secret_settings.cpp, in the same change that starts reading it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq_infra::process {

// The fixed list of credential settings.
std::span<const std::string_view> secret_settings();

// A fixed credential setting, or a variable a configuration file has named.
bool is_secret_setting(std::string_view name);

// The environment variable `name` as the server was started with it: the
// value withheld for a secret, else the environment's. Null when unset. The
// text lives as long as the variable is not changed (a withheld one never is).
const char* env_setting(const char* name);

// For a ${NAME} reference in a configuration file: what env_setting gives, and
// from now on NAME is a secret. The variables the system and the server's
// libraries read from the environment themselves (HOME, PATH, the locale, the
// proxies, the certificate store) are read but never withheld: without them
// neither the server nor its children would work.
const char* configured_setting(const char* name);

// Start-up, once the configuration files have been read and while nothing
// else reads the environment (unsetenv is not safe beside a concurrent
// getenv): moves the value of every secret setting that is set into the
// store, removes it from the environment, and overwrites it where
// /proc/<pid>/environ shows it, the block the process started with, which
// unsetenv leaves as it was. Returns the names withheld.
std::vector<std::string> withhold_secret_settings();

}  // namespace vq_infra::process
