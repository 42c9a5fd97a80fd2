#include "link/dtls_fingerprint.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace orvalis {
namespace {

constexpr std::string_view kAttribute = "a=fingerprint:";
constexpr std::string_view kWhiteSpace = " \t";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "sha-256 AB:CD:..." (upper-case hex by the grammar; lower case is read too).
std::optional<Fingerprint> readFingerprint(std::string_view value) {
  value = trim(value);
  const auto gap = value.find_first_of(kWhiteSpace);
  if (gap == std::string_view::npos) return std::nullopt;
  Fingerprint out;
  for (char c : value.substr(0, gap)) {
    out.algorithm += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const std::string_view hex = trim(value.substr(gap));
  for (std::size_t at = 0;; at += 3) {
    if (at + 2 > hex.size()) return std::nullopt;
    const int high = hexValue(hex[at]);
    const int low = hexValue(hex[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.digest.push_back(static_cast<std::uint8_t>(high * 16 + low));
    if (at + 2 == hex.size()) return out;
    if (hex[at + 2] != ':') return std::nullopt;
  }
}

// The digests that are strong enough; nullptr for any other name.
const EVP_MD* digestNamed(std::string_view algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr readCertificate(std::string_view pem) {
  if (pem.empty()) return {nullptr, X509_free};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return {nullptr, X509_free};
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

}  // namespace

std::vector<Fingerprint> sdpFingerprints(std::string_view sdp) {
  enum class Section { session, application, other };
  Section section = Section::session;
  bool applicationSeen = false;
  std::vector<Fingerprint> sessionLevel, applicationLevel;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("m=")) {
      const bool application = !applicationSeen && line.starts_with("m=application ");
      applicationSeen = applicationSeen || application;
      section = application ? Section::application : Section::other;
      continue;
    }
    if (!line.starts_with(kAttribute) || section == Section::other) continue;
    auto fingerprint = readFingerprint(line.substr(kAttribute.size()));
    if (!fingerprint) continue;
    (section == Section::session ? sessionLevel : applicationLevel).push_back(std::move(*fingerprint));
  }
  return applicationLevel.empty() ? sessionLevel : applicationLevel;
}

bool certificateMatches(std::string_view pem, std::span<const Fingerprint> fingerprints) {
  const EVP_MD* strongest = nullptr;
  for (const auto& fingerprint : fingerprints) {
    const EVP_MD* digest = digestNamed(fingerprint.algorithm);
    if (digest && (!strongest || EVP_MD_get_size(digest) > EVP_MD_get_size(strongest))) strongest = digest;
  }
  if (!strongest) return false;

  const auto certificate = readCertificate(pem);
  if (!certificate) return false;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate.get(), strongest, digest, &size) != 1) return false;
  const std::span<const std::uint8_t> actual(digest, size);
  return std::ranges::any_of(fingerprints, [&](const Fingerprint& fingerprint) {
    return digestNamed(fingerprint.algorithm) == strongest && std::ranges::equal(fingerprint.digest, actual);
  });
}

}  // namespace orvalis
