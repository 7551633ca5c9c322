/*
 * The process-wide certificate verification policy that client handshakes read.
 */
#include <atomic>

#include "ssl.h"

namespace {

// 1 forces verification on, -1 forces it off, and any other value, such as the initial 0, defers
// to verifyCertificatesDefault.
std::atomic<int32_t> verifyCertificates{0};
std::atomic<int32_t> verifyCertificatesDefault{1};

}  // namespace

void SSL_SetVerifyCertificates(int32_t setting) {
  verifyCertificates.store(setting);
}

int32_t SSL_GetVerifyCertificates(void) {
  return verifyCertificates.load();
}

void SSL_SetVerifyCertificatesDefault(int32_t setting) {
  verifyCertificatesDefault.store(setting);
}

int32_t SSL_GetVerifyCertificatesDefault(void) {
  return verifyCertificatesDefault.load();
}

bool SSL_VerifyCertificatesEnabled(void) {
  // Loaded once, so both comparisons judge the same value even if another thread stores meanwhile.
  int32_t setting = verifyCertificates.load();
  if (setting == 1) {
    return true;
  }
  if (setting == -1) {
    return false;
  }
  // Only exactly 1 enables: a default of 2 gives false.
  return verifyCertificatesDefault.load() == 1;
}
