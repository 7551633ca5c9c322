/*
 * NFC sessions: block layouts, the state table, the session list, the network layer over
 * loopback TCP (time-outs, pings, EOF, rate window), the greeting handshake, and pairing through
 * the authorization-service double.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authdDouble.h"
#include "cnx.h"
#include "logCollector.h"
#include "loopback.h"
#include "nfcLibInt.h"
#include "nfcPutJournalSandbox.h"
#include "nfcSession.h"
#include "poll.h"
#include "preference.h"
#include "tlsTestFixture.h"

namespace {

// Copies raw bytes out of the block, so that the layout tests compare against literal wire values
// and not against what the decoders make of them. Nothing is checked here: from + count must stay
// within NFC_MESSAGE_SIZE.
std::vector<uint8_t> Bytes(const NfcMessage &message, size_t from, size_t count) {
  return std::vector<uint8_t>(message.bytes + from, message.bytes + from + count);
}

// True when the block holds nothing but zeros from this offset to its end; with from equal to
// NFC_MESSAGE_SIZE it is true without looking at a byte.
bool AllZeroFrom(const NfcMessage &message, size_t from) {
  for (size_t i = from; i < NFC_MESSAGE_SIZE; i++) {
    if (message.bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

void InitLibrary() {
  Nfc_Init(4, -1, -1, -1, -1, -1, -1, -1, nullptr, false);
}

/* A connected pair of loopback TCP sockets. */
struct SocketPair {
  int a = -1;
  int b = -1;
  // The listening socket is needed only to make the connection: once the other end is accepted,
  // closing it leaves the pair connected. Connecting before accepting works on one thread because
  // the kernel completes the connection in the listen queue.
  SocketPair() {
    int port = 0;
    int listenFd = loopback::Listen(&port);
    a = loopback::Connect(port);
    b = loopback::AcceptBounded(listenFd);
    close(listenFd);
  }
  // Closes the ends the pair still owns. An end that was handed over or closed by hand must be set
  // to -1 first, or its number is closed a second time here, perhaps after the system has given it
  // to another socket.
  ~SocketPair() {
    if (a >= 0) {
      close(a);
    }
    if (b >= 0) {
      close(b);
    }
  }
  // Hands the first end over to the caller: the pair forgets it and will not close it.
  int TakeA() {
    int fd = a;
    a = -1;
    return fd;
  }
};

// Makes a client session without TLS: the first flag asks for TLS and the second for the server's
// role, as the calls further down show. A failure is reported with EXPECT, since the ASSERT macros
// cannot be used in a function that returns a value, so the caller may get a null session.
NfcSession *SessionOn(int fd) {
  NfcSession *session = nullptr;
  EXPECT_EQ(
      NfcNet_MakeSessionFromFd(&session, false, false, fd, nullptr, nullptr, nullptr, nullptr),
      NFC_SUCCESS);
  return session;
}

/* Reads exactly n bytes within a bound; what it got. */
std::vector<uint8_t> ReadFor(int fd, size_t n, int waitMs) {
  std::vector<uint8_t> got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Waits in steps of 20 ms so that the deadline is looked at between them; a silent peer makes
  // the call last the whole waitMs and overrun it by little more than one step.
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    struct pollfd waitFor = {fd, POLLIN, 0};
    if (poll(&waitFor, 1, 20) == 1) {
      uint8_t buffer[4096];
      // Never asks for more than is still missing, so bytes beyond n stay in the socket for the
      // next read.
      ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
      // The peer's end of stream or a read error stops the wait early. What came before it is
      // still returned, so callers compare the size with n.
      if (r <= 0) {
        break;
      }
      got.insert(got.end(), buffer, buffer + r);
    }
  }
  return got;
}

// The time-outs are one global shared by the whole program. The guard puts the old values back
// when the test's scope ends, also when a failed ASSERT returns early, so that short limits do not
// leak into the next test.
class NfcTimeoutsGuard {
 public:
  NfcTimeoutsGuard() : saved_(gNfcTimeouts) {}
  ~NfcTimeoutsGuard() { gNfcTimeouts = saved_; }

 private:
  NfcTimeouts saved_;
};

}  // namespace

TEST(NfcMessageTest, PayloadsLieAtTheirOffsetsLittleEndian) {
  NfcMessage message;
  // The 64-bit values have a different number in each byte, so a wrong byte order or a field
  // shifted by one byte shows at once: 0x0102030405060708 must lie as 8, 7, 6 down to 1. In the
  // same way 0x40010 lies as 10 00 04 00 in hex.
  NfcPutFilePayload put = {3, 0x40010, 12, 0x0102030405060708ull, 0x1112131415161718ull, 9, 0, 0};
  NfcEncodePutFile(&message, &put);
  EXPECT_EQ(Bytes(message, 0, 4), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(Bytes(message, 4, 4), (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(Bytes(message, 8, 4), (std::vector<uint8_t>{0x10, 0, 4, 0}));
  EXPECT_EQ(Bytes(message, 12, 4), (std::vector<uint8_t>{12, 0, 0, 0}));
  EXPECT_EQ(Bytes(message, 16, 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Bytes(message, 24, 8),
            (std::vector<uint8_t>{0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
  EXPECT_EQ(Bytes(message, 32, 4), (std::vector<uint8_t>{9, 0, 0, 0}));
  // The fields end at 36: the type (4), three 32-bit values (12), two 64-bit values (16) and the
  // parent path's length (4).
  EXPECT_TRUE(AllZeroFrom(message, 36));
  NfcPutFilePayload back = {};
  NfcDecodePutFile(&message, &back);
  EXPECT_EQ(back.fileSize, put.fileSize);
  EXPECT_EQ(back.parentPathLength, 9u);

  NfcGetFilePayload get = {2, 17, NFC_FLAG_OVERWRITE};
  NfcEncodeGetFile(&message, &get);
  EXPECT_EQ(Bytes(message, 0, 16),
            (std::vector<uint8_t>{2, 0, 0, 0, 2, 0, 0, 0, 17, 0, 0, 0, 0x10, 0, 0, 0}));
  // The block is reused: bytes 16 to 35 held the put's sizes and path length a moment ago. Zeros
  // here show that an encoder clears the whole block and lets nothing of an earlier message go out
  // on the wire.
  EXPECT_TRUE(AllZeroFrom(message, 16));

  NfcErrorPayload error = {NFC_ERROR_FAMILY_NFC, NFC_FILE_MISSING, 30};
  NfcEncodeError(&message, &error);
  EXPECT_EQ(Bytes(message, 0, 16),
            (std::vector<uint8_t>{20, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 30, 0, 0, 0}));

  // The last field is 16 bits wide, so the payload ends at 4 + 4 + 4 + 2 = 14. The message type is
  // an argument of its own and not part of the payload.
  NfcNameListPayload copy = {40, 1, 6};
  NfcEncodeNameList(&message, NFC_FILE_COPY, &copy);
  EXPECT_EQ(Bytes(message, 0, 14),
            (std::vector<uint8_t>{33, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 6, 0}));
  EXPECT_TRUE(AllZeroFrom(message, 14));

  // Two 32-bit values are followed by two 16-bit ones: 8 and 0 take four bytes each, 3 and 2 take
  // two each, which gives 16 bytes with the type.
  NfcFileOpStatusPayload status = {8, 0, 3, 2};
  NfcEncodeFileOpStatus(&message, &status);
  EXPECT_EQ(Bytes(message, 0, 16),
            (std::vector<uint8_t>{36, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0}));

  NfcEncodeU32Message(&message, NFC_RATE_CONTROL, 100);
  EXPECT_EQ(Bytes(message, 0, 8), (std::vector<uint8_t>{6, 0, 0, 0, 100, 0, 0, 0}));
  EXPECT_TRUE(AllZeroFrom(message, 8));

  char greeting[NFC_GREETING_SIZE] = "Ahoy Station!";
  NfcEncodeHandshake(&message, greeting);
  EXPECT_EQ(NfcMessageGetType(&message), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(message.bytes + 4)), "Ahoy Station!");
  // The greeting has 13 characters and starts behind the 4 bytes of the type, so the zeros from 17
  // on cover both its closing NUL and the padding.
  EXPECT_TRUE(AllZeroFrom(message, 4 + 13));
}

TEST(NfcMessageTest, ClientTokenFitsItsFieldOrIsRefused) {
  NfcMessage message;
  // The token's field has to hold the closing NUL too: 31 characters put it at byte 4 + 31 = 35,
  // while 32 characters leave no room for it and are refused, not cut.
  ASSERT_TRUE(NfcEncodeClientToken(&message, "0123456789abcdef0123456789abcde"));  // 31
  EXPECT_EQ(NfcMessageGetType(&message), 43u);
  EXPECT_EQ(message.bytes[4 + 31], 0);
  EXPECT_FALSE(NfcEncodeClientToken(&message, "0123456789abcdef0123456789abcdef"));  // 32

  NfcSession *session = nullptr;
  ASSERT_EQ(Nfc_AllocateSession(&session), NFC_SUCCESS);
  session->role = NFC_ROLE_LOCAL;
  EXPECT_TRUE(Nfc_SetClientToken(session, "token"));
  // A refused token leaves the one set before in place, so the session never carries half of a new
  // one.
  EXPECT_FALSE(Nfc_SetClientToken(session, std::string(200, 'x').c_str()));
  EXPECT_STREQ(session->clientToken, "token");
  Nfc_FreeSession(session);
}

TEST(NfcMessageTest, NameListsFailureArraysAndFileInfoRecords) {
  uint32_t length = 0;
  // An empty list is not zero bytes long: it is the closing NUL alone. With a count of 0 the
  // parser needs no array to write to, hence the null pointer. The built buffer belongs to the
  // caller, who frees it.
  uint8_t *empty = NfcNameListBuild(nullptr, 0, &length);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(empty[0], 0);
  EXPECT_TRUE(NfcNameListParse(empty, length, 0, nullptr));
  free(empty);

  const char *names[] = {"a", "bc"};
  // Each name keeps its own NUL and one more closes the list: 2 bytes for "a", 3 for "bc" and 1 at
  // the end make 6.
  uint8_t *list = NfcNameListBuild(names, 2, &length);
  EXPECT_EQ(std::vector<uint8_t>(list, list + length),
            (std::vector<uint8_t>{'a', 0, 'b', 'c', 0, 0}));
  const char *parsed[2] = {};
  ASSERT_TRUE(NfcNameListParse(list, length, 2, parsed));
  EXPECT_STREQ(parsed[1], "bc");
  // A count the list does not hold, or a list without its closing NUL, is refused.
  EXPECT_FALSE(NfcNameListParse(list, length, 1, parsed));
  const char *three[3] = {};
  EXPECT_FALSE(NfcNameListParse(list, length, 3, three));
  EXPECT_FALSE(NfcNameListParse(list, length - 1, 2, parsed));
  free(list);
  // With no NUL anywhere the parser must stop at the given length and not run on in search of one.
  const uint8_t unterminated[] = {'a', 'b', 'c'};
  EXPECT_FALSE(NfcNameListParse(unterminated, sizeof unterminated, 1, parsed));

  // The indexes go out as 16-bit little-endian values followed by a closing 255, so three of them
  // take 3 * 2 + 2 = 8 bytes. Zero cannot close the array, because it is a valid index, as the
  // first entry shows.
  uint16_t failed[] = {0, 2, 5};
  uint8_t *array = NfcFailureArrayBuild(failed, 3, &length);
  EXPECT_EQ(std::vector<uint8_t>(array, array + length),
            (std::vector<uint8_t>{0, 0, 2, 0, 5, 0, 255, 0}));
  uint16_t back[8];
  size_t count = 0;
  ASSERT_TRUE(NfcFailureArrayParse(array, length, back, 8, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(back[2], 5);
  EXPECT_FALSE(NfcFailureArrayParse(array, length, back, 4, &count));      // index 5 out of range
  EXPECT_FALSE(NfcFailureArrayParse(array, length - 2, back, 8, &count));  // no closing 255
  free(array);

  // On the wire the record is two 32-bit values, two 64-bit values and then the kind's own data: 4
  // + 4 + 8 + 8 = 24, so that data fills bytes 24 to 47. Marking its first and last byte shows
  // that all 24 are carried and none is shifted.
  NfcFileInfoRecord record = {3, 2, 10, 20, {}};
  record.kindData[0] = 0xAB;
  record.kindData[23] = 0xCD;
  uint8_t wire[NFC_FILE_INFO_SIZE];
  NfcFileInfoEncode(&record, wire);
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + 24),
            (std::vector<uint8_t>{3, 0, 0, 0, 2,  0, 0, 0, 10, 0, 0, 0,
                                  0, 0, 0, 0, 20, 0, 0, 0, 0,  0, 0, 0}));
  EXPECT_EQ(wire[24], 0xAB);
  EXPECT_EQ(wire[47], 0xCD);
  NfcFileInfoRecord decoded = {};
  NfcFileInfoDecode(wire, &decoded);
  EXPECT_EQ(decoded.destPathLength, 20u);
  EXPECT_EQ(memcmp(decoded.kindData, record.kindData, sizeof record.kindData), 0);

  // The known types have gaps: 3 and 35 lie inside the range and are still refused, and 46 is the
  // first number past 45, which is known.
  EXPECT_TRUE(NfcMessageTypeIsKnown(45));
  EXPECT_FALSE(NfcMessageTypeIsKnown(3));
  EXPECT_FALSE(NfcMessageTypeIsKnown(35));
  EXPECT_FALSE(NfcMessageTypeIsKnown(46));
}

TEST(NfcSessionTest, ErrorTableAndStateMachine) {
  InitLibrary();
  // Codes 26 and 27 are the two sides of the name table's end: a number past it gives a fixed text
  // and not a null pointer. In the same way a code without a message gives an empty string.
  EXPECT_STREQ(Nfc_ErrCodeName(26), "NFC_CHECKSUM_ERROR");
  EXPECT_STREQ(Nfc_ErrCodeName(27), "UNKNOWN");
  EXPECT_STREQ(Nfc_ErrCodeToString(9, 0), "The session experienced a timeout");
  EXPECT_STREQ(Nfc_ErrCodeToString(24, 0), "");
  EXPECT_FALSE(NfcIsRealError(NFC_ASYNC));
  EXPECT_TRUE(NfcIsRealError(NFC_TIMEOUT));

  struct Case {
    uint32_t from, to;
    bool legal;
  };
  // The legal paths leave state 0 and come back to it: 1 then 2, 3 then 4, 5 alone, while 6 and 13
  // go back and forth. Jumping from one path into another (1 to 3, 5 to 6, 2 to 6) is refused. So
  // are 9 to 0, and 14, which is no state, at either end.
  const Case cases[] = {
      {0, 1, true},  {1, 2, true},  {2, 0, true},  {0, 3, true},  {3, 4, true},   {4, 0, true},
      {0, 5, true},  {5, 0, true},  {0, 6, true},  {6, 13, true}, {13, 6, true},  {9, 0, false},
      {0, 7, false}, {1, 3, false}, {5, 6, false}, {2, 6, false}, {6, 14, false}, {14, 0, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(NfcCheckIfLegalTransition(c.from, c.to), c.legal) << c.from << "->" << c.to;
  }
  LogCollector log;
  uint32_t state = 0;
  // A refused change leaves the state as it was and names the bad destination in the log.
  EXPECT_FALSE(NfcChangeState(&state, 14));
  EXPECT_EQ(state, 0u);
  EXPECT_TRUE(log.Has("destination state: Unrecognized NFC state"));
  EXPECT_TRUE(NfcChangeState(&state, 6));
  // A zeroed session on the stack is enough here, as the two questions are asked of its state
  // alone; it was never allocated, so it is not freed.
  NfcSession session = {};
  session.state = state;
  EXPECT_TRUE(NfcSessionIsFssrvr(&session));
  // Forcing sets the state without a verdict to check. State 1 is one with data to send, and the
  // session stops counting as a file server session, which it did in state 6.
  NfcForceState(&session.state, 1);
  EXPECT_TRUE(NfcSessionHasDataToSend(&session));
  EXPECT_FALSE(NfcSessionIsFssrvr(&session));
}

TEST(NfcSessionTest, SessionListHoldsAHundredRandomIdsAndCleansUnconnectedOnes) {
  InitLibrary();
  LogCollector log;
  std::vector<char *> ids;
  // Fills every slot, so that the next session must be turned away. Each id comes back as a string
  // the test owns and frees at the end.
  for (int i = 0; i < NFC_SESSION_LIST_SLOTS; i++) {
    NfcSession *session = nullptr;
    ASSERT_EQ(Nfc_AllocateSession(&session), NFC_SUCCESS);
    session->role = NFC_ROLE_LOCAL;
    char *id = NfcSessionList_AddSession(session, nullptr);
    ASSERT_NE(id, nullptr);
    ids.push_back(id);
  }
  // Ids are 128 random bits in hex: not the clock, never repeated.
  EXPECT_EQ(strlen(ids[0]), 32u);
  // A span of 32 equals the whole length, so the id has no character other than a lower-case hex
  // digit; 128 bits at 4 bits a digit give 32.
  EXPECT_EQ(strspn(ids[0], "0123456789abcdef"), 32u);
  EXPECT_STRNE(ids[0], ids[1]);

  NfcSession *extra = nullptr;
  ASSERT_EQ(Nfc_AllocateSession(&extra), NFC_SUCCESS);
  extra->role = NFC_ROLE_LOCAL;
  // A full list gives no id and does not take the session over: it still belongs to the caller,
  // who frees it.
  EXPECT_EQ(NfcSessionList_AddSession(extra, nullptr), nullptr);
  EXPECT_TRUE(log.Has("No slot available to insert session id"));
  Nfc_FreeSession(extra);

  // Found once: the timer leaves it to the one who found it.
  ASSERT_NE(NfcSessionList_FindSession(ids[0], true), nullptr);
  // Forgets what was logged so far, so that the check below speaks of this timer call alone.
  log.Clear();
  // The callback gets a copy of the id, because the test goes on using its own string and frees it
  // later.
  NfcCleanUnconnectedSessionCB(strdup(ids[0]));
  EXPECT_NE(NfcSessionList_FindSession(ids[0], false), nullptr);
  EXPECT_FALSE(log.Has("was not connected"));
  // Never found: the timer frees it.
  NfcCleanUnconnectedSessionCB(strdup(ids[1]));
  EXPECT_TRUE(log.Has("The open session was not connected. So it was closed."));
  EXPECT_EQ(NfcSessionList_FindSession(ids[1], false), nullptr);
  EXPECT_FALSE(log.Has(ids[0]));  // ids are credentials: never logged

  for (size_t i = 0; i < ids.size(); i++) {
    bool removed = false;
    int32_t highest = 0;
    // The timer has already taken session 1 out of the list and freed it, so there is nothing left
    // to remove; the id string is still the test's to free.
    if (i != 1) {
      EXPECT_TRUE(NfcSessionList_RemoveSession(ids[i], true, &removed, &highest));
      EXPECT_TRUE(removed);
      // Session 0 was found once with the flag set, which raised its count from 1 to 2; the others
      // were never found and stay at 1. The lookup of session 0 with the flag off did not add to
      // it, or this would be 3.
      EXPECT_EQ(highest, i == 0 ? 2 : 1);
    }
    free(ids[i]);
  }
}

TEST(NfcNetTest, RecvPingsOnceKeepsEarlyBytesThenFailsOnSilence) {
  InitLibrary();
  NfcTimeoutsGuard guard;
  // One ping is allowed: the first read time-out sends it and waits again, and a second silence in
  // a row is a failure.
  gNfcTimeouts.pingsOnReadTimeout = 1;
  {
    // The peer's answer to the ping must come within one read time-out: one that no pause of the
    // scheduler reaches, however loaded the machine.
    gNfcTimeouts.readTimeoutMs = 10000;
    SocketPair pair;
    NfcSession *session = SessionOn(pair.TakeA());
    // Ten bytes, then the rest only once the ping arrived.
    std::thread peer([&] {
      // Ten of the sixteen bytes arrive before the silence. The receive has to keep them across
      // the time-out and the ping, and append the other six, or the count from 1 to 16 checked
      // below breaks.
      uint8_t first[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      ASSERT_EQ(write(pair.b, first, sizeof first), 10);
      // The peer waits far longer for the ping than the 10 s after which it is sent, so it is
      // still reading when the ping comes. This case therefore lasts about one read time-out.
      std::vector<uint8_t> ping = ReadFor(pair.b, NFC_MESSAGE_SIZE, 60000);
      ASSERT_EQ(ping.size(), NFC_MESSAGE_SIZE);
      EXPECT_EQ(ping[0], NFC_PING);
      uint8_t rest[6] = {11, 12, 13, 14, 15, 16};
      ASSERT_EQ(write(pair.b, rest, sizeof rest), 6);
    });
    uint8_t buffer[16] = {};
    EXPECT_EQ(NfcNet_Recv(session, buffer, sizeof buffer), NFC_SUCCESS);
    // Joined before the session and the pair go away, since the thread uses the pair's other end
    // by reference.
    peer.join();
    for (int i = 0; i < 16; i++) {
      EXPECT_EQ(buffer[i], i + 1);
    }
    // Marked as not connected before it is freed. Tests that want the goodbye message to reach the
    // peer leave the flag set instead.
    session->connected = false;
    Nfc_FreeSession(session);
  }
  {
    gNfcTimeouts.readTimeoutMs = 100;
    SocketPair pair;
    NfcSession *session = SessionOn(pair.TakeA());
    uint8_t buffer[16];
    // Nobody answers, so the call fails after about two time-outs of 100 ms, one before the ping
    // and one after it.
    EXPECT_EQ(NfcNet_Recv(session, buffer, sizeof buffer), NFC_NETWORK_ERROR);
    EXPECT_EQ(Nfc_GetLastErrorCode(session), NFC_NETWORK_ERROR);
    // Asks for two messages so that a second ping would be seen; as one is expected, the read
    // lasts its full 300 ms.
    std::vector<uint8_t> pings = ReadFor(pair.b, 2 * NFC_MESSAGE_SIZE, 300);
    EXPECT_EQ(pings.size(), NFC_MESSAGE_SIZE);  // exactly one ping
    session->connected = false;
    Nfc_FreeSession(session);
  }
}

TEST(NfcNetTest, EofMidMessageIsASessionErrorWithItsText) {
  SocketPair pair;
  NfcNetTcpHandle *handle = NfcNet_MakeHandleFromFdEx(false, false, pair.TakeA(), nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(write(pair.b, "abc", 3), 3);
  // The three bytes already sent are still delivered, and the end of the stream comes after them.
  // Setting the number to -1 keeps the pair from closing it again.
  close(pair.b);
  pair.b = -1;
  char buffer[10];
  size_t got = 0;
  // Ten bytes are asked for and three come before the end: the call fails, yet it still reports
  // how many it got.
  EXPECT_EQ(NfcNetTcpRead(handle, buffer, sizeof buffer, 2000, &got), NFC_SESSION_ERROR);
  EXPECT_EQ(got, 3u);
  EXPECT_STREQ(NfcNetTcpErrorText(handle), "Unexpected EOF");
  // A read of nothing succeeds even on a connection that has ended, since there is nothing to wait
  // for.
  EXPECT_EQ(NfcNetTcpRead(handle, buffer, 0, 2000, &got), NFC_SUCCESS);
  NfcNetTcpClose(handle);
}

TEST(NfcNetTest, WriteToAStuckPeerFailsInBoundedTimeEvenBelowOneHundredMs) {
  NfcTimeoutsGuard guard;
  struct Case {
    uint32_t slice;   // the write time-out / 100
    uint32_t budget;  // the handle's budget, 0 for none
  };
  // A slice of 0 is what a write time-out below 100 ms leaves after integer division, for example
  // 50 / 100. It must not turn into a wait without end, either alone or with a budget on the
  // handle.
  for (Case c : {Case{1, 0}, Case{0, 0}, Case{0, 30}, Case{2, 10}}) {
    SocketPair pair;
    NfcNetTcpHandle *handle = NfcNet_MakeHandleFromFdEx(false, false, pair.TakeA(), nullptr);
    // The send buffer is made small, the data is 8 MiB and nobody reads at the other end, so the
    // write is bound to get stuck.
    int small = 4096;
    setsockopt(SSL_GetFd(handle->socket), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    gNfcTimeouts.writeTimeoutSlice = c.slice;
    NfcNetTcpSetWriteTimeout(handle, c.budget);
    std::vector<uint8_t> big(8 << 20, 0x5A);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NfcNetTcpWrite(handle, big.data(), big.size()), -1);
    // At most 100 slices of at most 2 ms, where a default slice would wait 10 minutes and a
    // wrong one for ever: the bound is on those only.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_NE(std::string(NfcNetTcpErrorText(handle)), "");
    NfcNetTcpClose(handle);
  }
}

TEST(NfcNetTest, RateWindowAndEffectiveLimit) {
  NfcRateControl rate = {};
  NfcRateWindowStart(&rate, 1000);
  EXPECT_EQ(NfcRateWindowCurrentMbps(&rate), 0u);
  // This sample carries the same time as the window's start. The span is 0, and the rate has to
  // come out as 0 and not as a division by zero.
  NfcRateWindowPush(&rate, 1000000, 1000);
  EXPECT_EQ(NfcRateWindowCurrentMbps(&rate), 0u);  // all at one instant
  NfcRateWindowPush(&rate, 1500000, 1001000);      // 2.5 MB in 1 s: 20 Mbit/s
  EXPECT_EQ(NfcRateWindowCurrentMbps(&rate), 20u);
  // The window keeps 16 samples, so these push out the two larger ones from before, and their
  // bytes must leave the sum as well: otherwise windowBytes would be 2.5 million higher.
  for (int i = 0; i < 16; i++) {  // wrap: the oldest is now the next index
    NfcRateWindowPush(&rate, 125000, 2001000 + static_cast<uint64_t>(i) * 100000);
  }
  // 16 samples of 1 Mbit between 2.001 s and 3.501 s: 16 Mbit / 1.5 s, truncated to 10.
  EXPECT_EQ(rate.windowBytes, 16u * 125000);
  EXPECT_EQ(NfcRateWindowCurrentMbps(&rate), 10u);

  NfcSession session = {};
  struct Case {
    uint32_t role, local, peer;
    bool received;
    uint32_t limit;
  };
  // A limit of 0 means none, and of two real limits the lower one counts for role 0: 10 and 7 give
  // 7, 5 and 7 give 5, 0 and 7 give 7, 10 and 0 give 10. Role 1 keeps its own limit whatever the
  // peer said: 5 and 2 give 5.
  const Case cases[] = {{0, 0, 0, false, 0}, {0, 10, 0, false, 10}, {0, 0, 7, true, 7},
                        {0, 10, 7, true, 7}, {0, 5, 7, true, 5},    {1, 5, 2, true, 5},
                        {0, 10, 0, true, 10}};
  for (const Case &c : cases) {
    session.role = c.role;
    session.rate.localMaxMbps = c.local;
    session.rate.peerMaxMbps = c.peer;
    session.rate.peerMaxReceived = c.received;
    EXPECT_EQ(NfcRateEffectiveLimit(&session), c.limit);
  }
}

TEST(NfcNetTest, ThrottledSendsFinishWithNoLimitAndAtALimit) {
  InitLibrary();
  SocketPair pair;
  NfcSession *session = SessionOn(pair.TakeA());
  Nfc_SetThrottling(session, true);
  std::vector<uint8_t> data(1 << 16, 7);
  auto start = std::chrono::steady_clock::now();
  // Each block is read back before the next one is sent, so a full socket buffer is never what
  // holds a send up.
  for (int i = 0; i < 20; i++) {  // limit 0: no wait at all
    ASSERT_EQ(NfcNet_Send(session, data.data(), data.size()), NFC_SUCCESS);
    ASSERT_EQ(ReadFor(pair.b, data.size(), 60000).size(), data.size());
  }
  // No limit: the rate is never measured, and no wait is made (one for a rate below 0 would never
  // end; the bound is on that only).
  EXPECT_FALSE(session->rate.windowStarted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  // The limit is high enough for the test to stay short: four blocks of 64 KiB are about 2.1 Mbit,
  // some 2 ms at 1000 Mbit/s. What is checked is that a limit starts the measuring, not how well
  // the pace is kept.
  Nfc_SetMaxRate(session, 1000);
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(NfcNet_Send(session, data.data(), data.size()), NFC_SUCCESS);
    ASSERT_EQ(ReadFor(pair.b, data.size(), 60000).size(), data.size());
  }
  EXPECT_TRUE(session->rate.windowStarted);
  EXPECT_GT(session->rate.windowBytes, 0u);
  session->connected = false;
  Nfc_FreeSession(session);
}

TEST(NfcNetTest, NagleAndSocketOfASession) {
  InitLibrary();
  SocketPair pair;
  NfcSession *session = SessionOn(pair.TakeA());
  int fd = -1;
  ASSERT_EQ(NfcNet_GetSockFd(session, &fd), NFC_SUCCESS);
  // Starts at a value the option never has, so a call that failed to fill it in would not pass for
  // a setting. TCP_NODELAY is the opposite of Nagle's algorithm: 1 when it is off.
  int value = -1;
  socklen_t size = sizeof value;
  Nfc_TurnOffNagle(session);
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size);
  EXPECT_EQ(value, 1);
  Nfc_TurnOnNagle(session);
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size);
  EXPECT_EQ(value, 0);
  session->connected = false;
  Nfc_FreeSession(session);
}

namespace {

// A listening server on its own thread, used by one test scope. The atomics are what both threads
// may touch while it runs; the result is a plain field and may be read only after the thread has
// been joined. The constructor also returns when the server gave up before binding, so tests check
// first that the port is not 0.
struct ServerRun {
  NfcServerParams params;
  NfcSession *session = nullptr;
  NfcErrorCode result = NFC_SUCCESS;
  std::atomic<int> port{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread thread;

  explicit ServerRun(const char *serverGreeting) {
    Nfc_InitServerParams(&params);
    Nfc_SetDefaultGreetings(&params);
    // A null greeting keeps the default. Another one replaces it, and the field is cleared first
    // so that no tail of the default is left behind a shorter text; the text has to fit the field
    // with its NUL.
    if (serverGreeting != nullptr) {
      memset(params.serverGreeting, 0, sizeof params.serverGreeting);
      strcpy(params.serverGreeting, serverGreeting);
    }
    // The caller connects when it is scheduled: the server waits until it is stopped.
    params.acceptTimeoutMs = 0;
    Nfc_AllocateSession(&session);
    thread = std::thread([this] {
      // The callback runs on the server's thread once the port is known and passes it to the
      // waiting constructor. Returning true lets the server go on to accept; false would cancel
      // it.
      result = Nfc_NewServer(
          &params, session,
          [](NfcServerParams *bound, void *data) {
            static_cast<ServerRun *>(data)->port = static_cast<int>(bound->port);
            return true;
          },
          this, &stop, nullptr, nullptr);
      // Set after the server has returned, so that the constructor's loop also ends when no port
      // was ever published.
      ended = true;
    });
    // Until the server is bound (or gave up): no bound of time, a hang is the test's limit's.
    while (port == 0 && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The order matters: the stop flag lets a server that is still accepting return, the join waits
  // until the thread no longer uses the session, and only then is the session freed. The thread
  // must be joinable here, so a test that joined it itself puts an empty one in its place.
  ~ServerRun() {
    stop = true;
    thread.join();
    session->connected = false;
    Nfc_FreeSession(session);
  }
};

}  // namespace

namespace {

bool SendsWithoutDelay(NfcSession *session) {
  int fd = -1;
  EXPECT_EQ(NfcNet_GetSockFd(session, &fd), NFC_SUCCESS);
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  return value == 1;
}

}  // namespace

/* A session sends a request and waits for its answer: with Nagle's algorithm on, every small
 * request after the first would wait for the peer's delayed acknowledgement. Both ends of every
 * kind of session send at once. */
TEST(NfcNetTest, EverySessionSocketSendsWithoutDelay) {
  InitLibrary();
  SocketPair pair;
  NfcSession *client = SessionOn(pair.TakeA());
  NfcSession *server = nullptr;
  // The second flag makes this end the server's. The session takes the socket over, so the pair
  // has to forget it right after.
  ASSERT_EQ(
      NfcNet_MakeSessionFromFd(&server, false, true, pair.b, nullptr, nullptr, nullptr, nullptr),
      NFC_SUCCESS);
  pair.b = -1;
  EXPECT_TRUE(SendsWithoutDelay(client)) << "a client session made on a socket";
  EXPECT_TRUE(SendsWithoutDelay(server)) << "a server session made on a socket";
  client->connected = false;
  server->connected = false;
  Nfc_FreeSession(client);
  Nfc_FreeSession(server);

  // A direct connection to a listening session.
  ServerRun run(nullptr);
  ASSERT_NE(run.port.load(), 0);
  NfcServerParams params;
  Nfc_InitServerParams(&params);
  Nfc_SetDefaultGreetings(&params);
  strcpy(params.hostName, "127.0.0.1");
  params.port = static_cast<uint32_t>(run.port.load());
  NfcSession *direct = nullptr;
  ASSERT_EQ(Nfc_AllocateSession(&direct), NFC_SUCCESS);
  // Connects and exchanges greetings with the server thread, so both sides must hold the same
  // pair, here the defaults.
  ASSERT_EQ(Nfc_NewClient(&params, direct), NFC_SUCCESS);
  EXPECT_TRUE(SendsWithoutDelay(direct)) << "a client that connected itself";
  // Freed while still connected: its goodbye ends the server's loop, so that the join at the end
  // of the scope finds a thread that is finishing.
  Nfc_FreeSession(direct);
}

/* Pieces sent in one go arrive whole and in order, also when the socket takes them only in part
 * (a piece larger than the socket's buffers, empty pieces between). */
TEST(NfcNetTest, PiecesSentTogetherArriveWholeAndInOrder) {
  InitLibrary();
  SocketPair pair;
  int small = 4096;
  // Set before the session is made, and far below the 3 MiB piece, so that the socket takes that
  // piece in parts and the sender has to resume in the middle of it.
  ASSERT_EQ(setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  NfcSession *session = SessionOn(pair.TakeA());
  std::vector<std::vector<uint8_t>> pieces = {std::vector<uint8_t>(NFC_MESSAGE_SIZE),
                                              {},
                                              std::vector<uint8_t>(3 << 20),
                                              {},
                                              std::vector<uint8_t>(5),
                                              std::vector<uint8_t>(1 << 20)};
  std::vector<uint8_t> expected;
  std::vector<struct iovec> vector;
  // Each byte follows from the one before it (1, 10, 73, 2 and so on), and the sequence runs on
  // across the pieces, so a byte lost or doubled where a send was resumed shows in the comparison.
  uint8_t next = 1;
  for (auto &piece : pieces) {
    for (uint8_t &byte : piece) {
      byte = next;
      next = static_cast<uint8_t>(next * 7 + 3);
    }
    expected.insert(expected.end(), piece.begin(), piece.end());
    // The entry points into the piece's own storage, so the pieces must not be resized or
    // destroyed before the send returns. An empty piece gives an entry of length 0, which the send
    // has to step over.
    vector.push_back({piece.data(), piece.size()});
  }
  std::vector<uint8_t> got;
  // Reads while the main thread sends: more than 4 MiB do not fit into the shrunken send buffer,
  // and without a reader the send would get stuck.
  std::thread reader([&] { got = ReadFor(pair.b, expected.size(), 120000); });
  EXPECT_EQ(NfcNet_SendV(session, vector.data(), static_cast<int>(vector.size())), NFC_SUCCESS);
  reader.join();
  // Compared as a plain truth, so that a failure prints two byte counts and not millions of bytes.
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
  session->connected = false;
  Nfc_FreeSession(session);
}

TEST(NfcHandshakeTest, GreetingsMatchOverLoopbackAndMismatchFails) {
  InitLibrary();
  LogCollector log;
  {
    ServerRun server(nullptr);
    ASSERT_NE(server.port.load(), 0);
    NfcServerParams params;
    Nfc_InitServerParams(&params);
    Nfc_SetDefaultGreetings(&params);
    EXPECT_STREQ(params.clientGreeting, "Ahoy Station!");
    EXPECT_STREQ(params.serverGreeting, "Ahoy Visitor!");
    strcpy(params.hostName, "127.0.0.1");
    params.port = static_cast<uint32_t>(server.port.load());
    NfcSession *client = nullptr;
    ASSERT_EQ(Nfc_AllocateSession(&client), NFC_SUCCESS);
    EXPECT_EQ(Nfc_NewClient(&params, client), NFC_SUCCESS);
    EXPECT_TRUE(client->connected);
    Nfc_FreeSession(client);  // says NFC_SESSION_COMPLETE: the server loop ends
    // The join comes before the result is read, since the result is written by that thread without
    // a lock.
    server.thread.join();
    // The destructor joins again, and joining a thread that is no longer joinable throws; an empty
    // thread gives it something to join.
    server.thread = std::thread([] {});
    EXPECT_EQ(server.result, NFC_SUCCESS);
  }
  {
    // This server sends a greeting the client does not expect. The client refuses it, is left
    // unconnected, and its session is still the test's to free.
    ServerRun server("Someone else");
    ASSERT_NE(server.port.load(), 0);
    NfcServerParams params;
    Nfc_InitServerParams(&params);
    Nfc_SetDefaultGreetings(&params);
    strcpy(params.hostName, "127.0.0.1");
    params.port = static_cast<uint32_t>(server.port.load());
    NfcSession *client = nullptr;
    ASSERT_EQ(Nfc_AllocateSession(&client), NFC_SUCCESS);
    EXPECT_EQ(Nfc_NewClient(&params, client), NFC_HANDSHAKE_FAILED);
    EXPECT_FALSE(client->connected);
    Nfc_FreeSession(client);
    server.thread.join();
    server.thread = std::thread([] {});
    EXPECT_EQ(server.result, NFC_NETWORK_ERROR);  // the client hung up
  }
  // The greetings are secrets: never in the log.
  EXPECT_FALSE(log.Has("Ahoy"));
  EXPECT_TRUE(log.Has("handshake verification failed"));
}

TEST(NfcHandshakeTest, AcceptStopsOnTerminationAndOnItsTimeOut) {
  InitLibrary();
  NfcServerParams params;
  Nfc_InitServerParams(&params);
  // Nobody connects, so the first call below ends by its own time-out after 150 ms, with an error
  // that differs from the one for being stopped.
  params.acceptTimeoutMs = 150;
  NfcSession *session = nullptr;
  ASSERT_EQ(Nfc_AllocateSession(&session), NFC_SUCCESS);
  std::atomic<bool> stop{false};
  EXPECT_EQ(NfcNewServerInt(&params, session, nullptr, nullptr, &stop), NFC_NETWORK_ERROR);
  EXPECT_NE(params.port, 0u);  // the port the system chose
  params.port = 0;
  // Zero waits without a limit, so the stop flag is what has to end the call. The port is set back
  // to 0 to let the system choose again.
  params.acceptTimeoutMs = 0;
  stop = true;
  EXPECT_EQ(NfcNewServerInt(&params, session, nullptr, nullptr, &stop), NFC_CANCELLED);
  EXPECT_EQ(NfcNewServerInt(
                &params, session, [](NfcServerParams *, void *) { return false; }, nullptr, &stop),
            NFC_CANCELLED);
  session->connected = false;
  Nfc_FreeSession(session);
}

namespace {

/* A poll layer that only records the timers registered with it. */
struct TimerRecord {
  PollerFunction function;
  void *data;
  int64_t delay;
};
std::vector<TimerRecord> timers;
// Keeps the real-time registrations, the ones with a delay, and answers success to all kinds, so
// that the code under test carries on as with a real poll layer.
int RecordCallback(PollClassSet, int, PollerFunction function, void *data, PollEventType type,
                   int64_t info, MXUserRecLock *) {
  if (type == POLL_REALTIME) {
    timers.push_back({function, data, info});
  }
  return POLL_STATUS_SUCCESS;
}
// Apart from the registration function the table is empty, and nothing here ever fires a timer:
// the test calls the recorded function itself and need not wait for the delay.
const PollImpl kRecordingPoll = {nullptr, nullptr, nullptr, RecordCallback, nullptr, nullptr};

}  // namespace

class NfcPairingTest : public TlsTest {};

TEST_F(NfcPairingTest, BothEndsPairThroughTheServiceAndTheTimerCleansUp) {
  InitLibrary();
  Poll_InitWithImpl(&kRecordingPoll);
  // The list is a global that outlives a test, and the count checked below must be this pairing's
  // alone.
  timers.clear();
  std::string handedId;
  AuthdDouble::Options options;
  options.body = [&handedId](SSLSocket *socket) {
    // The service's end of the pairing, on the plain socket behind the dropped TLS.
    CnxConnection *connection = Cnx_NewConnection();
    // A duplicate, because the service closes its own socket when it ends while the stored session
    // has to go on using the connection until the timer frees it.
    connection->handedFd = dup(SSL_GetFd(socket));
    // A failure gives no id and leaves handedId empty, which the comparison with the client's id
    // then reports.
    char *id = Nfc_CreateAndStoreSession(connection);
    if (id != nullptr) {
      handedId = id;
      free(id);
    }
  };
  auto service = std::make_unique<AuthdDouble>(certificates, options);
  SSLVerifyParam verify = {};
  strcpy(verify.hostName, "localhost");
  NfcSession *session = nullptr;
  CnxConnection *connection = nullptr;
  char *sessionId = nullptr;
  char *error = nullptr;
  ASSERT_TRUE(NfcNewAuthdConnection("127.0.0.1", service->port(), "alice", "secret", &verify, false,
                                    &session, &connection, &sessionId, &error))
      << (error != nullptr ? error : "");
  service.reset();  // the service's end has finished
  EXPECT_EQ(std::string(sessionId), handedId);
  EXPECT_EQ(strlen(sessionId), 32u);
  EXPECT_EQ(session->role, NFC_ROLE_CLIENT);

  ASSERT_EQ(timers.size(), 1u);
  // The delay is in microseconds: 120 * 1000 * 1000 is two minutes.
  EXPECT_EQ(timers[0].delay, 120ll * 1000 * 1000);
  // Looked up with the flag off, so that the session does not count as found; otherwise the timer
  // below would leave it alone.
  NfcSession *paired = NfcSessionList_FindSession(sessionId, false);
  ASSERT_NE(paired, nullptr);
  EXPECT_EQ(paired->role, NFC_ROLE_SERVER);  // the peer said it is the client
  // Nobody took the session: the timer frees it and it says goodbye to the peer.
  timers[0].function(timers[0].data);
  EXPECT_EQ(NfcSessionList_FindSession(sessionId, false), nullptr);
  EXPECT_TRUE(Logged("The open session was not connected. So it was closed."));
  NfcMessage goodbye;
  // The stored session was the peer of this one, so its goodbye is what the client reads next,
  // although the service itself is long gone.
  EXPECT_EQ(NfcGetMessage(session, &goodbye), NFC_SUCCESS);
  EXPECT_EQ(NfcMessageGetType(&goodbye), NFC_SESSION_COMPLETE);
  EXPECT_FALSE(Logged(sessionId));

  session->connected = false;
  Nfc_FreeSessionAndCnx(session, connection);
  free(sessionId);
  Poll_ExitImpl();
}

TEST_F(NfcPairingTest, ASessionIdWithAControlCharacterIsRefused) {
  // The id goes back to a service in request lines: one with a line break (or a NUL that would
  // leave it empty) is refused; the well-formed message of the same shape is taken.
  struct Case {
    std::string message;
    const char *id;  // NULL: refused
  };
  // The case with a NUL gives its length, 12, because a plain literal would end at the NUL: 9
  // letters, a space, the NUL and the line break. The other refused ids hold a second line, a
  // carriage return and the DEL character 0x7f.
  const Case cases[] = {
      {"SESSIONID 42.1\n", "42.1"},   {"SESSIONID 42.1\nUSER x\n", nullptr},
      {"SESSIONID 42\r1\n", nullptr}, {std::string("SESSIONID \0\n", 12), nullptr},
      {"SESSIONID \x7f\n", nullptr},
  };
  InitLibrary();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    AuthdDouble::Options options;
    // The lambda holds the case by reference, which is sound because the service is destroyed
    // before the loop moves on.
    options.body = [&c](SSLSocket *socket) {
      int fd = SSL_GetFd(socket);
      char role[11];
      size_t got = 0;
      // The client speaks first. Its 11 bytes may come in several parts, so they are read in a
      // loop; if the connection ends early, no answer is sent.
      while (got < sizeof role) {
        ssize_t n = read(fd, role + got, sizeof role - got);
        if (n <= 0) {
          return;
        }
        got += static_cast<size_t>(n);
      }
      // The answer is a 4-byte length in network byte order and then the text without a NUL: for
      // "SESSIONID 42.1" and its line break that is 15, sent as 00 00 00 0F.
      uint32_t length = htonl(static_cast<uint32_t>(c.message.size()));
      (void)!write(fd, &length, sizeof length);
      (void)!write(fd, c.message.data(), c.message.size());
    };
    auto service = std::make_unique<AuthdDouble>(certificates, options);
    SSLVerifyParam verify = {};
    strcpy(verify.hostName, "localhost");
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    char *sessionId = nullptr;
    char *error = nullptr;
    bool paired = NfcNewAuthdConnection("127.0.0.1", service->port(), "alice", "secret", &verify,
                                        false, &session, &connection, &sessionId, &error);
    service.reset();
    if (c.id != nullptr) {
      ASSERT_TRUE(paired) << (error != nullptr ? error : "");
      EXPECT_STREQ(sessionId, c.id);
      session->connected = false;
      Nfc_FreeSessionAndCnx(session, connection);
    } else {
      EXPECT_FALSE(paired);
      // A refusal must not leave a half-read id behind; the caller gets the error text instead and
      // owns it.
      EXPECT_EQ(sessionId, nullptr);
      EXPECT_STREQ(error, "Error reading the session id");
    }
    // Both frees serve both outcomes, as freeing a null pointer does nothing.
    free(sessionId);
    free(error);
  }
}

TEST_F(NfcPairingTest, ATlsSessionSendsTheClientTokenFirst) {
  InitLibrary();
  std::vector<uint8_t> received;
  AuthdDouble::Options options;
  options.tlsService = true;
  options.body = [&received](SSLSocket *socket) {
    // The double took the first 16 bytes as a raw token; the rest of the block follows.
    uint8_t buffer[NFC_MESSAGE_SIZE * 2];
    // What is left of the token's block after those 16 bytes, and one whole message behind it,
    // which is the goodbye.
    size_t want = NFC_MESSAGE_SIZE - 16 + NFC_MESSAGE_SIZE;
    size_t got = 0;
    // TLS hands the data out in records, so one read may bring less than was asked for. If the
    // connection ends early, the size check at the end of the test shows it.
    while (got < want) {
      ssize_t n = SSL_Read(socket, buffer + got, want - got);
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    received.assign(buffer, buffer + got);
  };
  auto service = std::make_unique<AuthdDouble>(certificates, options);
  SSLVerifyParam verify = {};
  strcpy(verify.hostName, "localhost");
  NfcSession *session = nullptr;
  CnxConnection *connection = nullptr;
  char token[NFC_CLIENT_TOKEN_SIZE] = {};
  char *error = nullptr;
  // The host agent's TLS service: the exchange makes a client token.
  ASSERT_TRUE(Nfc_BindAndEstablishAuthdCnx("127.0.0.1", service->port(), "alice", "secret", false,
                                           nullptr, &verify, true, &session, &connection, token,
                                           &error))
      << (error != nullptr ? error : "");
  // The token starts behind the 4 bytes of the type, so the 16 bytes the double took hold the type
  // and the token's first 12 characters. That is why the received data begins with token + 12, the
  // last 4.
  EXPECT_EQ(strlen(token), 16u);
  EXPECT_TRUE(SendsWithoutDelay(session)) << "a TLS session granted by the service";
  Nfc_FreeSessionAndCnx(session, connection);  // NFC_SESSION_COMPLETE follows the token
  // Ends the service before its data is looked at, because the body fills the vector on the
  // service's side.
  service.reset();
  ASSERT_EQ(received.size(), 2 * NFC_MESSAGE_SIZE - 16);
  // Bytes 16.. of the token block: the token's tail, then zeros; then the goodbye.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(received.data()), 4), std::string(token + 12, 4));
  // Index NFC_MESSAGE_SIZE - 16 is the first byte of the second message, as the received data
  // starts at byte 16 of the first.
  EXPECT_EQ(received[NFC_MESSAGE_SIZE - 16], NFC_SESSION_COMPLETE);
}

TEST_F(NfcPairingTest, ARefusedLoginGivesTheServiceText) {
  InitLibrary();
  AuthdDouble service(certificates, AuthdDouble::Options{});
  SSLVerifyParam verify = {};
  strcpy(verify.hostName, "localhost");
  NfcSession *session = nullptr;
  CnxConnection *connection = nullptr;
  char *error = nullptr;
  // The password differs from the one the other logins use. No session is handed out, and the
  // reason comes back as a string the caller frees.
  EXPECT_FALSE(Nfc_EstablishAuthdCnx("127.0.0.1", service.port(), "alice", "wrong", true, nullptr,
                                     &verify, false, &session, &connection, &error));
  EXPECT_EQ(session, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error), "");
  free(error);
}

TEST_F(NfcPairingTest, AFailedTlsHandshakeFailsTheSessionAtOnce) {
  InitLibrary();
  SocketPair pair;
  // Waits for the client's first byte, so that the plain text arrives in the middle of the
  // handshake. The thread closes its end itself and marks it as gone, and it is joined before the
  // pair is destroyed.
  std::thread peer([&] {
    // Not a TLS server: an answer of plain text, then the end.
    ReadFor(pair.b, 1, 5000);
    const char text[] = "220 plain text, not TLS\r\n";
    EXPECT_GT(write(pair.b, text, sizeof text - 1), 0);
    close(pair.b);
    pair.b = -1;
  });
  SSLVerifyParam verify = {};
  strcpy(verify.hostName, "localhost");
  NfcSession *session = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(NfcNet_MakeSessionFromFd(&session, true, false, pair.TakeA(), nullptr, nullptr, nullptr,
                                     &verify),
            NFC_SUCCESS);
  EXPECT_EQ(session, nullptr);
  // At once, not at the read time-out of a minute: half of that is a margin no load crosses.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  peer.join();
}

TEST(NfcGreetingTest, GreetingsAreSettingsWithTheKnownDefaults) {
  Preference_InitDefault();
  // The settings have to be in place before the greetings are filled in, since that call is what
  // reads them.
  ASSERT_TRUE(Preference_Define("nfc.clientGreeting=Hello there", true));
  ASSERT_TRUE(Preference_Define(("nfc.serverGreeting=" + std::string(200, 'x')).c_str(), true));
  NfcServerParams params;
  Nfc_InitServerParams(&params);
  Nfc_SetDefaultGreetings(&params);
  EXPECT_STREQ(params.clientGreeting, "Hello there");
  EXPECT_STREQ(params.serverGreeting, "Ahoy Visitor!");  // too long for its field: the default
  // The field's last byte stays NUL, so the greeting can be read as a string whatever the setting
  // held.
  EXPECT_EQ(params.clientGreeting[NFC_GREETING_SIZE - 1], 0);
  // Drops the settings again: they belong to the whole program, and other tests count on the
  // default greetings.
  Preference_Exit();
}
