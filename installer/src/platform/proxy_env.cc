#include "platform/proxy_env.h"

#include <string_view>
#include <vector>

namespace tavro {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> noProxyEntries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = trim(list.substr(start, comma - start));
    if (!entry.empty()) out.push_back(entry);
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string WinHttpProxyServer(const std::string& proxyVariable) {
  std::string_view v = trim(proxyVariable);
  size_t scheme = v.find("://");
  if (scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
  size_t slash = v.find_first_of("/?#");
  if (slash != std::string_view::npos) v = v.substr(0, slash);
  // Credentials in the address are not passed on: WinHTTP takes them through
  // a separate call, and a proxy that needs them answers 407 with a clear
  // status.
  size_t at = v.rfind('@');
  if (at != std::string_view::npos) v.remove_prefix(at + 1);
  return std::string(v);
}

std::string WinHttpProxyBypass(const std::string& noProxyVariable) {
  std::string out;
  auto add = [&out](std::string_view item) {
    if (!out.empty()) out += ';';
    out += item;
  };
  for (std::string_view entry : noProxyEntries(noProxyVariable)) {
    if (entry.front() != '[') {  // an IPv6 literal keeps its colons
      size_t colon = entry.rfind(':');
      if (colon != std::string_view::npos) entry = entry.substr(0, colon);
    }
    while (!entry.empty() && entry.front() == '*') entry.remove_prefix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    add(entry);
    const bool address =
        entry.front() == '[' ||
        entry.find_first_not_of("0123456789.") == std::string_view::npos;
    if (!address) add("*." + std::string(entry));
  }
  return out;
}

bool NoProxyCoversAll(const std::string& noProxyVariable) {
  for (std::string_view entry : noProxyEntries(noProxyVariable))
    if (entry == "*") return true;
  return false;
}

}  // namespace tavro
