// Checks of the Windows download (WinHTTP) and of the Authenticode check of
// the Python installer against the real Windows API, run under Wine by the
// end-to-end test with http_fixture_server.py listening on loopback:
//
//   download_check.exe HTTP_PORT HTTPS_PORT SCRATCH_DIR
//
// HTTPS_PORT is a server started with --tls (a self-signed certificate).
// Prints one line per failed check and exits with the number of failures.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32_env.h"
#include "platform/win32_utf16.h"
#include "python_runtime.h"

namespace tavro {
namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
  if (ok) return;
  ++g_failures;
  const std::string line = "FAIL: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Read(const std::string& path) {
  std::ifstream in(ToWide(path).c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void SetVar(const wchar_t* name, const std::string& value) {
  SetEnvironmentVariableW(name,
                          value.empty() ? nullptr : ToWide(value).c_str());
}

struct Fetch {
  Status status;
  int http_status = 0;
};

Fetch Get(Win32Env& env, const std::string& url, const std::string& dest,
          int seconds = 30) {
  DeleteFileW(ToWide(dest).c_str());
  Fetch f;
  f.status = env.HttpGetToFile(url, dest, 0666, std::chrono::seconds(seconds),
                               &f.http_status);
  return f;
}

void Run(const std::string& http, const std::string& https,
         const std::string& scratch) {
  Win32Env env;
  const std::string dest = scratch + "\\tavro-python-installer.exe";
  SetVar(L"HTTP_PROXY", "");
  SetVar(L"HTTPS_PROXY", "");
  SetVar(L"NO_PROXY", "");

  Fetch f = Get(env, http + "/ok/3000001", dest);
  Check(f.status.ok() && f.http_status == 200, "200: " + f.status.text());
  Check(Read(dest) == Pattern(3000001),
        "200: the body reaches the file exactly");

  f = Get(env, http + "/redirect/4321", dest);
  Check(f.status.ok() && f.http_status == 200 && Read(dest) == Pattern(4321),
        "a redirect is followed: " + f.status.text());

  f = Get(env, http + "/empty", dest);
  Check(f.status.ok() && Exists(dest) && Read(dest).empty(),
        "an empty body leaves an empty file");

  f = Get(env, http + "/missing", dest);
  Check(f.status.ok() && f.http_status == 404, "404 is reported as the status");
  Check(!Exists(dest), "404 writes nothing");
  Status s = download(env, http + "/missing", dest);
  Check(s.text() == "download HTTP 404",
        "download() gives the fixed text: " + s.text());

  const auto start = std::chrono::steady_clock::now();
  f = Get(env, http + "/stall", dest, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  Check(!f.status.ok() && f.status.text() == "download: tempo limite esgotado",
        "a stalled server hits the limit: " + f.status.text());
  Check(took < std::chrono::seconds(10), "the limit ends the wait");
  Check(!Exists(dest), "a stalled server writes nothing");

  // Nine hops of half a second each: every hop is quick, the chain is not.
  const auto chain_start = std::chrono::steady_clock::now();
  f = Get(env, http + "/slow/8", dest, 2);
  const auto chain_took = std::chrono::steady_clock::now() - chain_start;
  Check(f.status.text() == "download: tempo limite esgotado",
        "the limit covers a chain of redirects: " + f.status.text());
  Check(chain_took < std::chrono::milliseconds(3500),
        "a chain of redirects ends at the limit");

  f = Get(env, http + "/slow/1", dest, 5);
  Check(f.status.ok() && Read(dest) == Pattern(10),
        "slow redirects within the limit arrive");

  f = Get(env, http + "/loop", dest);
  Check(!f.status.ok() && !Exists(dest), "endless redirects end in an error");

  f = Get(env, http + "/partial/70000", dest, 1);
  Check(!f.status.ok(), "the limit covers the body");
  Check(Read(dest) == Pattern(70000),
        "what arrived before the limit is on disk");

  f = Get(env, https + "/ok/10", dest);
  Check(!f.status.ok() && !Exists(dest),
        "a self-signed certificate is refused: " + f.status.text());

  // A .invalid name never resolves: only the proxy (the loopback server)
  // can answer for it.
  const std::string unresolvable = "http://tavro-download-test.invalid/ok/20";
  SetVar(L"HTTP_PROXY", http);
  f = Get(env, unresolvable, dest);
  Check(f.status.ok() && Read(dest) == Pattern(20),
        "HTTP_PROXY is used: " + f.status.text());
  SetVar(L"NO_PROXY", "example.org, .invalid");
  f = Get(env, unresolvable, dest);
  Check(!f.status.ok(), "NO_PROXY bypasses the proxy");
  SetVar(L"NO_PROXY", "*");
  f = Get(env, unresolvable, dest);
  Check(!f.status.ok(), "NO_PROXY=* bypasses the proxy");
  SetVar(L"HTTP_PROXY", "");
  SetVar(L"NO_PROXY", "");

  // Anything without the Python Software Foundation's signature is refused:
  // an unsigned program (this one) and a file that is not a program at all.
  const std::string refused =
      "o instalador do Python baixado não tem uma assinatura válida da Python "
      "Software "
      "Foundation";
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  s = env.VerifyInstallerSignature(ToUtf8(self));
  Check(s.text() == refused, "an unsigned program is refused: " + s.text());
  (void)Get(env, http + "/ok/100", dest);
  s = env.VerifyInstallerSignature(dest);
  Check(s.text() == refused, "arbitrary bytes are refused: " + s.text());
  s = env.VerifyInstallerSignature(scratch + "\\missing.exe");
  Check(!s.ok(), "a missing file is refused");
}

}  // namespace
}  // namespace tavro

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: download_check.exe HTTP_PORT HTTPS_PORT SCRATCH_DIR\n",
               stderr);
    return 100;
  }
  tavro::Run("http://127.0.0.1:" + tavro::ToUtf8(argv[1]),
             "https://127.0.0.1:" + tavro::ToUtf8(argv[2]),
             tavro::ToUtf8(argv[3]));
  return tavro::g_failures;
}
