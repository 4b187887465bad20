// Checks of the Windows download (WinHTTP) and of the Authenticode check of
// the Python installer against the real Windows API, run under Wine by the
// end-to-end test with http_fixture_server.py listening on loopback:
//
//   download_check.exe download HTTP_PORT HTTPS_PORT SCRATCH_DIR
//   download_check.exe proxy-auth PROXY_PORT SCRATCH_DIR
//   download_check.exe signed-untrusted SIGNED_DIR
//   download_check.exe signed-trusted SIGNED_DIR
//
// HTTPS_PORT is a server started with --tls (a self-signed certificate).
// SIGNED_DIR holds a test root certificate "root.der" and copies of a
// program signed under it: "psf.exe" by a certificate named Python Software
// Foundation, "other.exe" by another name, "tampered.exe" (psf.exe with one
// byte changed after signing). Each signed-* mode is a process of its own,
// as the set of trusted roots is read once per process.
// Prints one line per failed check and exits with the number of failures.
#include <windows.h>
// The headers below need the types of windows.h.
#include <wincrypt.h>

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

  // Nine hops of a second each: every hop is quick, the chain is not.
  const auto chain_start = std::chrono::steady_clock::now();
  f = Get(env, http + "/slow/8", dest, 2);
  const auto chain_took = std::chrono::steady_clock::now() - chain_start;
  Check(f.status.text() == "download: tempo limite esgotado",
        "the limit covers a chain of redirects: " + f.status.text());
  Check(chain_took < std::chrono::seconds(5),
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

// The test root among the user's trusted roots for the life of the object.
// The store is closed after each change: Wine's chain engine reads the
// roots as saved, once per process.
class TrustedTestRoot {
 public:
  explicit TrustedTestRoot(const std::string& der_path) : der_(Read(der_path)) {
    HCERTSTORE store = OpenRoots();
    added_ = store && CertAddEncodedCertificateToStore(
                          store, X509_ASN_ENCODING, Bytes(), Size(),
                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (store) CertCloseStore(store, 0);
  }
  ~TrustedTestRoot() {
    HCERTSTORE store = OpenRoots();
    if (!store) return;
    PCCERT_CONTEXT mine =
        CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(), Size());
    PCCERT_CONTEXT found =
        mine ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                          CERT_FIND_EXISTING, mine, nullptr)
             : nullptr;
    if (found) CertDeleteCertificateFromStore(found);  // frees `found`
    if (mine) CertFreeCertificateContext(mine);
    CertCloseStore(store, 0);
  }
  TrustedTestRoot(const TrustedTestRoot&) = delete;
  TrustedTestRoot& operator=(const TrustedTestRoot&) = delete;
  bool added() const { return added_; }

 private:
  static HCERTSTORE OpenRoots() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                         CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  }
  const BYTE* Bytes() const {
    return reinterpret_cast<const BYTE*>(der_.data());
  }
  DWORD Size() const { return static_cast<DWORD>(der_.size()); }

  std::string der_;
  bool added_ = false;
};

// Without the test root: nothing signed under it may pass.
void RunSignedUntrusted(const std::string& signed_dir) {
  Win32Env env;
  Status s = env.VerifyInstallerSignature(signed_dir + "\\psf.exe");
  Check(!s.ok(), "a chain that reaches no trusted root is refused");
}

// With the test root trusted before anything is verified in this process.
void RunSignedTrusted(const std::string& signed_dir) {
  TrustedTestRoot root(signed_dir + "\\root.der");
  Check(root.added(), "the test root could be trusted");
  Win32Env env;
  Status s = env.VerifyInstallerSignature(signed_dir + "\\psf.exe");
  Check(s.ok(),
        "the Python Software Foundation's signature passes: " + s.text());
  s = env.VerifyInstallerSignature(signed_dir + "\\other.exe");
  Check(!s.ok(), "a valid signature by anyone else is refused");
  s = env.VerifyInstallerSignature(signed_dir + "\\tampered.exe");
  Check(!s.ok(), "a file changed after signing is refused");
}

// A proxy that wants credentials (a server started with --proxy-auth):
// download() gives the text that says so.
void RunProxyAuth(const std::string& proxy_port, const std::string& scratch) {
  Win32Env env;
  SetVar(L"HTTP_PROXY", "http://127.0.0.1:" + proxy_port);
  SetVar(L"HTTPS_PROXY", "");
  SetVar(L"NO_PROXY", "");
  const std::string dest = scratch + "\\tavro-python-installer.exe";
  Status s = download(env, "http://www.python.invalid/ok/10", dest);
  Check(s.text() == kProxyAuthenticationRequired,
        "407 gets its own text: " + s.text());
  Check(!Exists(dest), "407 writes nothing");
}

}  // namespace
}  // namespace tavro

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"download" && argc == 5) {
    tavro::Run("http://127.0.0.1:" + tavro::ToUtf8(argv[2]),
               "https://127.0.0.1:" + tavro::ToUtf8(argv[3]),
               tavro::ToUtf8(argv[4]));
  } else if (mode == L"proxy-auth" && argc == 4) {
    tavro::RunProxyAuth(tavro::ToUtf8(argv[2]), tavro::ToUtf8(argv[3]));
  } else if (mode == L"signed-untrusted" && argc == 3) {
    tavro::RunSignedUntrusted(tavro::ToUtf8(argv[2]));
  } else if (mode == L"signed-trusted" && argc == 3) {
    tavro::RunSignedTrusted(tavro::ToUtf8(argv[2]));
  } else {
    std::fputs(
        "usage: download_check.exe download HTTP_PORT HTTPS_PORT SCRATCH_DIR\n"
        "       download_check.exe proxy-auth PROXY_PORT SCRATCH_DIR\n"
        "       download_check.exe signed-untrusted|signed-trusted "
        "SIGNED_DIR\n",
        stderr);
    return 100;
  }
  return tavro::g_failures;
}
