#include "platform/redirect_url.h"

#include <cctype>

namespace tavro {

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) !=
                             static_cast<unsigned char>(prefix[i]))
      return false;
  }
  return true;
}

}  // namespace

std::string ResolveRedirect(const std::string& base,
                            const std::string& location) {
  std::string loc = location.substr(0, location.find('#'));
  if (StartsWithNoCase(loc, "http://") || StartsWithNoCase(loc, "https://"))
    return loc;

  const size_t scheme_end = base.find("://");
  const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  if (loc.rfind("//", 0) == 0) return base.substr(0, authority - 2) + loc;

  const size_t path_start = base.find_first_of("/?#", authority);
  const std::string origin = base.substr(0, path_start);
  if (loc.rfind("/", 0) == 0) return origin + loc;

  std::string path =
      path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path[0] != '/') path = "/" + path;
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

}  // namespace tavro
