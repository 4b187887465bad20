// HTTP(S) download for Windows, through WinHTTP (a system DLL, so nothing
// extra ships with the Installer).
//
// WinHTTP verifies the server certificate and host name against the system
// roots by default. It does not read HTTPS_PROXY / NO_PROXY, so those are read
// here and handed over explicitly; when none of them is set, the proxy comes
// from the user's system settings (win32_proxy.cc), looked up for each hop.
//
// WinHTTP only has per-operation timeouts, and it would follow a whole chain
// of redirects inside one call. So redirects are followed here, one request
// per hop, every blocking call gets the time that is left as its timeout, and
// a timer closes the current request handle when the time is up, which
// cancels a call blocked on it.

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/proxy_env.h"
#include "platform/redirect_url.h"
#include "platform/system_proxy.h"
#include "platform/win32_env.h"
#include "platform/win32_utf16.h"
#include "platform/win32_winhttp.h"

namespace tavro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

// Closes the request being watched once the time is up. The lock keeps that
// close from racing the normal one.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) {
    InitializeSRWLock(&lock_);
    const DWORD ms = static_cast<DWORD>(limit.count() > 0 ? limit.count() : 1);
    if (!CreateTimerQueueTimer(&timer_, nullptr, &Watchdog::Fire, this, ms, 0,
                               WT_EXECUTEONLYONCE))
      timer_ = nullptr;
  }
  ~Watchdog() {
    if (timer_)
      DeleteTimerQueueTimer(nullptr, timer_,
                            INVALID_HANDLE_VALUE);  // waits for Fire
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Watch(HINTERNET request) {
    AcquireSRWLockExclusive(&lock_);
    watched_ = request;
    ReleaseSRWLockExclusive(&lock_);
  }
  // Stops watching `request`; false when the timer has closed it already.
  bool Release(HINTERNET request) {
    AcquireSRWLockExclusive(&lock_);
    const bool still_open = watched_ == request || !fired_;
    if (watched_ == request) watched_ = nullptr;
    ReleaseSRWLockExclusive(&lock_);
    return still_open;
  }
  bool fired() {
    AcquireSRWLockShared(&lock_);
    const bool f = fired_;
    ReleaseSRWLockShared(&lock_);
    return f;
  }

 private:
  static VOID CALLBACK Fire(PVOID self, BOOLEAN) {
    auto* w = static_cast<Watchdog*>(self);
    AcquireSRWLockExclusive(&w->lock_);
    w->fired_ = true;
    if (w->watched_) WinHttpCloseHandle(w->watched_);
    w->watched_ = nullptr;
    ReleaseSRWLockExclusive(&w->lock_);
  }

  HANDLE timer_ = nullptr;
  SRWLOCK lock_;
  HINTERNET watched_ = nullptr;
  bool fired_ = false;
};

// One request handle, watched for as long as it lives.
class Request {
 public:
  Request(HINTERNET h, Watchdog& watchdog) : h_(h), watchdog_(watchdog) {
    if (h_) watchdog_.Watch(h_);
  }
  ~Request() {
    if (h_ && watchdog_.Release(h_)) WinHttpCloseHandle(h_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
  Watchdog& watchdog_;
};

std::string WinHttpErrorText(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "tempo limite esgotado";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "o nome do servidor não foi encontrado";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "não foi possível conectar ao servidor";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "a conexão com o servidor foi interrompida";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "o certificado do servidor não é válido";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "falha na conexão segura com o servidor";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirecionamento recusado";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "endereço inválido";
    default:
      return "erro " + std::to_string(err);
  }
}

Status Failure(DWORD err) {
  return Status::Error("download: " + WinHttpErrorText(err));
}

bool IsRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string Location(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION,
                      WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION,
                           WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return ToUtf8(value);
}

}  // namespace

Status Win32Env::HttpGetToFile(const std::string& url, const std::string& dest,
                               int mode, std::chrono::seconds time_limit,
                               int* http_status) {
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_limit);
  const Clock::time_point deadline = Clock::now() + limit;
  Watchdog watchdog(limit);
  auto remaining_ms = [&deadline]() -> int {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  // Before each blocking call: false when the time is up, otherwise that call
  // (and WinHTTP's separate wait for response headers) gets what is left.
  auto time_left = [&](HINTERNET request) -> bool {
    const int ms = remaining_ms();
    if (ms <= 0 || watchdog.fired()) return false;
    DWORD headers_ms = static_cast<DWORD>(ms);
    return WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
           WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                            &headers_ms, sizeof(headers_ms));
  };
  auto last_failure = [&]() {
    const DWORD err = GetLastError();
    return watchdog.fired() || remaining_ms() <= 0
               ? Failure(ERROR_WINHTTP_TIMEOUT)
               : Failure(err);
  };

  const std::string no_proxy_var = GetEnv("NO_PROXY");
  const std::wstring bypass = ToWide(WinHttpProxyBypass(no_proxy_var));
  std::string current = url;
  bool started_secure = false;

  for (int hop = 0;; ++hop) {
    const std::wstring wurl = ToWide(current);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts))
      return Failure(GetLastError());
    const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (hop == 0) started_secure = https;
    // A download that began over HTTPS never continues in the clear.
    if (started_secure && !https) return Failure(ERROR_WINHTTP_REDIRECT_FAILED);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    const std::wstring proxy = ToWide(
        ProxyVariablesSet(*this)
            ? WinHttpProxyServer(GetEnv(https ? "HTTPS_PROXY" : "HTTP_PROXY"))
            : SystemProxyFor(*this, current));
    const bool use_proxy = !proxy.empty() && !NoProxyCoversAll(no_proxy_var);
    Internet session(WinHttpOpen(
        nullptr,
        use_proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                  : WINHTTP_ACCESS_TYPE_NO_PROXY,
        use_proxy ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
        use_proxy && !bypass.empty() ? bypass.c_str() : WINHTTP_NO_PROXY_BYPASS,
        0));
    if (!session.h) return Failure(GetLastError());
    Internet connection(
        WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connection.h) return Failure(GetLastError());
    Request request(
        WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           https ? WINHTTP_FLAG_SECURE : 0),
        watchdog);
    HINTERNET r = request.get();
    if (!r) return Failure(GetLastError());
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                     sizeof(no_redirects));

    if (!time_left(r)) return Failure(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return last_failure();
    if (!time_left(r)) return Failure(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpReceiveResponse(r, nullptr)) return last_failure();

    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!WinHttpQueryHeaders(
            r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
            WINHTTP_NO_HEADER_INDEX))
      return last_failure();

    if (IsRedirect(status)) {
      const std::string location = Location(r);
      if (!location.empty()) {
        if (hop == kMaxRedirects)
          return Status::Error("download: redirecionamentos demais");
        current = ResolveRedirect(current, location);
        continue;
      }
    }
    *http_status = static_cast<int>(status);
    if (status < 200 || status > 299) return Status::OK();

    std::unique_ptr<WritableFile> out;
    if (Status s = NewWritableFile(dest, mode, &out); !s.ok()) return s;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      // Asking what has arrived first keeps a read from waiting for a full
      // buffer, so every chunk reaches the disk as soon as it is there.
      if (!time_left(r)) return Failure(ERROR_WINHTTP_TIMEOUT);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(r, &available)) return last_failure();
      if (available == 0) break;
      if (!time_left(r)) return Failure(ERROR_WINHTTP_TIMEOUT);
      DWORD got = 0;
      const DWORD want = available < buffer.size()
                             ? available
                             : static_cast<DWORD>(buffer.size());
      if (!WinHttpReadData(r, buffer.data(), want, &got)) return last_failure();
      if (got == 0) break;
      if (Status s = out->Append(std::string_view(buffer.data(), got)); !s.ok())
        return s;
    }
    // A failed close is ignored: a damaged file fails the signature check
    // before it could ever run.
    (void)out->Close();
    return Status::OK();
  }
}

}  // namespace tavro
