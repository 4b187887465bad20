// HTTPS_PROXY / NO_PROXY values turned into WinHTTP's proxy and bypass lists.

#include "platform/proxy_env.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

TEST(ProxyEnv, ProxyServerIsHostAndPortOnly) {
  struct Case {
    const char* variable;
    const char* server;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"  ", ""},
        Case{"http://proxy.local:3128", "proxy.local:3128"},
        Case{"http://proxy.local:3128/", "proxy.local:3128"},
        Case{"proxy.local:8080", "proxy.local:8080"},
        Case{"http://user:p@ss@proxy.local:3128/x?y", "proxy.local:3128"},
        Case{" http://[::1]:3128 ", "[::1]:3128"}}) {
    EXPECT_EQ(WinHttpProxyServer(c.variable), c.server) << c.variable;
  }
}

TEST(ProxyEnv, BypassListCoversEachHostAndItsSubdomains) {
  struct Case {
    const char* variable;
    const char* bypass;
    bool all;
  };
  for (const Case& c : {
           Case{"", "", false},
           Case{"example.com", "example.com;*.example.com", false},
           Case{" .corp.local , 10.0.0.1:8080,,",
                "corp.local;*.corp.local;10.0.0.1", false},
           Case{"*.intra", "intra;*.intra", false},
           Case{"[::1]", "[::1]", false},
           Case{"a.com,*", "a.com;*.a.com", true},
       }) {
    EXPECT_EQ(WinHttpProxyBypass(c.variable), c.bypass) << c.variable;
    EXPECT_EQ(NoProxyCoversAll(c.variable), c.all) << c.variable;
  }
}

}  // namespace
}  // namespace tavro
