#include "platform/system_proxy.h"

#include <cctype>
#include <string_view>
#include <vector>

namespace tavro {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Items of a list separated by ';', ',' or white space.
std::vector<std::string_view> ListItems(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of("; ,\t\r\n", i);
    const std::string_view item =
        list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!item.empty()) out.push_back(item);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

std::string_view WithoutScheme(std::string_view s) {
  const size_t scheme = s.find("://");
  return scheme == std::string_view::npos ? s : s.substr(scheme + 3);
}

struct Address {
  std::string scheme;
  std::string host;
};

Address SplitUrl(std::string_view url) {
  Address a;
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) a.scheme = Lower(url.substr(0, scheme));
  std::string_view rest = WithoutScheme(url);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    rest = rest.substr(0, rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  a.host = Lower(rest);
  return a;
}

// '*' matches any run of characters; the rest compares without case.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() &&
               std::tolower(static_cast<unsigned char>(pattern[p])) ==
                   std::tolower(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Bypassed(std::string_view bypass, const std::string& host) {
  for (std::string_view entry : ListItems(bypass)) {
    if (Lower(entry) == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    if (GlobMatch(WithoutScheme(entry), host)) return true;
  }
  return false;
}

// The first proxy of a list as the lookup gives it; "DIRECT" is none.
std::string FirstProxy(std::string_view list) {
  for (std::string_view item : ListItems(list)) {
    if (Lower(item) == "proxy") continue;  // PAC form "PROXY host:port"
    if (Lower(item) == "direct") return {};
    return std::string(WithoutScheme(item));
  }
  return {};
}

// The configured proxy for `scheme`: its own "scheme=" entry, else an entry
// that names no scheme.
std::string ConfiguredProxy(std::string_view proxy, const std::string& scheme) {
  std::string any;
  for (std::string_view entry : ListItems(proxy)) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (any.empty()) any = std::string(WithoutScheme(entry));
    } else if (Lower(entry.substr(0, eq)) == scheme) {
      return std::string(WithoutScheme(entry.substr(eq + 1)));
    }
  }
  return any;
}

}  // namespace

std::string ChooseSystemProxy(const UserProxySettings& settings,
                              const std::string& url,
                              const AutoProxyLookup& lookup) {
  const Address address = SplitUrl(url);
  if ((settings.auto_detect || !settings.auto_config_url.empty()) && lookup) {
    if (std::optional<std::string> found =
            lookup(settings.auto_detect, settings.auto_config_url)) {
      return FirstProxy(*found);
    }
  }
  if (settings.proxy.empty() || Bypassed(settings.bypass, address.host)) {
    return {};
  }
  return ConfiguredProxy(settings.proxy, address.scheme);
}

bool ProxyVariablesSet(Env& env) {
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
    if (!env.GetEnv(name).empty()) return true;
  }
  return false;
}

std::string SystemProxyFor(Env& env, const std::string& url) {
  if (ProxyVariablesSet(env)) return {};
  std::string proxy;
  if (!env.GetSystemProxy(url, &proxy).ok()) return {};
  return proxy;
}

}  // namespace tavro
