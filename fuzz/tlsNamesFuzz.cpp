/*
 * Whether a peer's certificate names the host a client connects to: the subject's common name
 * and the alternative names (DNS names and addresses) against the host name, as the verify
 * callback judges them, and a certificate name pattern against a host name.
 *
 * Input: up to three parts separated by NUL bytes: the host name, a name pattern, a certificate
 * (DER).
 *
 * Invariants: a match needs a name of the certificate (or the pattern) that equals the host
 * without regard to case, or a "*." name whose rest equals the host past its first label; case
 * never decides; a pattern matches only host names of letters, digits, "-" and ".".
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzzTarget.h"
#include "ssl.h"

namespace {

void SetUp() {
  SSL_Init(nullptr, nullptr, nullptr);
}

std::string Lower(std::string text) {
  for (char &c : text) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string SwapCase(std::string text) {
  for (char &c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(isupper(u) ? tolower(u) : toupper(u));
  }
  return text;
}

/* Whether a certificate name may stand for the host: the same name, or "*." and the host's
 * name past its first label. */
bool MayName(const std::string &name, const std::string &host) {
  if (Lower(name) == Lower(host)) {
    return true;
  }
  if (name.size() < 2 || name[0] != '*' || name[1] != '.') {
    return false;
  }
  size_t dot = host.find('.');
  std::string rest = dot == std::string::npos ? std::string() : host.substr(dot + 1);
  return Lower(name.substr(2)) == Lower(rest);
}

/* Every name the certificate gives: its common names and alternative names. */
std::vector<std::string> Names(X509 *certificate) {
  std::vector<std::string> names;
  X509_NAME *subject = X509_get_subject_name(certificate);
  for (int index = -1; (index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0;) {
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    names.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
  }
  auto *alternatives = static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alternatives != nullptr && i < sk_GENERAL_NAME_num(alternatives); i++) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      names.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_data(name->d.dNSName)),
                         static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      names.push_back(SSLAddressText(ASN1_STRING_data(name->d.iPAddress),
                                     ASN1_STRING_length(name->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(alternatives);
  return names;
}

/* The verify callback's judgement of the certificate for the host: whether it is verified
 * (the chain itself counts as valid here). */
bool Verified(X509 *certificate, const std::string &host) {
  SSLVerifyParam param = {};
  snprintf(param.hostName, sizeof param.hostName, "%s", host.c_str());
  X509_STORE *store = X509_STORE_new();
  X509_STORE_CTX *context = X509_STORE_CTX_new();
  FUZZ_CHECK(store != nullptr && context != nullptr);
  FUZZ_CHECK(X509_STORE_CTX_init(context, store, certificate, nullptr) == 1);
  (void)SSL_VerifyCbHelper(context, &param);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  bool verified = param.result == SSL_VERIFY_RESULT_VERIFIED;
  if (!verified) {
    FUZZ_CHECK(param.result == SSL_VERIFY_RESULT_REFUSED ||
               param.result == SSL_VERIFY_RESULT_DISABLED);
  }
  return verified;
}

bool Run(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitInput(data, size, std::string(1, '\0'), 3);
  parts.resize(3);
  const std::string &host = parts[0];
  const std::string &pattern = parts[1];
  bool valid = false;

  if (host.size() < SSL_HOSTNAME_SIZE) {
    bool matched = SSLMatchHostName(pattern.c_str(), host.c_str());
    FUZZ_CHECK(matched == SSLMatchHostName(SwapCase(pattern).c_str(), host.c_str()));
    if (matched) {
      valid = true;
      FUZZ_CHECK(MayName(pattern, host));
      for (char c : host) {
        FUZZ_CHECK(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
      }
    }
  }

  const unsigned char *der = reinterpret_cast<const unsigned char *>(parts[2].data());
  X509 *certificate = d2i_X509(nullptr, &der, static_cast<long>(parts[2].size()));
  if (certificate != nullptr && !host.empty() && host.size() < SSL_HOSTNAME_SIZE) {
    valid = true;
    bool verified = Verified(certificate, host);
    FUZZ_CHECK(verified == Verified(certificate, SwapCase(host)));
    if (verified) {
      bool named = false;
      for (const std::string &name : Names(certificate)) {
        named = named || MayName(name, host);
      }
      FUZZ_CHECK(named);
    }
  }
  X509_free(certificate);
  return valid;
}

/* DER: a tag, its length and the content. */
std::string Der(uint8_t tag, const std::string &content) {
  std::string out(1, static_cast<char>(tag));
  size_t length = content.size();
  if (length < 0x80) {
    out += static_cast<char>(length);
  } else if (length < 0x100) {
    out += '\x81';
    out += static_cast<char>(length);
  } else {
    out += '\x82';
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
  }
  return out + content;
}

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

/* A name of one common name. */
std::string Name(const std::string &commonName) {
  std::string attribute = Der(0x06, Bytes({0x55, 0x04, 0x03})) + Der(0x0C, commonName);
  return Der(0x30, Der(0x31, Der(0x30, attribute)));
}

/* A certificate (not signed: the names are what counts here) with the common name, the DNS
 * alternative names and the IPv4 addresses given, in DER. Its key is the P-256 base point. */
std::string Certificate(const std::string &commonName, const std::vector<std::string> &dnsNames,
                        const std::vector<std::string> &addresses) {
  const std::string sha256WithRsa =
      Der(0x30,
          Der(0x06, Bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B})) + Der(0x05, ""));
  const std::string point =
      Bytes({0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5,
             0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4,
             0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96, 0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A,
             0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33,
             0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5});
  const std::string key =
      Der(0x30, Der(0x30, Der(0x06, Bytes({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01})) +
                              Der(0x06, Bytes({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}))) +
                    Der(0x03, std::string(1, '\0') + point));
  std::string alternatives;
  for (const std::string &dns : dnsNames) {
    alternatives += Der(0x82, dns);
  }
  for (const std::string &address : addresses) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    alternatives += Der(0x87, Bytes({static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                     static_cast<uint8_t>(c), static_cast<uint8_t>(d)}));
  }
  std::string extensions;
  if (!alternatives.empty()) {
    std::string extension =
        Der(0x06, Bytes({0x55, 0x1D, 0x11})) + Der(0x04, Der(0x30, alternatives));
    extensions = Der(0xA3, Der(0x30, Der(0x30, extension)));
  }
  const std::string validity = Der(0x30, Der(0x17, "260101000000Z") + Der(0x17, "270101000000Z"));
  const std::string tbs =
      Der(0x30, Der(0xA0, Der(0x02, Bytes({2}))) + Der(0x02, Bytes({7})) + sha256WithRsa +
                    Name(commonName) + validity + Name(commonName) + key + extensions);
  return Der(0x30, tbs + sha256WithRsa + Der(0x03, std::string(1, '\0') + std::string(64, 's')));
}

std::vector<std::string> Seeds() {
  const std::string nul(1, '\0');
  return {
      "esx1.example.com" + nul + "*.example.com" + nul +
          Certificate("esx1.example.com", {"esx1.example.com", "*.lab.example.com"}, {}),
      "host.lab.example.com" + nul + "HOST.lab.example.com" + nul +
          Certificate("other", {"*.lab.example.com"}, {"10.0.0.1"}),
      "10.0.0.1" + nul + "10.0.0.1" + nul + Certificate("*.example.com", {}, {"10.0.0.1"}),
  };
}

}  // namespace

OSTREL_FUZZ_TARGET("tlsNames", SetUp, Run, Seeds)
