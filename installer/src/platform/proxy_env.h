// Proxy settings taken from HTTPS_PROXY / HTTP_PROXY / NO_PROXY, put into the
// forms WinHTTP understands. WinHTTP reads none of these variables itself.
#pragma once

#include <string>

namespace tavro {

// "http://user:pw@proxy.local:3128/" -> "proxy.local:3128". Empty when the
// value names no host.
std::string WinHttpProxyServer(const std::string& proxyVariable);

// NO_PROXY's comma-separated host list as a WinHTTP bypass list: entries
// joined by ';', a leading-dot or bare domain also matching its subdomains
// ("example.com" -> "example.com;*.example.com"), a port suffix dropped,
// an address kept as it is.
std::string WinHttpProxyBypass(const std::string& noProxyVariable);

// NO_PROXY="*" turns the proxy off for every host.
bool NoProxyCoversAll(const std::string& noProxyVariable);

}  // namespace tavro
