// HTTP(S) download for POSIX hosts, through libcurl.
//
// The body goes to the file chunk by chunk as curl hands it over, so memory
// use does not grow with the size of the download. The destination is opened
// only once the final response's status is known to be 2xx: a 404 leaves no
// file behind and does not truncate an older one.

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/posix_env.h"

namespace tavro {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

struct Easy {
  CURL* h = curl_easy_init();
  Easy() = default;
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

struct Transfer {
  Env* env = nullptr;
  CURL* curl = nullptr;
  const std::string* dest = nullptr;
  int mode = 0;
  std::unique_ptr<WritableFile> out;
  bool bad_status =
      false;          // the final response is outside 2xx; nothing written
  Status file_error;  // the destination could not be opened or written
};

bool StatusOk(long code) { return code >= 200 && code <= 299; }

bool OpenDestination(Transfer& t) {
  t.file_error = t.env->NewWritableFile(*t.dest, t.mode, &t.out);
  return t.file_error.ok();
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.out) {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (!StatusOk(code)) {
      t.bad_status = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!OpenDestination(t)) return CURL_WRITEFUNC_ERROR;
  }
  t.file_error = t.out->Append(std::string_view(data, n));
  return t.file_error.ok() ? n : CURL_WRITEFUNC_ERROR;
}

}  // namespace

Status PosixEnv::HttpGetToFile(const std::string& url, const std::string& dest,
                               int mode, std::chrono::seconds time_limit,
                               int* http_status) {
  static CurlGlobal global;
  Easy easy;
  if (!easy.h) return Status::Error("download: libcurl não pôde ser iniciada");
  CURL* c = easy.h;

  Transfer t;
  t.env = this;
  t.curl = c;
  t.dest = &dest;
  t.mode = mode;
  char curl_error[CURL_ERROR_SIZE] = {0};

  // The proxy comes from HTTPS_PROXY / HTTP_PROXY and NO_PROXY only. Setting
  // CURLOPT_PROXY, even to "", stops curl from consulting ALL_PROXY.
  const bool https = url.rfind("https://", 0) == 0;
  // Unlike Windows, POSIX names are case-sensitive; curl and most tools
  // accept the lower-case spellings too.
  auto variable = [this](const char* upper, const char* lower) {
    std::string value = GetEnv(upper);
    return value.empty() ? GetEnv(lower) : value;
  };
  const std::string proxy = https ? variable("HTTPS_PROXY", "https_proxy")
                                  : variable("HTTP_PROXY", "http_proxy");
  const std::string no_proxy = variable("NO_PROXY", "no_proxy");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A download that began over HTTPS never continues in the clear.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // 0 would mean no limit at all to curl.
  const long limit_ms = std::max<long>(
      1, static_cast<long>(std::chrono::milliseconds(time_limit).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY,
                   no_proxy.empty() ? nullptr : no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  *http_status = static_cast<int>(code);
  if (t.bad_status) return Status::OK();
  if (!t.file_error.ok()) return t.file_error;
  if (rc != CURLE_OK) {
    const std::string detail =
        curl_error[0] ? curl_error : curl_easy_strerror(rc);
    return Status::Error("download: " + detail);
  }
  if (!StatusOk(code)) return Status::OK();
  // A 2xx without a body still leaves an (empty) file.
  if (!t.out && !OpenDestination(t)) return t.file_error;
  // A failed close is ignored: a damaged file fails the signature check
  // before it could ever run.
  (void)t.out->Close();
  return Status::OK();
}

}  // namespace tavro
