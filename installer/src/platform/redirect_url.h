// Where an HTTP redirect leads, for clients that follow redirects themselves.
#pragma once

#include <string>

namespace tavro {

// The absolute address that a Location header value names when read against
// the address that answered with it: an absolute http(s) address stands as
// it is; "//host/p" keeps the scheme; "/p" keeps scheme, host and port; any
// other value replaces the last path segment. The base's query is dropped;
// a fragment of the location is dropped too.
std::string ResolveRedirect(const std::string& base,
                            const std::string& location);

}  // namespace tavro
