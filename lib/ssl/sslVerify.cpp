/*
 * Judging a server's certificate during a client handshake: the chain errors OpenSSL finds, the
 * host name the caller expects and a thumbprint the caller may already trust.
 */
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "panic.h"
#include "ssl.h"
#include "sslInt.h"
#include "str.h"
#include "util.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

/* SSLVerifyParam::state bits. */
constexpr uint32_t STATE_CHECK_CHAIN = 1u << 0;
// Stands in for an error-free chain, but not for a matching host name.
constexpr uint32_t STATE_TRUSTED_BY_POLICY = 1u << 1;
// Counts only together with a good chain or trust by policy.
constexpr uint32_t STATE_HOST_MATCHES = 1u << 2;
// Enough by itself: the certificate is accepted whatever the chain and the host name say.
constexpr uint32_t STATE_THUMBPRINT_MATCHES = 1u << 3;
/* The judgement of this handshake has started (OpenSSL may report a certificate more than once,
 * and chain errors before it walks the chain from the top). */
constexpr uint32_t STATE_STARTED = 1u << 31;

constexpr const char kProblemsHeader[] = "The remote host certificate has these problems:";
constexpr size_t kCommonNameSize = 256;
// Lies beyond the table in SSLVerifyErrorFlags, so it is tested there before the range check.
constexpr int kApplicationVerification = 50;

/* Problem flags of OpenSSL's verify error codes 0 to 40. */
uint64_t SSLVerifyErrorFlags(int code) {
  // Each entry is a bit position from 0 to 63, indexed by error code. 0xFF cannot be a shift count
  // and marks a code without a flag.
  static const uint8_t bitOf[41] = {
      0xFF,                                                         // 0: no problem
      63,                                                           // 1: unspecified
      7,    8, 5,  8,  5,  25, 5,  22, 22, 2,  2,  26, 26, 26, 26,  // 2-16
      35,   0, 7,  7,  25, 25, 24, 26, 29, 26, 30, 30, 26, 26, 26,  // 17-31
      25,   8, 21, 25, 21, 26, 26, 25, 26,                          // 32-40
  };
  if (code == kApplicationVerification) {
    return SSLCertProblem(SSL_CERT_PROBLEM_INTERNAL);
  }
  // Keeps the index inside the table; code 41, for example, is reported as OTHER.
  if (code < 0 || code > 40) {
    return SSLCertProblem(SSL_CERT_PROBLEM_OTHER);
  }
  return bitOf[code] == 0xFF ? 0 : uint64_t{1} << bitOf[code];
}

// Appends one bullet to the message and sets the flags. The first problem also brings the header;
// later ones add just a blank line, "* " and their text. Text that does not fit is cut off, but
// the flags are set regardless, so "problems" is the complete account. The message must already be
// terminated.
void SSLVerifyAddProblem(SSLVerifyParam *param, const char *text, uint64_t flags) {
  size_t length = strlen(param->message);
  size_t room = SSL_VERIFY_MESSAGE_SIZE - 1 - length;
  std::string added;
  if (room > 1 && length == 0) {
    // The header is 47 characters long, which are taken off the room left for the bullet.
    added += kProblemsHeader;
    room = room > sizeof kProblemsHeader - 1 ? room - (sizeof kProblemsHeader - 1) : 0;
  }
  if (room > 4) {
    added += "\n\n* ";
    room -= 4;
    if (room > 1) {
      added.append(text, strnlen(text, room));
    }
  }
  // The header goes in without checking that it fits, so this final cut is what keeps the text and
  // the terminator copied next inside the buffer.
  added.resize(std::min(added.size(), SSL_VERIFY_MESSAGE_SIZE - 1 - length));
  memcpy(param->message + length, added.c_str(), added.size() + 1);
  param->problems |= flags;
}

// Takes an unsigned char because isalnum is undefined for negative values. An underscore is not
// accepted, so a name containing one matches nothing in SSLMatchHostName.
bool SSLIsHostChar(unsigned char c) {
  return isalnum(c) || c == '-' || c == '.';
}

// Both arguments must have at least "length" bytes; there is no stop at a terminator, which suits
// certificate strings that carry their own length.
bool SSLEqualNoCase(const char *a, const char *b, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Compares the host with the certificate's alternative names of one kind, GEN_DNS or GEN_IPADD,
// and stops at the first match. A certificate without that extension matches nothing.
bool SSLMatchAltNames(X509 *certificate, int kind, const char *host, size_t hostLength) {
  auto *names = static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    return false;
  }
  const char *dot = strchr(host, '.');
  size_t domainLength =
      dot != nullptr && dot != host ? hostLength - static_cast<size_t>(dot - host) : 0;
  bool matched = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; i++) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
    if (name->type != kind) {
      continue;
    }
    if (kind == GEN_DNS) {
      const char *text = reinterpret_cast<const char *>(ASN1_STRING_data(name->d.dNSName));
      size_t length = static_cast<size_t>(ASN1_STRING_length(name->d.dNSName));
      matched = (length == hostLength && SSLEqualNoCase(text, host, length)) ||
                (length > 0 && text[0] == '*' && domainLength != 0 && length == domainLength + 1 &&
                 SSLEqualNoCase(text + 1, dot, domainLength));
    } else if (kind == GEN_IPADD) {
      // Addresses are compared as text, so the host must be spelled as SSLAddressText writes it:
      // "0:0:0:0:0:0:0:1" matches, the short form "::1" does not. An address of unexpected length
      // gives empty text, which equals no host here.
      std::string text = SSLAddressText(ASN1_STRING_data(name->d.iPAddress),
                                        ASN1_STRING_length(name->d.iPAddress));
      matched = text.size() == hostLength && SSLEqualNoCase(text.c_str(), host, hostLength);
    }
  }
  // X509_get_ext_d2i returned a decoded copy that belongs to the caller.
  GENERAL_NAMES_free(names);
  return matched;
}

bool SSLVerifyHostName(X509 *leaf, SSLVerifyParam *param) {
  // Without a host name there is nothing to compare, so the match fails but no problem is
  // recorded.
  if (param->hostName[0] == '\0') {
    return false;
  }
  size_t hostLength = strnlen(param->hostName, SSL_HOSTNAME_SIZE);
  if (hostLength == SSL_HOSTNAME_SIZE) {
    return false;  // not terminated: no host name can match it
  }
  // The subject's common name is tried first; the alternative names are consulted only if it
  // fails. One match among the three is enough.
  if (leaf != nullptr && (SSL_MatchX509SubjectName(leaf, param->hostName) ||
                          SSLMatchAltNames(leaf, GEN_DNS, param->hostName, hostLength) ||
                          SSLMatchAltNames(leaf, GEN_IPADD, param->hostName, hostLength))) {
    return true;
  }
  SSLVerifyAddProblem(param, "Host name does not match the subject name(s) in certificate.",
                      SSLCertProblem(SSL_CERT_PROBLEM_HOST_MISMATCH));
  return false;
}

// The empty check keeps a record without an expected thumbprint from matching a certificate whose
// own thumbprint could not be computed. Case is ignored because computed ones are in upper case
// and the caller's may not be.
bool SSLThumbprintsEqual(const char *a, const char *b) {
  return a[0] != '\0' && strncasecmp(a, b, SSL_THUMBPRINT_SIZE) == 0;
}

/* The hook for a trust source of the system's own; there is none. */
bool SSLIsTrustedByPolicy(X509_STORE_CTX *) {
  return false;
}

// Fills the record on the first callback of a handshake, when the certificate is first at hand.
// Host name and thumbprint are judged once here and kept as state bits; SSL_VerifyCbHelper then
// combines them with each chain report.
void SSLVerifyInit(X509_STORE_CTX *storeContext, SSLVerifyParam *param) {
  X509 *leaf = SSL_GetChainLeaf(storeContext);
  if (leaf == nullptr) {
    leaf = X509_STORE_CTX_get0_cert(storeContext);  // the certificate the chain is built for
  }
  param->computedThumbprint[0] = '\0';
  if (leaf == nullptr ||
      !SSL_GetCertThumbprint(leaf, param->computedThumbprint, sizeof param->computedThumbprint)) {
    Warning("SSL: Error extracting the certificate thumbprint\n");
    param->computedThumbprint[0] = '\0';
  }
  param->result = SSL_VERIFY_RESULT_REFUSED;
  param->trusted = false;
  // Goes by the names alone: subject and issuer are the same.
  param->selfSigned = leaf != nullptr &&
                      X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)) == 0;
  // Message and problems must be cleared before SSLVerifyHostName, which may add to both.
  param->message[0] = '\0';
  param->problems = 0;
  // A plain assignment, which drops bits left from an earlier use; the bits below are added to it.
  param->state = STATE_STARTED;
  if (SSLIsTrustedByPolicy(storeContext)) {
    param->state |= STATE_TRUSTED_BY_POLICY;
  }
  if (SSLVerifyHostName(leaf, param)) {
    param->state |= STATE_HOST_MATCHES;
  }
  // The caller filled this field, so it is terminated here before it is read as a string.
  param->expectedThumbprint[SSL_THUMBPRINT_SIZE - 1] = '\0';
  if (SSLThumbprintsEqual(param->expectedThumbprint, param->computedThumbprint)) {
    param->state |= STATE_THUMBPRINT_MATCHES;
  }
  param->state |= STATE_CHECK_CHAIN;
}

}  // namespace

std::string SSLAddressText(const unsigned char *bytes, int length) {
  char text[64] = "";
  if (length == 4) {
    snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (length == 16) {
    size_t at = 0;
    for (int i = 0; i < 16; i += 2) {
      // Two bytes make one group: 20 01 becomes "2001:" and 00 01 becomes "1:". Eight groups take
      // at most 40 characters, well within the buffer.
      at += static_cast<size_t>(
          snprintf(text + at, sizeof text - at, "%X:", (bytes[i] << 8) | bytes[i + 1]));
    }
    // Replaces the colon after the last group.
    text[at - 1] = '\0';
  }
  return text;
}

bool SSLMatchHostName(const char *pattern, const char *host) {
  if (pattern[0] == '*') {
    // A star must be the entire first label, so "*" and "*w.example.com" match nothing.
    if (pattern[1] != '.') {
      return false;
    }
    pattern += 2;
    // The star stands for one whole label of the host: not an empty one, and one of host
    // characters like the rest.
    const char *dot = strchr(host, '.');
    if (dot == nullptr || dot == host) {
      return false;
    }
    for (const char *at = host; at < dot; at++) {
      if (!SSLIsHostChar(static_cast<unsigned char>(*at))) {
        return false;
      }
    }
    host = dot + 1;
  }
  for (; *pattern != '\0' && *host != '\0'; pattern++, host++) {
    unsigned char p = static_cast<unsigned char>(*pattern);
    unsigned char h = static_cast<unsigned char>(*host);
    if (!SSLIsHostChar(p) || !SSLIsHostChar(h) || tolower(p) != tolower(h)) {
      return false;
    }
  }
  // Both must end together; otherwise "example.com" would match "example.com.au".
  return *pattern == '\0' && *host == '\0';
}

// Clearing the state makes the next callback run SSLVerifyInit again. If no callback comes, the
// record keeps saying refused.
void SSLVerifyStart(SSLVerifyParam *verifyParam) {
  verifyParam->state = 0;
  verifyParam->result = SSL_VERIFY_RESULT_REFUSED;
  verifyParam->trusted = false;
}

// Writes the SHA-1 digest as hexadecimal pairs separated by colons. On failure the buffer holds an
// empty string, provided it has any room.
bool SSL_GetCertThumbprint(X509 *certificate, char *buffer, size_t size) {
  if (size > 0) {
    buffer[0] = '\0';
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Each byte needs three characters, the first using its spare one for the terminator: 20 bytes
  // take 2 + 19 * 3 = 59 characters plus the NUL, which is exactly 3 * 20.
  if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), digest, &length) != 1 ||
      length == 0 || size < 3 * static_cast<size_t>(length)) {
    return false;
  }
  size_t at = 0;
  for (unsigned int i = 0; i < length; i++) {
    at +=
        static_cast<size_t>(snprintf(buffer + at, size - at, i == 0 ? "%02X" : ":%02X", digest[i]));
  }
  return true;
}

bool SSL_GetContextThumbprint(SSL_CTX *context, char *buffer, size_t size) {
  if (size > 0) {
    buffer[0] = '\0';
  }
  // A temporary connection inherits the context's certificate and gives access to it. The
  // certificate is only borrowed, so it must be digested before SSL_free.
  SSL *ssl = SSL_new(context);
  if (ssl == nullptr) {
    return false;
  }
  bool ok = SSL_GetCertThumbprint(SSL_get_certificate(ssl), buffer, size);
  SSL_free(ssl);
  return ok;
}

// Returns a new record with the encoded certificate and its thumbprint, to be released with
// SSL_FreeCertRecord, or null on failure.
SSLCertRecord *SSL_GetDERCert(X509 *certificate) {
  auto *record = static_cast<SSLCertRecord *>(Util_SafeCalloc(1, sizeof(SSLCertRecord)));
  int length = i2d_X509(certificate, nullptr);
  if (length > 0) {
    record->der = static_cast<uint8_t *>(Util_SafeMalloc(static_cast<size_t>(length)));
    // The second i2d_X509 call moves the pointer it is given past the written bytes, so it gets a
    // copy and record->der keeps the start.
    unsigned char *at = record->der;
    record->derLength = i2d_X509(certificate, &at);
  }
  // Also catches a failed sizing call above, since derLength is then still 0 from the zeroed
  // allocation.
  if (record->derLength <= 0 ||
      !SSL_GetCertThumbprint(certificate, record->thumbprint, sizeof record->thumbprint)) {
    Warning("%s: SSL_GetCertThumbprint failed.\n", "SSL_GetDERCert");
    SSL_FreeCertRecord(record);
    return nullptr;
  }
  return record;
}

SSLCertRecord *SSL_CopyCertRecord(const SSLCertRecord *record) {
  auto *copy = static_cast<SSLCertRecord *>(Util_SafeMalloc(sizeof(SSLCertRecord)));
  *copy = *record;
  // The assignment above copied the pointer too; a buffer of its own lets both records be freed
  // independently.
  copy->der = static_cast<uint8_t *>(Util_SafeMalloc(static_cast<size_t>(record->derLength)));
  memcpy(copy->der, record->der, static_cast<size_t>(record->derLength));
  return copy;
}

// Accepts null, and a record whose encoding failed and whose der is still null.
void SSL_FreeCertRecord(SSLCertRecord *record) {
  if (record != nullptr) {
    free(record->der);
    free(record);
  }
}

// The chain runs from the peer's certificate at index 0 up to the top. The result is borrowed from
// the store context and must not be freed; it is null while no chain exists.
X509 *SSL_GetChainLeaf(X509_STORE_CTX *storeContext) {
  STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeContext);
  if (chain != nullptr && sk_X509_num(chain) > 0) {
    return sk_X509_value(chain, 0);
  }
  return nullptr;
}

X509 *SSL_GetChainTop(X509_STORE_CTX *storeContext) {
  STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeContext);
  if (chain == nullptr || sk_X509_num(chain) == 0) {
    return nullptr;
  }
  return sk_X509_value(chain, sk_X509_num(chain) - 1);
}

// Finds the record that SSL_ConnectWithContext hung on the connection and lets SSL_VerifyCbHelper
// decide; OpenSSL's own verdict counts only when there is no record.
int SSL_VerifyCallback(int preverifyOk, X509_STORE_CTX *storeContext) {
  auto *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *param =
      ssl != nullptr
          ? static_cast<SSLVerifyParam *>(SSL_get_ex_data(ssl, sslState.verifyExDataIndex))
          : nullptr;
  if (param == nullptr) {
    return preverifyOk;
  }
  return SSL_VerifyCbHelper(storeContext, param) ? 1 : 0;
}

// Called for each report OpenSSL makes during the handshake; returning false ends it. The record
// always describes the latest decision.
bool SSL_VerifyCbHelper(X509_STORE_CTX *storeContext, SSLVerifyParam *param) {
  if ((param->state & STATE_STARTED) == 0) {
    SSLVerifyInit(storeContext, param);
  }

  bool ok = false;
  // The first chain error clears this bit. A later report of X509_V_OK for another certificate
  // then leaves "ok" false and cannot undo the earlier failure; it also means one chain error at
  // most is added to the message.
  if ((param->state & STATE_CHECK_CHAIN) != 0) {
    int error = X509_STORE_CTX_get_error(storeContext);
    if (error == X509_V_OK) {
      ok = true;
    } else {
      SSLVerifyAddProblem(param, X509_verify_cert_error_string(error), SSLVerifyErrorFlags(error));
      param->state &= ~STATE_CHECK_CHAIN;
    }
  }
  ok = ok || (param->state & STATE_TRUSTED_BY_POLICY) != 0;

  bool hostMatches = (param->state & STATE_HOST_MATCHES) != 0;
  // A self-signed certificate with the expected thumbprint passes here with "trusted" false and
  // the result THUMBPRINT. The problems are wiped because an accepted certificate should not carry
  // them.
  if ((ok && hostMatches) || (param->state & STATE_THUMBPRINT_MATCHES) != 0) {
    param->trusted = ok;
    param->problems = 0;
    param->message[0] = '\0';
    param->result = ok && hostMatches ? SSL_VERIFY_RESULT_VERIFIED : SSL_VERIFY_RESULT_THUMBPRINT;
    return true;
  }

  param->trusted = ok;
  param->result = SSL_VERIFY_RESULT_REFUSED;
  // Comes before the global switch, so the result names the caller's choice even when verification
  // is disabled as well. Problems and message are kept for the caller.
  if (param->trustMode == 1) {
    Warning("%s: Certificate of \"%s\" accepted despite its problems, as the caller asked\n",
            "SSL_VerifyCbHelper", param->hostName);
    param->result = SSL_VERIFY_RESULT_TRUST_MODE;
    return true;
  }
  if (SSL_VerifyCertificatesEnabled()) {
    return false;
  }
  Warning(
      "%s: Certificate verification is disabled, so connection will proceed despite the "
      "error\n",
      "SSL_VerifyCbHelper");
  param->result = SSL_VERIFY_RESULT_DISABLED;
  return true;
}

// Looks at the first common name in the subject and applies the wildcard rules of
// SSLMatchHostName.
bool SSL_MatchX509SubjectName(X509 *certificate, const char *hostName) {
  X509_NAME *subject = X509_get_subject_name(certificate);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    return false;
  }
  ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  const char *text = reinterpret_cast<const char *>(ASN1_STRING_data(data));
  int length = ASN1_STRING_length(data);
  // A NUL inside the name would make C string functions see just its beginning: "a.example"
  // followed by NUL and ".other" has length 16 but strlen 9.
  if (length < 0 || strlen(text) != static_cast<size_t>(length)) {
    Warning(
        "%s: Certificate with embedded NUL in the CN rejected: CN is \"%s\", yet length is "
        "claimed as %u.\n",
        "SSL_MatchX509SubjectName", text, static_cast<unsigned>(length));
    return false;
  }
  char commonName[kCommonNameSize];
  if (X509_NAME_get_text_by_NID(subject, NID_commonName, commonName, sizeof commonName) < 0) {
    return false;
  }
  return SSLMatchHostName(commonName, hostName);
}

// Collects problem flags without deciding anything. 0 means nothing was found, verification is
// disabled, or the expected thumbprint matched.
uint64_t SSL_GetCertErrors(X509_STORE_CTX *storeContext, X509 *certificate, const char *hostName,
                           const char *expectedThumbprint) {
  static const char *const function = "SSL_GetCertErrors";
  if (!SSL_VerifyCertificatesEnabled()) {
    return 0;
  }
  char thumbprint[SSL_THUMBPRINT_SIZE];
  if (!SSL_GetCertThumbprint(certificate, thumbprint, sizeof thumbprint)) {
    Warning("%s: SSL_GetCertThumbprint failed.\n", function);
    return SSLCertProblem(SSL_CERT_PROBLEM_INTERNAL);
  }
  uint64_t problems = 0;
  long version = X509_get_version(certificate);
  // The encoded version counts from zero, so 2 is X.509 version 3; the log line adds 1 for the
  // same reason.
  if (version != 2) {
    Warning("%s: X509 certificate for '%s' has version %ld (0x%lx)\n", function, hostName,
            version + 1, static_cast<unsigned long>(version));
    problems |= SSLCertProblem(SSL_CERT_PROBLEM_NOT_V3);
  }
  EVP_PKEY *key = X509_get_pubkey(certificate);
  if (key == nullptr) {
    Warning("%s: Failed to get EVP_PKEY from X509 cert for '%s'.\n", function, hostName);
    problems |= SSLCertProblem(SSL_CERT_PROBLEM_INTERNAL);
  } else {
    if (EVP_PKEY_get_bits(key) <= 1022) {
      problems |= SSLCertProblem(SSL_CERT_PROBLEM_WEAK_KEY);
    }
    // X509_get_pubkey handed out a reference that must be given back.
    EVP_PKEY_free(key);
    // A list of accepted signature algorithms: one that is not in it, including one OpenSSL adds
    // later, is flagged.
    static const int safeDigests[] = {65,  113, 119, 416, 668, 669, 670,
                                      671, 793, 794, 795, 796, 802, 803};
    int nid = X509_get_signature_nid(certificate);
    bool safe = false;
    for (int candidate : safeDigests) {
      safe = safe || nid == candidate;
    }
    if (!safe) {
      Warning("%s: Certificate for '%s' uses unsafe digest algorithm (NID=%d)\n", function,
              hostName, nid);
      problems |= SSLCertProblem(SSL_CERT_PROBLEM_WEAK_DIGEST);
    }
  }
  // Drops the problems gathered so far and skips the checks below: an expected certificate is
  // accepted as it is.
  if (expectedThumbprint != nullptr && SSLThumbprintsEqual(expectedThumbprint, thumbprint)) {
    return 0;
  }
  if (X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0) {
    problems |= SSLCertProblem(SSL_CERT_PROBLEM_SELF_SIGNED);
  }
  if (!SSL_MatchX509SubjectName(certificate, hostName)) {
    problems |= SSLCertProblem(SSL_CERT_PROBLEM_HOST_MISMATCH);
  }
  // The store context is optional; without it only the certificate itself is examined.
  int error = storeContext != nullptr ? X509_STORE_CTX_get_error(storeContext) : X509_V_OK;
  Log("%s: CTX_get_error returned %d\n", function, error);
  if (error != X509_V_OK) {
    problems |= SSLVerifyErrorFlags(error);
    Warning("Certificate validation for '%s' failed: err = %d '%s'\n", hostName, error,
            X509_verify_cert_error_string(error));
  }
  return problems;
}

// A check for after the handshake, independent of any verification record. allowSelfSigned excuses
// just the two self-signed results, so an expired certificate is still refused.
bool SSL_CheckPeerCert(SSLSocket *socket, const char *hostName, bool allowSelfSigned) {
  if (socket->ssl == nullptr) {
    Warning("SSL: Could not get the peer certificate\n");
    return false;
  }
  long result = SSL_get_verify_result(socket->ssl);
  bool selfSigned = result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                    result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
  if (result != X509_V_OK && (!allowSelfSigned || !selfSigned)) {
    Warning("SSL: Peer certificate does not verify (%ld)\n", result);
    return false;
  }
  if (selfSigned) {
    Warning("SSL: Self signed certificate in chain\n");
  }
  // Returns a reference of our own, released below once the name has been copied out.
  X509 *peer = SSL_get1_peer_certificate(socket->ssl);
  if (peer == nullptr) {
    Warning("SSL: Could not get the peer certificate\n");
    return false;
  }
  char commonName[kCommonNameSize] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, commonName,
                            sizeof commonName);
  X509_free(peer);
  if (strcasecmp(commonName, hostName) != 0) {
    Warning("SSL: Peer common name does not match host (%s != %s)!\n", commonName, hostName);
    return false;
  }
  return true;
}

namespace {

// Allocated by SSL_SetVerifyCb and freed by SSL_ValidateCertCb as soon as the callback has
// answered.
struct SSLVerifyCbPair {
  SSLVerifyCb callback;
  void *data;
};

/* What the store's slot holds once its callback has answered. */
void *const kValidateAccepted = reinterpret_cast<void *>(1);
// Small numbers that no allocation returns, so the slot can hold either a pair or an answer.
void *const kValidateRefused = reinterpret_cast<void *>(2);

}  // namespace

// Adds the system's certificate locations to the context's store and routes verification through
// SSL_ValidateCertCb. The pair sits in the store's slot 0, where that function looks for it, so
// this must be done before the context's first handshake.
void SSL_SetVerifyCb(SSL_CTX *context, SSLVerifyCb callback, void *data) {
  Log("%s: ctx=%p func=%p data=%p\n", "SSL_SetVerifyCb", static_cast<void *>(context),
      reinterpret_cast<void *>(callback), data);
  X509_STORE *store = SSL_CTX_get_cert_store(context);
  X509_LOOKUP *file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (file != nullptr) {
    X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
  }
  X509_LOOKUP *directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directory != nullptr) {
    X509_LOOKUP_add_dir(directory, "/etc/ssl/certs", X509_FILETYPE_PEM);
  }
  ERR_clear_error();  // a missing default file is no failure here
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, SSL_ValidateCertCb);
  auto *pair = static_cast<SSLVerifyCbPair *>(Util_SafeMalloc(sizeof(SSLVerifyCbPair)));
  pair->callback = callback;
  pair->data = data;
  X509_STORE_set_ex_data(store, 0, pair);
}

// Asks the registered callback once and repeats its answer for later reports on the same store. It
// must be installed through SSL_SetVerifyCb, since an empty slot ends in NOT_REACHED.
int SSL_ValidateCertCb(int preverifyOk, X509_STORE_CTX *storeContext) {
  int depth = X509_STORE_CTX_get_error_depth(storeContext);
  // Certificates above the leaf pass unasked while they have no error. The callback is thus
  // consulted at the first error or, failing that, at the leaf, depth 0.
  if (preverifyOk && depth > 0) {
    return 1;
  }
  X509_STORE *store = X509_STORE_CTX_get0_store(storeContext);
  void *slot = X509_STORE_get_ex_data(store, 0);
  int ret;
  if (slot == kValidateRefused) {
    ret = 0;
  } else if (slot == kValidateAccepted) {
    ret = 1;
  } else if (slot != nullptr) {
    auto *pair = static_cast<SSLVerifyCbPair *>(slot);
    bool accepted =
        pair->callback(storeContext, X509_STORE_CTX_get0_cert(storeContext), pair->data);
    free(pair);
    // Overwrites the pointer just freed, so that the next report finds the answer instead.
    X509_STORE_set_ex_data(store, 0, accepted ? kValidateAccepted : kValidateRefused);
    ret = accepted ? 1 : 0;
  } else {
    NOT_REACHED();
  }
  if (ret == 1 && !preverifyOk) {
    Log("%s: overriding certificate error %d at depth %d.\n", "SSL_ValidateCertCb",
        X509_STORE_CTX_get_error(storeContext), depth);
    // Returning 1 lets the handshake go on but leaves the error recorded. Clearing it makes
    // SSL_get_verify_result, and so SSL_CheckPeerCert, see X509_V_OK.
    X509_STORE_CTX_set_error(storeContext, X509_V_OK);
  }
  Log("%s: ok=%d state=%p ret=%d\n", "SSL_ValidateCertCb", preverifyOk, slot, ret);
  return ret;
}
