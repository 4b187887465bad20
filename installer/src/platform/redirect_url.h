// Where an HTTP redirect leads, for clients that follow redirects themselves.
#pragma once

#include <string>

namespace tavro {

// The absolute address that a Location header value names when read against
// the address that answered with it, by the rules of RFC 3986 (section 5.2):
// an address with a scheme stands as it is; "//host/p" keeps the scheme; "/p"
// keeps scheme, host and port; "?q" keeps the path and replaces the query; any
// other value replaces the last path segment. "." and ".." segments are
// resolved; fragments are dropped.
std::string ResolveRedirect(const std::string& base,
                            const std::string& location);

}  // namespace tavro
