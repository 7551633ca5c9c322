/*
 * Test support: a fixture for tests that speak TLS on the loopback address. The certificates are
 * made once per suite; each case binds OpenSSL, trusts the test CA, bounds handshakes to 10 s
 * and collects the log, and leaves the SSL layer's settings as it found them.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "logCollector.h"
#include "ssl.h"
#include "testCertificates.h"

class TlsTest : public CertificateSuite {
 protected:
  void SetUp() override {
    SSL_Init(nullptr, nullptr, nullptr);
    SSL_SetHandshakeTimeLimit(10);
    ASSERT_TRUE(SSL_LoadVerifyLocations(nullptr, certificates->Path("ca.crt").c_str(), nullptr));
    log_ = std::make_unique<LogCollector>();
  }

  void TearDown() override {
    log_.reset();
    SSL_SetVerifyCertificates(0);
    SSL_SetVerifyCertificatesDefault(1);
    SSL_SetRequireServerCert(true);
    SSL_SetHandshakeTimeLimit(120);
    SSL_Exit();
  }

  bool Logged(const std::string &text) const { return log_->Has(text); }
  std::string AllLogged() const { return log_->All(); }

  std::unique_ptr<LogCollector> log_;
};
