#pragma once
// Stand-ins for the outside programs of the deployment tools, written by the
// test into a folder put first on PATH: `ngrok` (a node script; "http" serves
// the agent API on 127.0.0.1:4040 until ended) and `vercel` (a shell script
// printing scripted output, token included). Both log their arguments and the
// token they were given in their environment, one line per run.
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vq_test {

inline constexpr const char* kFakeNgrok = R"(#!/usr/bin/env node
const fs = require('fs');
const a = process.argv.slice(2);
fs.appendFileSync(process.env.FAKE_TOOL_LOG,
  'ngrok ' + a.join(' ') + ' | token=' + (process.env.NGROK_AUTHTOKEN || '') + '\n');
if (a[0] === 'version') { console.log('ngrok version 3-fake'); process.exit(0); }
if (a[0] !== 'http') process.exit(2);
const domain = a[1].replace('--domain=', '');
require('http').createServer((q, r) => {
  r.setHeader('content-type', 'application/json');
  r.end(JSON.stringify({tunnels: [{public_url: 'https://' + domain, config: {addr: 'http://localhost:' + a[2]}}]}));
}).listen(4040, '127.0.0.1', () => console.log('fake ngrok serving ' + domain));
)";

inline constexpr const char* kFakeVercel = R"(#!/bin/sh
echo "vercel $* | token=${VERCEL_TOKEN:-}" >> "$FAKE_TOOL_LOG"
case "$1" in
  --version) echo "Vercel CLI 0.0.0-fake"; exit 0 ;;
  --yes)
    echo "Using token $VERCEL_TOKEN"
    echo "Preview: https://my_app-1x.vercel.app"
    echo "Production: https://my-app-prod.vercel.app [2s]"
    echo "Elsewhere: https://my-app.example.com"
    exit "${FAKE_VERCEL_EXIT:-0}" ;;
  project)
    echo "Fetching projects in $VERCEL_TOKEN" >&2
    printf '  %s\n  https://%s.vercel.app  1d\n' "$FAKE_PROJECT" "$FAKE_PROJECT"
    exit 0 ;;
  env) read line; echo "stored [$line] for $3 with $VERCEL_TOKEN"; exit 0 ;;
  sleep) echo $$ > "$FAKE_TOOL_LOG.pid"; sleep 30; exit 0 ;;
  fail) echo "out"; echo "boom with $VERCEL_TOKEN" >&2; exit 1 ;;
  *) echo "ran $* with $VERCEL_TOKEN"; exit 0 ;;
esac
)";

// The fake programs first on PATH, a log of their runs, and npm kept off the
// network.
class FakeTools {
 public:
  FakeTools() {
    write_program("ngrok", kFakeNgrok);
    write_program("vercel", kFakeVercel);
    env_.set("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_TOOL_LOG", log_path().string());
    env_.set("npm_config_audit", "false").set("npm_config_fund", "false").set("npm_config_offline", "true");
    env_.set("npm_config_update_notifier", "false").set("npm_config_loglevel", "silent");
  }

  std::filesystem::path log_path() const { return dir_.path() / "runs.log"; }
  std::string log() const {
    std::ifstream in(log_path());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ScopedEnv& env() { return env_; }

 private:
  void write_program(const std::string& name, const char* text) {
    const auto path = dir_.write("bin/" + name, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  TempDir dir_;
  ScopedEnv env_;
};

// Tests that need the fixed ngrok agent port (4040) or the template port
// (3000) take this machine-wide lock first, so they never run at once, in
// this build or another.
class FixedPortsLock {
 public:
  FixedPortsLock() : fd_(::open("/tmp/vq-test-fixed-ports.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FixedPortsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedPortsLock(const FixedPortsLock&) = delete;
  FixedPortsLock& operator=(const FixedPortsLock&) = delete;

 private:
  int fd_;
};

// A small Node project whose `dev` script is `node server.js` on $PORT; what
// the server does comes from mode.txt: "204" and "404" answer every request
// with that status, "fatal" prints a few lines with "fatal:" and exits 1.
// Each start adds its port as one line to starts.log.
inline std::filesystem::path write_node_project(const TempDir& dir, const std::string& name, const std::string& mode) {
  dir.write(name + "/package.json", R"({"name":"app","version":"1.0.0","private":true,"scripts":{"dev":"node server.js"}})");
  dir.write(name + "/mode.txt", mode);
  dir.write(name + "/server.js", R"(const mode = require('fs').readFileSync('mode.txt', 'utf8').trim();
require('fs').appendFileSync('starts.log', process.env.PORT + '\n');
if (mode === 'fatal') {
  console.log('starting'); console.log('loading config'); console.error('fatal: cannot read config');
  console.log('after 1'); console.log('after 2'); console.log('after 3');
  process.exit(1);
}
require('http').createServer((q, r) => { r.statusCode = Number(mode); r.end(); })
  .listen(Number(process.env.PORT), () => console.log('ready in 1ms'));
)");
  return dir.path() / name;
}

}  // namespace vq_test
