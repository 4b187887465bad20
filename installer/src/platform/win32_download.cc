// HTTP(S) download for Windows, through WinHTTP (a system DLL, so nothing
// extra ships with the Installer).
//
// WinHTTP verifies the server certificate and host name against the system
// roots by default and follows redirects by itself (never from HTTPS down to
// HTTP). It does not read HTTPS_PROXY / NO_PROXY, so those are read here and
// handed over explicitly; the system-wide proxy settings are not used.
//
// WinHTTP only has per-operation timeouts. The limit on the whole exchange is
// kept by setting every operation's timeout to the time left, and by a timer
// that closes the request handle when the time is up, which cancels whatever
// call is blocked on it (including a chain of redirects inside one call).

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/proxy_env.h"
#include "platform/win32_env.h"
#include "platform/win32_utf16.h"

namespace tavro {

namespace {

using Clock = std::chrono::steady_clock;

struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET handle = nullptr) : h(handle) {}
  ~Internet() {
    if (h) WinHttpCloseHandle(h);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
};

// Closes the request handle once the time is up, unless the transfer has
// finished first. The lock keeps the close from racing the normal close.
class Watchdog {
 public:
  Watchdog(HINTERNET request, std::chrono::milliseconds limit) : request_(request) {
    InitializeSRWLock(&lock_);
    DWORD ms = static_cast<DWORD>(limit.count() > 0 ? limit.count() : 1);
    if (!CreateTimerQueueTimer(&timer_, nullptr, &Watchdog::fire, this, ms, 0,
                               WT_EXECUTEONLYONCE))
      timer_ = nullptr;
  }
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // After stop() the timer can no longer fire; returns whether it did and
  // so took ownership of (closed) the request handle.
  bool stop() {
    AcquireSRWLockExclusive(&lock_);
    finished_ = true;
    ReleaseSRWLockExclusive(&lock_);
    if (timer_) {
      DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);  // waits for a running callback
      timer_ = nullptr;
    }
    return fired_;
  }
  bool fired() {
    AcquireSRWLockShared(&lock_);
    bool f = fired_;
    ReleaseSRWLockShared(&lock_);
    return f;
  }

 private:
  static VOID CALLBACK fire(PVOID self, BOOLEAN) {
    auto* w = static_cast<Watchdog*>(self);
    AcquireSRWLockExclusive(&w->lock_);
    if (!w->finished_) {
      w->fired_ = true;
      WinHttpCloseHandle(w->request_);
    }
    ReleaseSRWLockExclusive(&w->lock_);
  }

  HINTERNET request_;
  HANDLE timer_ = nullptr;
  SRWLOCK lock_;
  bool finished_ = false;
  bool fired_ = false;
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

}  // namespace

Status Win32Env::HttpGetToFile(const std::string& url, const std::string& dest,
                               int mode, std::chrono::seconds time_limit,
                               int* http_status) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit);
  const Clock::time_point deadline = Clock::now() + limit;
  auto remainingMs = [&deadline]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  auto failure = [](DWORD err) { return Status::Error("download: " + WinHttpErrorText(err)); };

  std::wstring wurl = ToWide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return failure(GetLastError());
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";

  const std::string proxy_var = GetEnv(https ? "HTTPS_PROXY" : "HTTP_PROXY");
  const std::string no_proxy_var = GetEnv("NO_PROXY");
  const std::wstring proxy = ToWide(winhttpProxyServer(proxy_var));
  const std::wstring bypass = ToWide(winhttpProxyBypass(no_proxy_var));
  const bool use_proxy = !proxy.empty() && !noProxyCoversAll(no_proxy_var);

  Internet session(WinHttpOpen(
      nullptr, use_proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      use_proxy ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
      use_proxy && !bypass.empty() ? bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) return failure(GetLastError());
  Internet connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) return failure(GetLastError());
  HINTERNET request =
      WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return failure(GetLastError());

  Watchdog watchdog(request, limit);
  struct RequestCloser {
    HINTERNET h;
    Watchdog& w;
    ~RequestCloser() {
      if (!w.stop()) WinHttpCloseHandle(h);
    }
  } closer{request, watchdog};

  DWORD max_redirects = 10;
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects,
                   sizeof(max_redirects));
  // Each blocking call gets the time that is left as its own timeout.
  auto timeLeft = [&]() -> bool {
    const int ms = remainingMs();
    if (ms <= 0 || watchdog.fired()) return false;
    return WinHttpSetTimeouts(request, ms, ms, ms, ms) != FALSE;
  };
  auto lastFailure = [&]() {
    const DWORD err = GetLastError();
    return watchdog.fired() || remainingMs() <= 0 ? failure(ERROR_WINHTTP_TIMEOUT)
                                                   : failure(err);
  };

  if (!timeLeft()) return failure(ERROR_WINHTTP_TIMEOUT);
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0))
    return lastFailure();
  if (!timeLeft()) return failure(ERROR_WINHTTP_TIMEOUT);
  if (!WinHttpReceiveResponse(request, nullptr)) return lastFailure();

  DWORD status = 0;
  DWORD status_size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX))
    return lastFailure();
  *http_status = static_cast<int>(status);
  if (status < 200 || status > 299) return Status::OK();

  std::unique_ptr<WritableFile> out;
  if (Status s = NewWritableFile(dest, mode, &out); !s.ok()) return s;

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (!timeLeft()) return failure(ERROR_WINHTTP_TIMEOUT);
    // Asking what has arrived first keeps a read from waiting for a full
    // buffer, so every chunk reaches the disk as soon as it is there.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return lastFailure();
    if (available == 0) break;
    if (!timeLeft()) return failure(ERROR_WINHTTP_TIMEOUT);
    DWORD got = 0;
    const DWORD want = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
    if (!WinHttpReadData(request, buffer.data(), want, &got)) return lastFailure();
    if (got == 0) break;
    if (Status s = out->Append(std::string_view(buffer.data(), got)); !s.ok()) return s;
  }
  (void)out->Close();  // every byte went through WriteFile already
  return Status::OK();
}

}  // namespace tavro
