/*
 * Checks origin_allowed and host_allowed against two policies: a default BrowserPolicy and one
 * with listed origins or hosts. Each case table row gives the expected answer under both policies.
 * Look-alike names are among the cases, such as loopback text used as a prefix, a userinfo part
 * before "@", or a hex-encoded address, and all of them must fail either way. The any_origin and
 * any_host switches are checked to admit a name nothing else would.
 */
#include "server/middleware/browser_guard.h"

#include <gtest/gtest.h>

using vq_server::middleware::BrowserPolicy;
using vq_server::middleware::host_allowed;
using vq_server::middleware::origin_allowed;

TEST(BrowserGuard, OriginsFromThisMachineOrTheListPass) {
  BrowserPolicy listed;
  listed.origins = {"https://app.example.com", "http://tools.example:8080"};
  struct Case {
    const char* origin;
    bool by_default;
    bool when_listed;
  };
  const Case cases[] = {
      {"http://localhost", true, true},
      {"http://localhost:3000", true, true},
      {"https://127.0.0.1:8443/", true, true},
      {"http://[::1]:5173", true, true},
      {"HTTPS://LocalHost", true, true},
      {"https://app.example.com", false, true},
      {"https://app.example.com/", false, true},
      {"https://APP.example.com", false, true},
      {"http://app.example.com", false, false},
      {"http://tools.example:8081", false, false},
      {"http://localhost.evil.example", false, false},
      {"http://127.0.0.1.evil.example", false, false},
      {"https://localhost@evil.example", false, false},
      {"http://localhost:80x", false, false},
      {"ws://localhost", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The loop shares its assertions, so the trace names which origin failed.
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(origin_allowed(BrowserPolicy{}, c.origin), c.by_default);
    EXPECT_EQ(origin_allowed(listed, c.origin), c.when_listed);
  }
  BrowserPolicy any;
  any.any_origin = true;
  EXPECT_TRUE(origin_allowed(any, "http://evil.example"));
}

TEST(BrowserGuard, HostsMustBeAddressesLocalhostOrListed) {
  BrowserPolicy listed;
  listed.hosts = {"myhost.example", "pinned.example:9000"};
  struct Case {
    const char* host;
    bool by_default;
    bool when_listed;
  };
  const Case cases[] = {
      {"127.0.0.1:8000", true, true},
      {"10.0.0.7", true, true},
      {"[::1]:8000", true, true},
      {"[fe80::1]", true, true},
      {"localhost:8000", true, true},
      {"LOCALHOST", true, true},
      {"myhost.example", false, true},
      {"myhost.example:8000", false, true},
      {"pinned.example:9000", false, true},
      {"pinned.example:9001", false, false},
      {"evil.example", false, false},
      {"127.0.0.1.nip.io", false, false},
      {"localhost.evil.example", false, false},
      {"0x7f000001", false, false},
  };
  for (const auto& c : cases) {
    // Without this trace a failure would not say which host it came from.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_allowed(BrowserPolicy{}, c.host), c.by_default);
    EXPECT_EQ(host_allowed(listed, c.host), c.when_listed);
  }
  BrowserPolicy any;
  any.any_host = true;
  EXPECT_TRUE(host_allowed(any, "evil.example"));
}
