#include "platform/redirect_url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tavro {

namespace {

// An address split as "scheme://authority", path, and "?query".
struct Address {
  std::string_view origin;
  std::string_view path;
  std::string_view query;
};

Address Split(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const size_t scheme_end = url.find("://");
  const size_t authority = scheme_end == std::string_view::npos
                               ? 0
                               : scheme_end + 3;
  const size_t path_start = std::min(url.find_first_of("/?", authority),
                                     url.size());
  const size_t query_start = std::min(url.find('?', path_start), url.size());
  return {url.substr(0, path_start),
          url.substr(path_start, query_start - path_start),
          url.substr(query_start)};
}

// A scheme name followed by ':' before any '/', '?' or '#'.
bool HasScheme(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) {
    return false;
  }
  for (char c : ref.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' &&
        c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// "." and ".." segments resolved as a server would, so that "../x" never
// reaches the server unresolved; ".." stops at the root.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto drop_last_segment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../") {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', 1);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

std::string Join(const Address& a) {
  return std::string(a.origin) + RemoveDotSegments(a.path) +
         std::string(a.query);
}

}  // namespace

std::string ResolveRedirect(const std::string& base,
                            const std::string& location) {
  const std::string_view ref =
      std::string_view(location).substr(0, location.find('#'));
  if (HasScheme(ref)) return Join(Split(ref));

  const Address from = Split(base);
  if (ref.substr(0, 2) == "//") {
    const std::string scheme = base.substr(0, base.find(':') + 1);
    return Join(Split(scheme + std::string(ref)));
  }
  if (ref.empty()) return Join(from);

  const size_t query_start = std::min(ref.find('?'), ref.size());
  Address to{from.origin, ref.substr(0, query_start), ref.substr(query_start)};
  if (ref[0] == '?') {
    to.path = from.path;
  } else if (ref[0] != '/') {
    // The reference replaces the last segment of the base's path.
    const std::string_view dir =
        from.path.substr(0, from.path.rfind('/') + 1);
    const std::string merged =
        (dir.empty() ? std::string("/") : std::string(dir)) +
        std::string(to.path);
    return std::string(from.origin) + RemoveDotSegments(merged) +
           std::string(to.query);
  }
  return Join(to);
}

}  // namespace tavro
