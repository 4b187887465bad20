// The proxy of the user's system settings, through WinHTTP: the settings
// Windows shows under "Proxy" (WinHttpGetIEProxyConfigForCurrentUser), the
// automatic detection (WPAD) and the configuration script run by
// WinHttpGetProxyForUrl, and the choice among them (system_proxy.cc).

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>

#include "platform/system_proxy.h"
#include "platform/win32_env.h"
#include "platform/win32_utf16.h"
#include "platform/win32_winhttp.h"

namespace tavro {

namespace {

// WPAD over DHCP and DNS and the script's download may hang on a broken
// network; the lookup gives up after this long and the configured proxy
// applies.
constexpr int kLookupTimeoutMs = 15000;

std::string Take(GlobalString& s) {
  return s.get() ? ToUtf8(s.get()) : std::string();
}

std::optional<std::string> LookUp(const std::wstring& url, bool auto_detect,
                                  const std::string& auto_config_url) {
  Internet session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                               0));
  if (!session.h) return std::nullopt;
  WinHttpSetTimeouts(session.h, kLookupTimeoutMs, kLookupTimeoutMs,
                     kLookupTimeoutMs, kLookupTimeoutMs);
  const std::wstring script = ToWide(auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags =
        WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  // The script's server may ask for the user's Windows logon.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.h, url.c_str(), &options, &info)) {
    return std::nullopt;
  }
  GlobalString proxy, bypass;
  proxy.reset(info.lpszProxy);
  bypass.reset(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return "";
  return Take(proxy);
}

}  // namespace

Status Win32Env::GetSystemProxy(const std::string& url, std::string* proxy) {
  proxy->clear();
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    return Status::Error("configuração de proxy ilegível: " +
                         Win32ErrorText(GetLastError()));
  }
  GlobalString script, server, bypass;
  script.reset(config.lpszAutoConfigUrl);
  server.reset(config.lpszProxy);
  bypass.reset(config.lpszProxyBypass);

  UserProxySettings settings;
  settings.auto_detect = config.fAutoDetect != FALSE;
  settings.auto_config_url = Take(script);
  settings.proxy = Take(server);
  settings.bypass = Take(bypass);
  const std::wstring wide_url = ToWide(url);
  *proxy = ChooseSystemProxy(
      settings, url,
      [&wide_url](bool auto_detect, const std::string& auto_config_url) {
        return LookUp(wide_url, auto_detect, auto_config_url);
      });
  return Status::OK();
}

}  // namespace tavro
