/*
 * Test support: an NFC server loop on one end of a loopback session pair, serving a scratch
 * directory, and the raw client end the tests speak through.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "diskLibTestSupport.h"
#include "nfcLibInt.h"
#include "nfcSessionPair.h"

class NfcServerFixture : public ::testing::Test {
 protected:
  /* Allows the paths of the tree at root_ only. */
  static bool AllowUnder(void *data, const char *path, uint32_t) {
    const std::string *root = static_cast<const std::string *>(data);
    return strncmp(path, root->c_str(), root->size()) == 0 &&
           (path[root->size()] == '/' || path[root->size()] == '\0');
  }

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    savedTimeouts_ = gNfcTimeouts;
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    MakeNfcSessionPair(&client_, &server_);
    root_ = std::filesystem::canonical(dir_.path()).string();
  }
  void TearDown() override {
    // Closing the client's socket ends the server's loop.
    Nfc_FreeSession(client_);
    if (serverThread_.joinable()) {
      serverThread_.join();
    }
    Nfc_FreeSession(server_);
    gNfcTimeouts = savedTimeouts_;
    Nfc_DivuVov_Exit();
  }

  void StartServer(bool withPermission = true) {
    if (withPermission) {
      Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
    }
    serverThread_ =
        std::thread([this] { serverResult_ = NfcServerLoop(server_, nullptr, nullptr); });
  }
  NfcErrorCode ServerResult() {
    serverThread_.join();
    return serverResult_;
  }

  void Send(const NfcMessage &message, const void *data = nullptr, size_t length = 0) {
    ASSERT_EQ(NfcSendMessage(client_, &message), NFC_SUCCESS);
    if (length > 0) {
      ASSERT_EQ(NfcNet_Send(client_, data, length), NFC_SUCCESS);
    }
  }
  NfcMessage Receive() {
    NfcMessage message;
    NfcInitMessage(&message, 0xFFFF);
    EXPECT_EQ(NfcGetMessage(client_, &message), NFC_SUCCESS);
    return message;
  }
  /* The text of an error reply the client just received. */
  std::string ErrorText(const NfcMessage &reply) {
    EXPECT_EQ(NfcMessageGetType(&reply), NFC_ERROR);
    std::string text(NfcMessageGetU32(&reply, 12), '\0');
    EXPECT_EQ(NfcNet_Recv(client_, text.data(), text.size()), NFC_SUCCESS);
    return text.c_str();
  }
  /* The code of an error reply, its text read. */
  uint32_t ErrorCode(const NfcMessage &reply) {
    ErrorText(reply);
    return NfcMessageGetU32(&reply, 8);
  }

  TempDir dir_;
  std::string root_;
  NfcSession *client_ = nullptr;
  NfcSession *server_ = nullptr;
  std::thread serverThread_;
  NfcErrorCode serverResult_ = NFC_SUCCESS;
  NfcTimeouts savedTimeouts_;
};
