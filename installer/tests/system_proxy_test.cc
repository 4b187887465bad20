// The choice of proxy from the user's system settings, as a table: WinHTTP
// under Wine has no automatic detection to speak of, so the decision is
// checked here with the lookup's answers chosen by each case.
#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.h"

namespace tavro {
namespace {

TEST(ChooseSystemProxy, AutomaticFirstThenTheConfiguredProxy) {
  constexpr char kIndex[] = "https://pypi.org/simple/";
  constexpr char kFailed[] = "<lookup fails>";
  struct Case {
    const char* name;
    bool auto_detect;
    const char* script;
    const char* proxy;
    const char* bypass;
    const char* url;
    const char* lookup_answer;  // kFailed: the lookup finds nothing
    const char* chosen;
    bool lookup_asked;
  };
  const Case cases[] = {
      {"nothing set: direct", false, "", "", "", kIndex, "", "", false},
      {"one proxy for every scheme", false, "", "proxy.corp:8080", "", kIndex,
       "", "proxy.corp:8080", false},
      {"per-scheme list: the https entry", false, "",
       "http=web.corp:80;https=secure.corp:443;ftp=f:21", "", kIndex, "",
       "secure.corp:443", false},
      {"per-scheme list: the http entry for http", false, "",
       "http=web.corp:80;https=secure.corp:443", "", "http://example.com/",
       "", "web.corp:80", false},
      {"per-scheme list without https: direct", false, "",
       "http=web.corp:80;socks=s:1080", "", kIndex, "", "", false},
      {"a scheme in the configured value is dropped", false, "",
       "http://proxy.corp:3128", "", kIndex, "", "proxy.corp:3128", false},
      {"bypassed by a wildcard", false, "", "proxy.corp:8080",
       "*.org;10.*", kIndex, "", "", false},
      {"bypass list names other hosts", false, "", "proxy.corp:8080",
       "*.local;intranet", kIndex, "", "proxy.corp:8080", false},
      {"<local> bypasses a dotless host", false, "", "proxy.corp:8080",
       "<local>", "https://intranet/x", "", "", false},
      {"<local> leaves a dotted host", false, "", "proxy.corp:8080",
       "<local>", kIndex, "", "proxy.corp:8080", false},
      {"automatic detection wins over the configured proxy", true, "",
       "proxy.corp:8080", "", kIndex, "wpad.corp:3128", "wpad.corp:3128",
       true},
      {"the script's first proxy", false, "http://corp/proxy.pac",
       "proxy.corp:8080", "", kIndex, "a.corp:80; b.corp:80", "a.corp:80",
       true},
      {"the script says direct", false, "http://corp/proxy.pac",
       "proxy.corp:8080", "", kIndex, "", "", true},
      {"the script in its own words", false, "http://corp/proxy.pac", "", "",
       kIndex, "PROXY pac.corp:8000; DIRECT", "pac.corp:8000", true},
      {"the lookup fails: the configured proxy", true, "http://corp/proxy.pac",
       "proxy.corp:8080", "", kIndex, kFailed, "proxy.corp:8080", true},
      {"the lookup fails and nothing else is set: direct", true, "", "", "",
       kIndex, kFailed, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserProxySettings settings;
    settings.auto_detect = c.auto_detect;
    settings.auto_config_url = c.script;
    settings.proxy = c.proxy;
    settings.bypass = c.bypass;
    bool asked = false;
    const std::string chosen = ChooseSystemProxy(
        settings, c.url,
        [&](bool auto_detect, const std::string& script)
            -> std::optional<std::string> {
          asked = true;
          EXPECT_EQ(auto_detect, c.auto_detect);
          EXPECT_EQ(script, c.script);
          if (std::string(c.lookup_answer) == kFailed) return std::nullopt;
          return std::string(c.lookup_answer);
        });
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(asked, c.lookup_asked);
  }
}

// A host whose system settings always name a proxy.
class SettingsEnv : public testing::TestEnv {
 public:
  int asked = 0;
  Status GetSystemProxy(const std::string&, std::string* proxy) override {
    ++asked;
    *proxy = "proxy.corp:8080";
    return Status::OK();
  }
};

TEST(SystemProxyFor, AnyProxyVariableKeepsTheSystemSettingsOut) {
  for (const char* variable : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
    SettingsEnv env;
    env.vars[variable] = "x";
    EXPECT_EQ(SystemProxyFor(env, "https://pypi.org/simple/"), "") << variable;
    EXPECT_EQ(env.asked, 0) << variable;
  }
  SettingsEnv env;
  EXPECT_EQ(SystemProxyFor(env, "https://pypi.org/simple/"), "proxy.corp:8080");
  EXPECT_EQ(env.asked, 1);
}

}  // namespace
}  // namespace tavro
