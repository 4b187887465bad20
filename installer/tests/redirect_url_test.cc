// Location headers read against the address that sent them.

#include "platform/redirect_url.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(ResolveRedirect, EachFormOfLocation) {
  struct Case {
    const char* base;
    const char* location;
    const char* resolved;
  };
  const char* base = "https://www.python.org:8443/ftp/python/x.exe?a=1";
  for (const Case& c : {
           Case{base, "https://cdn.example/p/y.exe",
                "https://cdn.example/p/y.exe"},
           Case{base, "HTTP://cdn.example/y", "HTTP://cdn.example/y"},
           Case{base, "//cdn.example/y.exe", "https://cdn.example/y.exe"},
           Case{base, "/other/y.exe?b=2",
                "https://www.python.org:8443/other/y.exe?b=2"},
           Case{base, "y.exe", "https://www.python.org:8443/ftp/python/y.exe"},
           Case{base, "../y.exe#frag", "https://www.python.org:8443/ftp/y.exe"},
           Case{base, "./y.exe", "https://www.python.org:8443/ftp/python/y.exe"},
           Case{base, "../../../../y", "https://www.python.org:8443/y"},
           Case{base, "/a/./b/../c/..", "https://www.python.org:8443/a/"},
           Case{base, "?b=2",
                "https://www.python.org:8443/ftp/python/x.exe?b=2"},
           Case{base, "y?b=../2",
                "https://www.python.org:8443/ftp/python/y?b=../2"},
           Case{base, "https://cdn.example/a/../y.exe",
                "https://cdn.example/y.exe"},
           Case{base, "ftp://cdn.example/y.exe", "ftp://cdn.example/y.exe"},
           Case{"http://127.0.0.1:80", "z", "http://127.0.0.1:80/z"},
           Case{"http://127.0.0.1:80?q", "/z", "http://127.0.0.1:80/z"},
           Case{"http://127.0.0.1:80?q", "?r", "http://127.0.0.1:80?r"},
       }) {
    EXPECT_EQ(ResolveRedirect(c.base, c.location), c.resolved)
        << c.base << " + " << c.location;
  }
}

}  // namespace
}  // namespace tavro
