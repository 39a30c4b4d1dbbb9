#pragma once
// The server's own secrets among its settings: the environment variables
// that carry its services' credentials. No child process inherits them (see
// child_environment): whatever an agent, a tool command, a terminal or a dev
// server runs could print them to the model, the client and the logs. A
// program that needs one (vercel, ngrok) is given it by name, alone, in its
// own environment.
//
// A new setting that holds a credential is added here, in the same change
// that starts reading it.
#include <span>
#include <string_view>

namespace vq_infra::process {

std::span<const std::string_view> secret_settings();

bool is_secret_setting(std::string_view name);

}  // namespace vq_infra::process
