/*
 * Test support: two NFC sessions joined by a loopback TCP connection, released without a word to
 * each other.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "loopback.h"
#include "nfcSession.h"

/* The sender's end is a client session, the receiver's a server session. */
inline void MakeNfcSessionPair(NfcSession **sender, NfcSession **receiver) {
  int port = 0;
  int listenFd = loopback::Listen(&port);
  int a = loopback::Connect(port);
  int b = loopback::AcceptBounded(listenFd);
  close(listenFd);
  ASSERT_EQ(NfcNet_MakeSessionFromFd(sender, false, false, a, nullptr, nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  ASSERT_EQ(NfcNet_MakeSessionFromFd(receiver, false, true, b, nullptr, nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  (*sender)->connected = false;
  (*receiver)->connected = false;
}
