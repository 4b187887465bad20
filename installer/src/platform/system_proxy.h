// The choice of proxy from Windows' own settings, the way the system's HTTP
// stack makes it, kept apart from the WinHTTP calls so that it can be tested
// on any host.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/env.h"

namespace tavro {

// The user's settings as WinHttpGetIEProxyConfigForCurrentUser reports them.
struct UserProxySettings {
  bool auto_detect = false;        // "Detectar configurações automaticamente"
  std::string auto_config_url;     // "Usar script de configuração"
  std::string proxy;               // "host:port" or "http=h:p;https=h:p;..."
  std::string bypass;              // "*.local;10.*;<local>"
};

// What the automatic lookup (WPAD and/or the configuration script) gives
// for one address: nullopt when it failed or found nothing to go by, else
// the proxy list it chose ("h:p" or "h1:p1;h2:p2"; empty for direct).
using AutoProxyLookup = std::function<std::optional<std::string>(
    bool auto_detect, const std::string& auto_config_url)>;

// The proxy for `url` ("host:port"; empty for a direct connection):
//  1. with automatic detection or a configuration script set, the lookup's
//     answer when it has one (its first proxy);
//  2. otherwise, or when the lookup fails, the configured proxy for the
//     address's scheme (an entry without a scheme serves every scheme),
//     unless the host is on the bypass list.
std::string ChooseSystemProxy(const UserProxySettings& settings,
                              const std::string& url,
                              const AutoProxyLookup& lookup);

// True when any of HTTPS_PROXY, HTTP_PROXY and NO_PROXY is set: the user (or
// the test) steers the proxy through the environment, as before, and the
// system's settings are not consulted.
bool ProxyVariablesSet(Env& env);

// The proxy the system settings give for `url`, when no proxy variable is
// set; empty for a direct connection or when the settings cannot be read.
std::string SystemProxyFor(Env& env, const std::string& url);

}  // namespace tavro
