#include "platform/windows/chain_check.h"

// The chain parameters' time limit for fetching.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstddef>
#include <limits>

#include "core/guard.h"
#include "platform/windows/system_library.h"

namespace orvalis::platform {
namespace {

struct Crypt32 {
  decltype(::CertOpenStore)* openStore = crypt32().procedure<decltype(::CertOpenStore)>("CertOpenStore");
  decltype(::CertCloseStore)* closeStore = crypt32().procedure<decltype(::CertCloseStore)>("CertCloseStore");
  decltype(::CertAddEncodedCertificateToStore)* addEncoded =
      crypt32().procedure<decltype(::CertAddEncodedCertificateToStore)>("CertAddEncodedCertificateToStore");
  decltype(::CertFreeCertificateContext)* freeContext =
      crypt32().procedure<decltype(::CertFreeCertificateContext)>("CertFreeCertificateContext");
  decltype(::CertCreateCertificateChainEngine)* createEngine =
      crypt32().procedure<decltype(::CertCreateCertificateChainEngine)>("CertCreateCertificateChainEngine");
  decltype(::CertFreeCertificateChainEngine)* freeEngine =
      crypt32().procedure<decltype(::CertFreeCertificateChainEngine)>("CertFreeCertificateChainEngine");
  decltype(::CertGetCertificateChain)* getChain =
      crypt32().procedure<decltype(::CertGetCertificateChain)>("CertGetCertificateChain");
  decltype(::CertFreeCertificateChain)* freeChain =
      crypt32().procedure<decltype(::CertFreeCertificateChain)>("CertFreeCertificateChain");
  decltype(::CertVerifyCertificateChainPolicy)* verifyPolicy =
      crypt32().procedure<decltype(::CertVerifyCertificateChainPolicy)>("CertVerifyCertificateChainPolicy");

  bool complete() const {
    return openStore && closeStore && addEncoded && freeContext && createEngine && freeEngine && getChain && freeChain &&
           verifyPolicy;
  }
};

// Looked up once, on first use.
const Crypt32& functions() {
  static const Crypt32 looked;
  return looked;
}

std::wstring wide(const std::string& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), length) != length) return {};
  return out;
}

// Fetching a missing issuer or root may take this long at most (the
// handshake's own bound does not reach into the chain engine).
constexpr DWORD kRetrievalTimeoutMs = 15'000;

}  // namespace

bool windowsTrustsServer(const std::vector<Bytes>& chain, const std::string& host) {
  const Crypt32& crypt = functions();
  const std::wstring serverName = wide(host);
  if (!crypt.complete() || chain.empty() || serverName.empty()) return false;

  // The certificates the server sent, as the engine's extra store: it takes
  // the intermediates from there, and the roots only from the system's.
  HCERTSTORE sent = crypt.openStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (sent == nullptr) return false;
  ScopeExit closeSent([&] { crypt.closeStore(sent, 0); });
  PCCERT_CONTEXT server = nullptr;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].empty() || chain[i].size() > std::numeric_limits<DWORD>::max()) return false;
    if (!crypt.addEncoded(sent, X509_ASN_ENCODING, chain[i].data(), static_cast<DWORD>(chain[i].size()),
                          CERT_STORE_ADD_ALWAYS, i == 0 ? &server : nullptr))
      return false;
  }
  if (server == nullptr) return false;
  ScopeExit freeServer([&] { crypt.freeContext(server); });

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  parameters.dwUrlRetrievalTimeout = kRetrievalTimeoutMs;
  // An engine of its own over the current user's view of the system's
  // stores, as they are now: one kept for the process may not see a root
  // added to them since it was made.
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The Windows 7 layout, which every Windows since (and Wine) takes.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
  HCERTCHAINENGINE engine = nullptr;
  if (!crypt.createEngine(&config, &engine) || engine == nullptr) return false;
  ScopeExit freeEngine([&] { crypt.freeEngine(engine); });
  PCCERT_CHAIN_CONTEXT built = nullptr;
  // No revocation check: OpenSSL makes none either, and an unreachable list
  // must not stop the host from reaching its relay.
  if (!crypt.getChain(engine, server, nullptr, sent, &parameters, 0, nullptr, &built) || built == nullptr) return false;
  ScopeExit freeBuilt([&] { crypt.freeChain(built); });
  // The engine's own verdict on the chain must be clean, whatever the policy
  // below makes of it (Wine's SSL policy passes a chain that stops short of
  // any root).
  if (built->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return false;

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = 0;
  ssl.pwszServerName = const_cast<wchar_t*>(serverName.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // Anything but an explicit success from the policy is a refusal.
  status.dwError = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (!crypt.verifyPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status)) return false;
  return status.dwError == 0;
}

}  // namespace orvalis::platform
