// Lexical path handling, with the rules of either host family selectable so
// that Windows rules can be exercised on any host.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavro {

enum class PathStyle {
  kPosix,    // '/' only; absolute means a leading '/'
  kWindows,  // '\\' and '/' both separate; drive letters and \\server\share
};

char PreferredSeparator(PathStyle style);
bool IsSeparator(PathStyle style, char c);

// Length of the volume prefix: "C:" (2), "\\server\share" (its length), or 0.
size_t VolumePrefixLength(PathStyle style, std::string_view path);

// Absolute: a volume prefix followed by a separator (Windows; a network share
// counts as absolute on its own), or a leading '/' (POSIX).
bool IsAbsolutePath(PathStyle style, std::string_view path);

// Lexical clean-up: separators become the preferred one, repeated separators
// collapse, "." elements go, ".." removes the element before it where there
// is one (and is dropped right after a root), a trailing separator goes.
// An empty result becomes ".".
std::string CleanPath(PathStyle style, std::string_view path);

// Joins the non-empty parts with the preferred separator and cleans the
// result; all parts empty gives "".
std::string JoinPath(PathStyle style,
                     std::initializer_list<std::string_view> parts);

}  // namespace tavro
