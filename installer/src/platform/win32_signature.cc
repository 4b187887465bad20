// Authenticode check of the downloaded Python installer: the file runs only
// when Windows trusts its signature and the signing certificate belongs to
// the Python Software Foundation. A valid signature alone is not enough:
// anyone can buy a code-signing certificate.

#include <windows.h>
// The headers below need the types of windows.h.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>

#include "platform/win32_env.h"
#include "platform/win32_utf16.h"

namespace tavro {

namespace {

constexpr wchar_t kExpectedSigner[] = L"Python Software Foundation";

// Owns the verification state WinVerifyTrust keeps between its VERIFY and
// CLOSE calls; the signer's certificate lives in that state.
class TrustCheck {
 public:
  explicit TrustCheck(const std::wstring& path) {
    file_.cbStruct = sizeof(file_);
    file_.pcwszFilePath = path.c_str();
    data_.cbStruct = sizeof(data_);
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    result_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_,
                             &data_);
  }
  ~TrustCheck() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  TrustCheck(const TrustCheck&) = delete;
  TrustCheck& operator=(const TrustCheck&) = delete;

  // The signature is intact and its chain ends at a root this machine trusts.
  // Windows' WinVerifyTrust fails on a broken chain by itself; Wine's lets a
  // chain that reaches no root pass, so the signer's chain is looked at once
  // more for exactly those faults (nothing Windows would accept is refused).
  bool trusted() const {
    if (result_ != ERROR_SUCCESS) return false;
    const CRYPT_PROVIDER_SGNR* signer = Signer();
    if (!signer || !signer->pChainContext) return false;
    constexpr DWORD kBrokenChain =
        CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
        CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC;
    return (signer->pChainContext->TrustStatus.dwErrorStatus & kBrokenChain) ==
           0;
  }

  // Common name of the certificate that signed the file; empty when unknown.
  std::wstring SignerName() const {
    const CRYPT_PROVIDER_SGNR* signer = Signer();
    if (!signer) return {};
    CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(
        const_cast<CRYPT_PROVIDER_SGNR*>(signer), 0);
    if (!cert || !cert->pCert) return {};
    char oid[] = szOID_COMMON_NAME;
    DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_ATTR_TYPE, 0, oid,
                                 nullptr, 0);
    if (n <= 1) return {};
    std::wstring name(n, L'\0');
    CertGetNameStringW(cert->pCert, CERT_NAME_ATTR_TYPE, 0, oid, name.data(),
                       n);
    name.resize(n - 1);
    return name;
  }

 private:
  const CRYPT_PROVIDER_SGNR* Signer() const {
    CRYPT_PROVIDER_DATA* provider =
        WTHelperProvDataFromStateData(data_.hWVTStateData);
    return provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)
                    : nullptr;
  }

  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
  LONG result_ = TRUST_E_NOSIGNATURE;
};

}  // namespace

Status Win32Env::VerifyInstallerSignature(const std::string& path) {
  const std::wstring wpath = ToWide(path);
  TrustCheck check(wpath);
  if (!check.trusted() || check.SignerName() != kExpectedSigner)
    return Status::Error(
        "o instalador do Python baixado não tem uma assinatura válida da "
        "Python Software "
        "Foundation");
  return Status::OK();
}

}  // namespace tavro
