/*
 * The NFC file layer over a loopback session pair: the file-data framing, binary and text files
 * sent and received, overwrite rules, and transfers that fail part-way.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "freeWatch.h"
#include "logCollector.h"
#include "loopback.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcPutJournalSandbox.h"
#include "nfcSessionPair.h"
#include "ssl.h"

namespace {

// A missing file reads as an empty string, so tests that expect an empty file check its existence
// as well.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed at the end of the statement, so the data are in the file
// before the next line runs.
void WriteAll(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Gives each test a directory of its own and two connected sessions. Sources are opened on sender_
// and destinations on receiver_, so a transfer crosses the loopback connection though both ends
// live in one process.
class NfcFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a peer that has gone then returns an error instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    // The timeouts are global to the process. They are saved before Nfc_Init so that TearDown can
    // put them back for the tests that follow.
    savedTimeouts_ = gNfcTimeouts;
    Nfc_Init(4, -1, -1, 5000, 2000, -1, -1, -1, nullptr, false);
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/nfcFileTest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    MakeNfcSessionPair(&sender_, &receiver_);
  }

  void TearDown() override {
    gNfcTimeouts = savedTimeouts_;
    Nfc_FreeSession(sender_);
    Nfc_FreeSession(receiver_);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  /* Files left in the directory besides the given ones (temporary files above all). */
  size_t FileCount() const {
    // Counts every entry, the test's own sources included, so the expected numbers cover these
    // too.
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
      (void)entry;
      count++;
    }
    return count;
  }

  NfcErrorCode OpenSource(NfcFileHandle *handle, const std::string &path, uint32_t type) {
    *handle = {};
    // This option makes the handle one to read from; OpenDestination leaves it unset. Both helpers
    // clear the handle first, so a test can use one variable for several files in turn.
    handle->options.source = true;
    return NfcFile_Open(sender_, path.c_str(), 0, type, handle);
  }

  NfcErrorCode OpenDestination(NfcFileHandle *handle, const std::string &path, uint32_t type,
                               uint32_t flags) {
    *handle = {};
    handle->options.createFlags = flags;
    return NfcFile_Open(receiver_, path.c_str(), 0, type, handle);
  }

  /* Sends source to destination; the receive's code, the close's code in *closed. */
  NfcErrorCode Transfer(const std::string &source, const std::string &dest, uint32_t type,
                        uint32_t flags, NfcErrorCode *closed) {
    NfcFileHandle in;
    NfcFileHandle out;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(OpenSource(&in, source, type), NFC_SUCCESS);
    NfcErrorCode opened = OpenDestination(&out, dest, type, flags);
    // A refused destination ends here, before the sending thread starts. Nothing has gone onto the
    // wire, so the same session pair can serve the next transfer.
    if (opened != NFC_SUCCESS) {
      NfcFileCloseBackend(&in);
      NfcFile_DestroyHandle(&in);
      NfcFile_DestroyHandle(&out);
      *closed = opened;
      return opened;
    }
    // Atomic because the sending thread sets it while the loop below reads it.
    std::atomic<bool> sent{false};
    // Both ends must run at once: on a single thread, a large file would fill the socket buffers
    // and the send would wait for a reader that never starts.
    std::thread sending([&] {
      NfcFile_Send(&in, nullptr, nullptr);
      sent = true;
    });
    NfcErrorCode received = NfcFile_Receive(&out, nullptr, nullptr);
    // A receiver that gave up drains what the sender still has on its way.
    int fd = SSL_GetFd(static_cast<NfcNetTcpHandle *>(receiver_->netHandle)->socket);
    // Without this loop, a sender blocked on a full socket would never finish and the join would
    // hang. The 50 ms poll lets the flag be looked at again when no data arrive, and a closed or
    // failing socket ends the loop.
    while (received != NFC_SUCCESS && !sent) {
      struct pollfd waitFor = {fd, POLLIN, 0};
      char sink[65536];
      if (poll(&waitFor, 1, 50) == 1 && read(fd, sink, sizeof sink) <= 0) {
        break;
      }
    }
    // The thread uses the source handle until it ends, so the join comes before that handle is
    // closed and destroyed.
    sending.join();
    *closed = NfcFileCloseBackend(&out);
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    NfcFile_DestroyHandle(&out);
    return received;
  }

  /* Raw bytes from the sender's side of the pair. */
  void SendRaw(const void *data, size_t length) {
    ASSERT_EQ(NfcNet_Send(sender_, data, length), NFC_SUCCESS);
  }

  // Sends a message of the given type and then the 8-byte file-data head, magic and length each
  // low byte first. The length is only a claim: the caller sends the data separately, or too
  // little of it, to test the receiver. A length of 65 goes out as 41 00 00 00 in hex.
  void SendHead(uint32_t type, uint32_t magic, uint32_t length) {
    NfcMessage message;
    NfcInitMessage(&message, type);
    SendRaw(message.bytes, sizeof message.bytes);
    uint8_t head[8];
    for (int i = 0; i < 4; i++) {
      head[i] = static_cast<uint8_t>(magic >> (8 * i));
      head[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    SendRaw(head, sizeof head);
  }

  std::string dir_;
  NfcSession *sender_ = nullptr;
  NfcSession *receiver_ = nullptr;
  NfcTimeouts savedTimeouts_;
};

TEST(NfcFileHandleTest, ThePassPhraseIsWipedBeforeItIsFreed) {
  // The handle is given up to NfcFile_CloseAndFreeHandle below, so the test does not free it. It
  // is never opened; only the pass phrase is set.
  auto *handle = static_cast<NfcFileHandle *>(calloc(1, sizeof(NfcFileHandle)));
  ASSERT_NE(handle, nullptr);
  const std::string phrase = "correct horse battery";
  handle->options.diskText = strdup(phrase.c_str());
  // The watch has to be in place before the free, since the memory may not be read afterwards. It
  // covers the 21 characters of the phrase without the NUL.
  FreeWatch watch(handle->options.diskText, phrase.size());
  NfcFile_CloseAndFreeHandle(handle);
  ASSERT_TRUE(watch.Freed());
  EXPECT_EQ(watch.Contents(), std::string(phrase.size(), '\0'));
}

}  // namespace

TEST_F(NfcFileTest, FramingRefusesABadMagicAnOversizeBlockAndAShortStream) {
  LogCollector log;
  uint8_t buffer[64];

  // No data follow this head though it claims 4 bytes. The refusal must come from the magic alone,
  // which leaves the stream at the start of the next message.
  SendHead(NFC_FILE_DATA, 0xABCDEFAC, 4);
  NfcMessage message;
  // NfcGetMessage takes the message block off the stream; NfcFile_RecvMessage then expects to find
  // the 8-byte head next.
  ASSERT_EQ(NfcGetMessage(receiver_, &message), NFC_SUCCESS);
  // Passes the buffer's capacity in by pointer, and is set anew before each call.
  uint32_t length = sizeof buffer;
  EXPECT_EQ(NfcFile_RecvMessage(receiver_, buffer, &length), NFC_INVALID_REQUEST);
  EXPECT_TRUE(log.Has("File header magic mismatch"));

  // One byte more than the capacity: refused before any data is read.
  SendHead(NFC_FILE_DATA, NFC_FILE_DATA_MAGIC, sizeof buffer + 1);
  // Four bytes in place of the 65 announced. Reading them back below proves that the refusal took
  // nothing beyond the head.
  SendRaw("next", 4);
  ASSERT_EQ(NfcGetMessage(receiver_, &message), NFC_SUCCESS);
  length = sizeof buffer;
  EXPECT_EQ(NfcFile_RecvMessage(receiver_, buffer, &length), NFC_INVALID_REQUEST);
  EXPECT_TRUE(log.Has("file data block too big"));
  char next[4];
  ASSERT_EQ(NfcNet_Recv(receiver_, next, 4), NFC_SUCCESS);
  EXPECT_EQ(std::string(next, 4), "next");

  // A length past what the stream holds: an error once the peer is gone, nothing more.
  SendHead(NFC_FILE_DATA, NFC_FILE_DATA_MAGIC, 40);
  SendRaw("only ten..", 10);
  // Closes only the sending direction, so the receiver meets the end of the stream after 10 of 40
  // bytes instead of waiting for more. The sender can send nothing after this, which is why this
  // case comes last.
  shutdown(SSL_GetFd(static_cast<NfcNetTcpHandle *>(sender_->netHandle)->socket), SHUT_WR);
  ASSERT_EQ(NfcGetMessage(receiver_, &message), NFC_SUCCESS);
  length = sizeof buffer;
  EXPECT_EQ(NfcFile_RecvMessage(receiver_, buffer, &length), NFC_NETWORK_ERROR);
}

// Compares the addresses of the operation tables. Types 4 and 6 share one, as do 3 and 5, and a
// type without a table gives null.
TEST_F(NfcFileTest, KindsByType) {
  EXPECT_EQ(NfcFileGetOps(0), &rawFileOps);
  EXPECT_EQ(NfcFileGetOps(1), &txtFileOps);
  EXPECT_EQ(NfcFileGetOps(4), &dskFileOps);
  EXPECT_EQ(NfcFileGetOps(6), &dskFileOps);
  EXPECT_EQ(NfcFileGetOps(3), &deltaDskFileOps);
  EXPECT_EQ(NfcFileGetOps(5), &deltaDskFileOps);
  EXPECT_EQ(NfcFileGetOps(7), nullptr);
  // An unknown type still gets a text, though it has no table to ask.
  EXPECT_STREQ(NfcFileErrorText(9, 0), "Error for invalid/unknown file type");
  EXPECT_STREQ(NfcFileErrorText(1, 1), "End of file");
  // This entry may be null, so code that goes through the table has to test it before a call.
  EXPECT_EQ(deltaDskFileOps.subCodeText, nullptr);
}

TEST_F(NfcFileTest, BinaryFilesArriveWholeAndOverwriteOnlyWhenAsked) {
  std::string data(700000, '\0');
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char &c : data) {
    c = static_cast<char>(random());
  }
  WriteAll(Path("source"), data);
  NfcErrorCode closed;
  ASSERT_EQ(Transfer(Path("source"), Path("dest"), NFC_FILE_RAW, 0, &closed), NFC_SUCCESS);
  EXPECT_EQ(closed, NFC_SUCCESS);
  EXPECT_EQ(ReadAll(Path("dest")), data);
  // Only the source and the destination: no temporary file outlives the transfer.
  EXPECT_EQ(FileCount(), 2u);

  WriteAll(Path("old"), "old content");
  // Without the overwrite flag the destination is refused when it is opened, before any data are
  // sent, and the old content stays.
  EXPECT_EQ(Transfer(Path("source"), Path("old"), NFC_FILE_RAW, 0, &closed), NFC_WOULD_OVERWRITE);
  EXPECT_EQ(ReadAll(Path("old")), "old content");
  ASSERT_EQ(Transfer(Path("source"), Path("old"), NFC_FILE_RAW, NFC_FILE_CREATE_OVERWRITE, &closed),
            NFC_SUCCESS);
  EXPECT_EQ(closed, NFC_SUCCESS);
  EXPECT_EQ(ReadAll(Path("old")), data);

  // An empty file is one empty data message; the destination exists and is empty.
  WriteAll(Path("empty"), "");
  ASSERT_EQ(Transfer(Path("empty"), Path("empty.copy"), NFC_FILE_RAW, 0, &closed), NFC_SUCCESS);
  // Needed beside the content check, since ReadAll gives an empty string for a missing file too.
  EXPECT_TRUE(std::filesystem::exists(Path("empty.copy")));
  EXPECT_EQ(ReadAll(Path("empty.copy")), "");
  // The source, its two copies, the empty file and its copy.
  EXPECT_EQ(FileCount(), 5u);
}

TEST_F(NfcFileTest, ATransferThatStopsPartWayLeavesNoPartialFile) {
  // The sender ends the session in the middle of the file.
  WriteAll(Path("kept"), "old content");
  // One destination does not exist yet and the other holds older content; giving up must leave
  // both as they were.
  for (const char *dest : {"fresh", "kept"}) {
    NfcFileHandle out;
    ASSERT_EQ(OpenDestination(&out, Path(dest), NFC_FILE_RAW, NFC_FILE_CREATE_OVERWRITE),
              NFC_SUCCESS);
    std::string half(1000, 'x');
    // A single small message fits in the socket's buffer, so it can be sent from this thread
    // before the receive begins.
    ASSERT_EQ(NfcFile_SendMessage(sender_, half.data(), static_cast<uint32_t>(half.size())),
              NFC_SUCCESS);
    NfcMessage end;
    NfcEncodeU32Message(&end, NFC_SESSION_COMPLETE, 0);
    // Arrives where the receiver expects more file data, and ends the receive as cancelled.
    ASSERT_EQ(NfcSendMessage(sender_, &end), NFC_SUCCESS);
    EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_CANCELLED);
    // Drops what was received so far. For "kept" the old file must survive this, so it is the
    // unfinished copy that goes and not the destination.
    EXPECT_EQ(NfcFile_Delete(&out), NFC_SUCCESS);
    NfcFile_DestroyHandle(&out);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("fresh")));
  EXPECT_EQ(ReadAll(Path("kept")), "old content");
  EXPECT_EQ(FileCount(), 1u);

  // Any other block in the middle is an invalid request.
  NfcFileHandle out;
  ASSERT_EQ(OpenDestination(&out, Path("fresh"), NFC_FILE_RAW, 0), NFC_SUCCESS);
  NfcMessage ping;
  NfcInitMessage(&ping, NFC_PING);
  ASSERT_EQ(NfcSendMessage(sender_, &ping), NFC_SUCCESS);
  EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_INVALID_REQUEST);
  // Here the handle is closed and not deleted, and the count below shows that closing after a
  // failed receive leaves no partial file either.
  NfcFileCloseBackend(&out);
  NfcFile_DestroyHandle(&out);
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(NfcFileTest, AWriteThatFailsPartWayKeepsTheOldFile) {
  std::string data(400000, 'd');
  // Written before the limit is set, because the source itself is longer than the limit allows.
  WriteAll(Path("source"), data);
  WriteAll(Path("kept"), "old content");
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  // By default this signal ends the process when a write passes the size limit; ignored, it lets
  // the write fail with an error that the receiver can report.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. At 100000 bytes
  // the 400000-byte transfer fails part-way and not at its first write.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  NfcErrorCode closed;
  NfcErrorCode received =
      Transfer(Path("source"), Path("kept"), NFC_FILE_RAW, NFC_FILE_CREATE_OVERWRITE, &closed);
  // The limit holds for the whole process, so it is put back before the checks, even when the
  // transfer went wrong.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_NE(received, NFC_SUCCESS);
  EXPECT_EQ(ReadAll(Path("kept")), "old content");
  EXPECT_EQ(FileCount(), 2u);  // no temporary file left
}

TEST_F(NfcFileTest, TextLinesTakeTheReceiversLineEnds) {
  WriteAll(Path("dos.txt"), "first\r\nsecond\r\n\r\nlast without end");
  NfcErrorCode closed;
  ASSERT_EQ(Transfer(Path("dos.txt"), Path("unix.txt"), NFC_FILE_TEXT, 0, &closed), NFC_SUCCESS);
  EXPECT_EQ(closed, NFC_SUCCESS);
  // The sender's "\r\n" does not reach the file, empty lines are kept, and the last line gains an
  // end it did not have.
  EXPECT_EQ(ReadAll(Path("unix.txt")), "first\nsecond\n\nlast without end\n");
  ASSERT_EQ(Transfer(Path("unix.txt"), Path("win.txt"), NFC_FILE_TEXT, NFC_FILE_CREATE_WINDOWS_EOL,
                     &closed),
            NFC_SUCCESS);
  EXPECT_EQ(ReadAll(Path("win.txt")), "first\r\nsecond\r\n\r\nlast without end\r\n");
  EXPECT_EQ(Transfer(Path("unix.txt"), Path("win.txt"), NFC_FILE_TEXT, 0, &closed),
            NFC_WOULD_OVERWRITE);

  // Reading by hand: the end is reported, and a line that fills the buffer is refused.
  NfcFileHandle in;
  ASSERT_EQ(OpenSource(&in, Path("unix.txt"), NFC_FILE_TEXT), NFC_SUCCESS);
  char line[64];
  // A line gives a positive count; the end of the file stops the loop, and errorText then tells
  // the end from a real error.
  while (in.ops->read(in.backend, line, sizeof line) > 0) {
  }
  uint64_t subCode = 99;
  EXPECT_STREQ(in.ops->errorText(in.backend, &subCode), "End of file");
  EXPECT_EQ(in.ops->progress(in.backend), 100u);
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);

  // 63 letters and the line end make 64 characters, which leaves no room for a terminating NUL in
  // the 64-byte buffer.
  WriteAll(Path("long.txt"), std::string(63, 'a') + "\n");
  ASSERT_EQ(OpenSource(&in, Path("long.txt"), NFC_FILE_TEXT), NFC_SUCCESS);
  EXPECT_EQ(in.ops->read(in.backend, line, sizeof line), -1);
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  // One letter fewer: 62 and the line end make 63, the longest line this buffer takes.
  WriteAll(Path("fits.txt"), std::string(62, 'a') + "\n");
  ASSERT_EQ(OpenSource(&in, Path("fits.txt"), NFC_FILE_TEXT), NFC_SUCCESS);
  EXPECT_EQ(in.ops->read(in.backend, line, sizeof line), 63);
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);

  WriteAll(Path("zero.txt"), "");
  ASSERT_EQ(OpenSource(&in, Path("zero.txt"), NFC_FILE_TEXT), NFC_SUCCESS);
  // An empty file has no size to divide by and counts as fully read.
  EXPECT_EQ(in.ops->progress(in.backend), 100u);
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
}

TEST_F(NfcFileTest, ClonesInformationAndFreeSpace) {
  WriteAll(Path("source"), std::string(5000, 's'));
  NfcFileHandle in;
  ASSERT_EQ(OpenSource(&in, Path("source"), NFC_FILE_RAW), NFC_SUCCESS);
  NfcFileOptions options = {};
  // The clone is made straight from the open source by its own operations; the receiver's session
  // takes no part.
  EXPECT_EQ(in.ops->clone(in.backend, Path("clone").c_str(), &options, nullptr, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(ReadAll(Path("clone")), std::string(5000, 's'));
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);

  // The info record takes writable char pointers into these strings, so they must stay alive and
  // unchanged in length while it is used.
  std::string source = Path("source");
  std::string dest = Path("elsewhere");
  NfcFilesInfo info = {};
  info.type = NFC_FILE_RAW;
  info.sourcePath = source.data();
  info.destPath = dest.data();
  EXPECT_EQ(NfcFile_GetInfo(sender_, 0, &info), NFC_SUCCESS);
  EXPECT_EQ(info.status, 0u);
  EXPECT_EQ(info.size, 5000u);
  NfcFileInfoRecord record;
  NfcFilesInfoToRecord(&info, &record);
  NfcFilesInfo back = {};
  NfcFilesInfoFromRecord(&record, &back);
  EXPECT_EQ(back.size, 5000u);
  // The record counts the terminating NUL in the path length.
  EXPECT_EQ(record.sourcePathLength, source.size() + 1);

  EXPECT_EQ(NfcFileCheckFreeSpace(receiver_, &info), NFC_SUCCESS);
  EXPECT_EQ(info.status, 0u);
  // 2^62 - 1 bytes, more than a disk has free yet still positive as a signed 64-bit number. The
  // call itself succeeds, and the shortage shows only in the status, as 3.
  info.size = ~0ull >> 2;
  EXPECT_EQ(NfcFileCheckFreeSpace(receiver_, &info), NFC_SUCCESS);
  EXPECT_EQ(info.status, 3u);

  std::string missing = Path("missing");
  info.sourcePath = missing.data();
  // Unlike a shortage of space, a missing source fails the call as well as setting the status,
  // here to 1.
  EXPECT_NE(NfcFile_GetInfo(sender_, 0, &info), NFC_SUCCESS);
  EXPECT_EQ(info.status, 1u);
}

TEST_F(NfcFileTest, ARelayNeedsFullSizeStreamBlocks) {
  // Below the full block size the relay is refused although no callback is given that could stop
  // it.
  receiver_->streamBlockSize = 4096;
  EXPECT_EQ(NfcFile_Stream(receiver_, "a", sender_, "b", 10, nullptr, nullptr, nullptr, nullptr),
            NFC_CANCELLED);
  receiver_->streamBlockSize = NFC_FILE_STREAM_BLOCK;
  // With the full size set, the same code now has another cause: the callback passed in answers
  // false. Neither source "a" nor destination "b" has to exist for these checks.
  EXPECT_EQ(NfcFile_Stream(
                receiver_, "a", sender_, "b", 10, [](void *, const char *) { return false; },
                nullptr, nullptr, nullptr),
            NFC_CANCELLED);
}
