/*
 * Test support: an NFC server loop on one end of a loopback session pair, serving a scratch
 * directory, and the raw client end the tests speak through, with the requests they send.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diskLibTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcPutJournalSandbox.h"
#include "nfcSessionPair.h"

class NfcServerFixture : public ::testing::Test {
 protected:
  /* Allows the paths of the tree at root_ only. */
  static bool AllowUnder(void *data, const char *path, uint32_t) {
    const std::string *root = static_cast<const std::string *>(data);
    return strncmp(path, root->c_str(), root->size()) == 0 &&
           (path[root->size()] == '/' || path[root->size()] == '\0');
  }

  /* Whether the program links the disk library, which the NFC library then starts. */
  virtual bool BindsDiskLibrary() const { return true; }

  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    savedTimeouts_ = gNfcTimeouts;
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, BindsDiskLibrary()));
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
  /* A fresh session pair, the old one's server loop (if any) gone. */
  void NewPair() {
    Nfc_FreeSession(client_);
    if (serverThread_.joinable()) {
      serverThread_.join();
    }
    Nfc_FreeSession(server_);
    MakeNfcSessionPair(&client_, &server_);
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

  /* PUT_FILE of a file of kind (binary or text); the data then follows through the file layer. */
  void AnnouncePut(const std::string &dest, uint64_t size, uint32_t flags = 0,
                   uint32_t kind = NFC_FILE_RAW) {
    NfcPutFilePayload put = {};
    put.kind = kind;
    put.flags = flags;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.fileSize = size;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    Send(message, dest.c_str(), dest.size() + 1);
  }
  /* Sends the local file at source as file data. */
  void SendFileData(const std::string &source) {
    NfcFileHandle in = {};
    in.options.source = true;
    ASSERT_EQ(NfcFile_Open(client_, source.c_str(), 0, NFC_FILE_RAW, &in), NFC_SUCCESS);
    EXPECT_EQ(NfcFile_Send(&in, nullptr, nullptr), NFC_SUCCESS);
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
  }
  void AskGet(const std::string &source) {
    NfcGetFilePayload get = {NFC_FILE_RAW, static_cast<uint32_t>(source.size() + 1), 0};
    NfcMessage message;
    NfcEncodeGetFile(&message, &get);
    Send(message, source.c_str(), source.size() + 1);
  }

  /* A block of type with the name list of paths. */
  void SendNameList(uint32_t type, const std::vector<std::string> &paths, uint32_t flags = 0) {
    std::vector<const char *> names;
    for (const std::string &path : paths) {
      names.push_back(path.c_str());
    }
    uint32_t length = 0;
    uint8_t *list = NfcNameListBuild(names.data(), names.size(), &length);
    NfcNameListPayload payload = {length, flags, static_cast<uint16_t>(paths.size())};
    NfcMessage message;
    NfcEncodeNameList(&message, type, &payload);
    Send(message, list, length);
    free(list);
  }
  /* A file operation with its name list; the status reply and the failed indexes. */
  NfcFileOpStatusPayload FileOp(uint32_t type, const std::vector<std::string> &paths,
                                uint32_t flags, std::vector<uint16_t> *failed) {
    SendNameList(type, paths, flags);
    NfcMessage reply = Receive();
    NfcFileOpStatusPayload status = {};
    EXPECT_EQ(NfcMessageGetType(&reply), NFC_FILE_OP_STATUS);
    NfcDecodeFileOpStatus(&reply, &status);
    failed->clear();
    if (status.failureLength > 0) {
      std::vector<uint8_t> array(status.failureLength);
      EXPECT_EQ(NfcNet_Recv(client_, array.data(), array.size()), NFC_SUCCESS);
      std::vector<uint16_t> indexes(paths.size());
      size_t count = 0;
      EXPECT_TRUE(NfcFailureArrayParse(array.data(), status.failureLength, indexes.data(),
                                       indexes.size(), &count));
      failed->assign(indexes.begin(), indexes.begin() + count);
    }
    return status;
  }
  /* The status the server gives for the files information of source as kind. */
  uint32_t FilesInfoStatus(const std::string &source, uint32_t kind) {
    NfcMessage message;
    NfcEncodeU32Message(&message, NFC_GETFILES_INFO, 1);
    Send(message);
    NfcFileInfoRecord record = {};
    record.kind = kind;
    record.sourcePathLength = static_cast<uint32_t>(source.size() + 1);
    uint8_t raw[NFC_FILE_INFO_SIZE];
    NfcFileInfoEncode(&record, raw);
    EXPECT_EQ(NfcNet_Send(client_, raw, sizeof raw), NFC_SUCCESS);
    EXPECT_EQ(NfcNet_Send(client_, source.c_str(), source.size() + 1), NFC_SUCCESS);
    EXPECT_EQ(NfcNet_Recv(client_, raw, sizeof raw), NFC_SUCCESS);
    NfcFileInfoDecode(raw, &record);
    std::string path(record.sourcePathLength, '\0');
    EXPECT_EQ(NfcNet_Recv(client_, path.data(), path.size()), NFC_SUCCESS);
    NfcFilesInfo info = {};
    NfcFilesInfoFromRecord(&record, &info);
    return info.status;
  }

  TempDir dir_;
  std::string root_;
  NfcSession *client_ = nullptr;
  NfcSession *server_ = nullptr;
  std::thread serverThread_;
  NfcErrorCode serverResult_ = NFC_SUCCESS;
  NfcTimeouts savedTimeouts_;
};
