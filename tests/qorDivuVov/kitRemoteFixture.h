/*
 * Test support for the kit against another host, in one process: the stub management library
 * loaded, the kit and the NFC library started, and the authorization-service double handing each
 * granted connection to this system's own NFC server, which serves the files under root_.
 */
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "authdDouble.h"
#include "kitTestSupport.h"
#include "loopback.h"
#include "nfcBehindAuthd.h"
#include "nfcLib.h"
#include "testCertificates.h"

class KitRemoteFixture : public CertificateSuite {
 protected:
  void SetUp() override {
    KitOutput::Clear();
    library_ = dlopen("libqorDivuVovMell.so", RTLD_NOW);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto *mell = static_cast<StubMellState *>(dlsym(library_, "StubMell_State"));
    ASSERT_NE(mell, nullptr);
    *mell = StubMellState{};
    ASSERT_EQ(KitInit(nullptr), QOR_OK);
    started_ = true;
    SSL_SetHandshakeTimeLimit(10);
    ASSERT_TRUE(SSL_LoadVerifyLocations(nullptr, certificates->Path("ca.crt").c_str(), nullptr));
    savedTimeouts_ = gNfcTimeouts;
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    root_ = std::filesystem::canonical(dir_.path()).string();
    AuthdDouble::Options options;
    options.connections = connections_;
    options.body = [this](SSLSocket *socket) {
      nfc_behind_authd::Serve(socket, service_.get(), &root_);
    };
    service_ = std::make_unique<AuthdDouble>(certificates, options);
  }

  void TearDown() override {
    // The double serves its connections one after the other: those left unused end at once.
    for (int i = service_ != nullptr ? service_->ConnectionsServed() : connections_;
         i < connections_; i++) {
      close(loopback::Connect(service_->port()));
    }
    service_.reset();
    gNfcTimeouts = savedTimeouts_;
    if (started_) {
      QorDivuVov_Exit();
    }
    if (library_ != nullptr) {
      dlclose(library_);
    }
  }

  /* A connection to the double with a user name and password, which the caller keeps alive. */
  QorDivuVovConnection *Connect(std::string &user, std::string &password) {
    QorDivuVovConnectParams params{};
    params.serverName = const_cast<char *>("127.0.0.1");
    params.port = static_cast<uint32_t>(service_->port());
    params.credType = QORDIVUVOV_CRED_USERNAME_PASSWORD;
    params.credentials.text.userName = user.data();
    params.credentials.text.password = password.data();
    QorDivuVovConnection *connection = nullptr;
    EXPECT_EQ(QorDivuVov_Connect(&params, &connection), QOR_OK);
    return connection;
  }

  /* How many connections the double serves; set before SetUp. */
  int connections_ = 1;
  TempDir dir_;
  std::string root_;
  std::unique_ptr<AuthdDouble> service_;
  NfcTimeouts savedTimeouts_;
  void *library_ = nullptr;
  bool started_ = false;
};
