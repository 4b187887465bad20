#include "platform/path.h"

#include <vector>

namespace tavro {

char PreferredSeparator(PathStyle style) {
  return style == PathStyle::kWindows ? '\\' : '/';
}

bool IsSeparator(PathStyle style, char c) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

namespace {

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

size_t VolumePrefixLength(PathStyle style, std::string_view path) {
  if (style != PathStyle::kWindows) return 0;
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') return 2;
  // \\server\share: two separators, a server name, a separator, a share name.
  if (path.size() < 5 || !IsSeparator(style, path[0]) ||
      !IsSeparator(style, path[1]) || IsSeparator(style, path[2])) {
    return 0;
  }
  size_t i = 2;
  while (i < path.size() && !IsSeparator(style, path[i])) ++i;
  if (i + 1 >= path.size() || IsSeparator(style, path[i + 1])) return 0;
  ++i;
  while (i < path.size() && !IsSeparator(style, path[i])) ++i;
  return i;
}

bool IsAbsolutePath(PathStyle style, std::string_view path) {
  if (style != PathStyle::kWindows) return !path.empty() && path[0] == '/';
  size_t volume = VolumePrefixLength(style, path);
  if (volume == 0) return false;
  if (volume > 2) return true;  // a network share is rooted by definition
  return path.size() > volume && IsSeparator(style, path[volume]);
}

std::string CleanPath(PathStyle style, std::string_view path) {
  const char sep = PreferredSeparator(style);
  const size_t volume_length = VolumePrefixLength(style, path);
  std::string result(path.substr(0, volume_length));
  for (char& c : result) {
    if (IsSeparator(style, c)) c = sep;
  }
  std::string_view rest = path.substr(volume_length);
  const bool rooted = !rest.empty() && IsSeparator(style, rest[0]);

  std::vector<std::string_view> elements;
  size_t leading_parents = 0;  // ".." kept at the front of a relative path
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(style, rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSeparator(style, rest[i])) ++i;
    std::string_view element = rest.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > leading_parents) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leading_parents;
      }
      continue;
    }
    elements.push_back(element);
  }

  if (rooted) result += sep;
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) result += sep;
    result += elements[k];
  }
  if (elements.empty() && !rooted) {
    // "" and "a/.." clean to "."; a bare drive "C:" becomes "C:." as the
    // drive-relative current folder it names.
    if (volume_length == 0 || volume_length == 2) result += '.';
  }
  return result;
}

std::string JoinPath(PathStyle style,
                     std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += PreferredSeparator(style);
    joined += part;
    any = true;
  }
  if (!any) return std::string();
  return CleanPath(style, joined);
}

}  // namespace tavro
