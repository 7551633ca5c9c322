/*
 * Test support: a double of a plain NBD server on the loopback address (the protocol has no server
 * in this system). It serves one in-memory disk: open, read, write and the two disk lists, and can
 * misbehave on request: an error status, replies of the wrong length, a stream that ends or stalls.
 * Write replies may be held back while more requests keep arriving (up to 20, or until the stream
 * has been quiet for 200 ms): how many were held at once shows how far a client pipelines.
 *
 * Every wait is bounded (10 s), so a broken client makes a test fail instead of hang.
 */
#pragma once

#include <sys/poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "ssl.h"

class NbdServerDouble {
 public:
  enum class ReadFault { kNone, kErrorStatus, kShort, kLong, kZero, kCloseMidData, kStall };

  struct Options {
    uint64_t diskBytes = 1 << 20;
    uint32_t cylinders = 2, heads = 16, sectors = 63;
    uint32_t openStatus = 0;
    int failWrite = 0;  // the write (counting from 1) whose reply carries writeStatus
    uint32_t writeStatus = 5;
    bool holdWriteReplies = false;
    int faultyRead = 0;  // the read (counting from 1) that gets readFault
    ReadFault readFault = ReadFault::kNone;
    std::string diskList;
    uint32_t listStatus = 0;
    int connections = 1;
  };

  struct Request {
    uint32_t type;
    uint64_t offset;
    uint32_t length;
  };

  explicit NbdServerDouble(Options options) : options_(std::move(options)) {
    Fill();
    listenFd_ = loopback::Listen(&port_);
    thread_ = std::thread([this] {
      for (int i = 0; i < options_.connections; i++) {
        int fd = loopback::AcceptBounded(listenFd_);
        if (fd < 0) {
          return;
        }
        SSLSocket *socket = SSL_New(fd, false);
        Serve(socket);
        SSL_Close(socket);
        close(fd);
      }
    });
  }

  /* For a double that serves a stream another double hands over. */
  NbdServerDouble(Options options, bool /* noListener */) : options_(std::move(options)) { Fill(); }

  /* What the disk holds at start: a byte pattern that differs between sectors. */
  static uint8_t Pattern(uint64_t offset) {
    return static_cast<uint8_t>(offset * 7 + offset / 512);
  }

  ~NbdServerDouble() {
    if (thread_.joinable()) {
      thread_.join();
    }
    if (listenFd_ >= 0) {
      close(listenFd_);
    }
  }

  int port() const { return port_; }

  /* Waits until the double has served all its connections. */
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  std::vector<uint8_t> Disk() {
    std::lock_guard<std::mutex> hold(mutex_);
    return disk_;
  }
  /* The next read is answered only lateMs after it arrives: a server, or a network, that stalls
   * and then goes on. */
  void StallNextRead(int lateMs) {
    stallAt_ = -1;
    lateMs_ = lateMs;
  }
  /* The same, for the next read that covers the byte at offset alone: reads of other bytes (a
   * read-ahead, a look of the daemon's own) go on meanwhile. */
  void StallNextReadOf(uint64_t offset, int lateMs) {
    stallAt_ = static_cast<int64_t>(offset);
    lateMs_ = lateMs;
  }
  /* Whether a read was stalled and its answer sent (or about to be) since. */
  bool StalledReadAnswered() const { return stalledAnswered_; }

  /* The most write replies held back at once. */
  size_t MaxHeld() {
    std::lock_guard<std::mutex> hold(mutex_);
    return maxHeld_;
  }
  std::string OpenedPath() {
    std::lock_guard<std::mutex> hold(mutex_);
    return openedPath_;
  }

  /* Serves one stream until it ends (or the double is told to stop answering). */
  void Serve(SSLSocket *socket) {
    uint8_t header[24];
    int writes = 0;
    int reads = 0;
    std::vector<std::vector<uint8_t>> held;
    while (ReadAll(socket, header, sizeof header)) {
      uint32_t type = U32(header);
      uint32_t length = U32(header + 12);
      if (type != kWrite && !held.empty()) {
        Flush(socket, &held);
      }
      if (type == kOpen) {
        uint8_t rest[280 - 24];
        if (length != 280 || !ReadAll(socket, rest, sizeof rest)) {
          return;
        }
        Record({type, 0, 0});
        {
          std::lock_guard<std::mutex> hold(mutex_);
          openedPath_ = reinterpret_cast<const char *>(rest);
        }
        uint8_t reply[80] = {};
        Put32(reply + 8, options_.openStatus);
        Put64(reply + 24, options_.diskBytes);
        Put32(reply + 64, options_.cylinders);
        Put32(reply + 68, options_.heads);
        Put32(reply + 72, options_.sectors);
        Send(socket, reply, sizeof reply);
      } else if (type == kRead || type == kWrite) {
        uint8_t rest[12];
        if (length != 36 || !ReadAll(socket, rest, sizeof rest)) {
          return;
        }
        uint64_t offset = U64(rest);
        uint32_t count = U32(rest + 8);
        Record({type, offset, count});
        bool inside = offset <= disk_.size() && count <= disk_.size() - offset;
        if (type == kWrite) {
          std::vector<uint8_t> data(count);
          if (!ReadAll(socket, data.data(), count)) {
            return;
          }
          writes++;
          uint32_t status = writes == options_.failWrite ? options_.writeStatus : (inside ? 0 : 22);
          if (status == 0) {
            std::lock_guard<std::mutex> hold(mutex_);
            memcpy(disk_.data() + offset, data.data(), count);
          }
          held.push_back(ReplyBytes(status, 0));
          {
            std::lock_guard<std::mutex> hold(mutex_);
            maxHeld_ = std::max(maxHeld_, held.size());
          }
          if (!options_.holdWriteReplies || held.size() >= 20 || !MoreArrives(socket)) {
            Flush(socket, &held);
          }
        } else {
          reads++;
          int64_t at = stallAt_;
          bool covers = at < 0 || (static_cast<uint64_t>(at) >= offset &&
                                   static_cast<uint64_t>(at) - offset < count);
          int late = covers ? lateMs_.exchange(0) : 0;
          if (late > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(late));
            // Told before the answer goes: the reader may have it and ask before this thread
            // runs again.
            stalledAnswered_ = true;
          }
          if (!ServeRead(socket,
                         reads == options_.faultyRead ? options_.readFault : ReadFault::kNone,
                         inside, offset, count)) {
            return;
          }
        }
      } else if (type == kList || type == kExtendedList) {
        Record({type, 0, 0});
        std::vector<uint8_t> reply =
            ReplyBytes(options_.listStatus, static_cast<uint32_t>(options_.diskList.size()));
        Send(socket, reply.data(), reply.size());
        Send(socket, options_.diskList.data(), options_.diskList.size());
      } else {
        return;
      }
    }
  }

 private:
  void Fill() {
    disk_.resize(options_.diskBytes);
    for (size_t i = 0; i < disk_.size(); i++) {
      disk_[i] = Pattern(i);
    }
  }

  static constexpr uint32_t kOpen = 0, kRead = 2, kWrite = 3, kList = 7, kExtendedList = 8;

  static uint32_t U32(const uint8_t *at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
  }
  static uint64_t U64(const uint8_t *at) {
    return U32(at) | static_cast<uint64_t>(U32(at + 4)) << 32;
  }
  static void Put32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  static void Put64(uint8_t *at, uint64_t value) {
    for (int i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  static std::vector<uint8_t> ReplyBytes(uint32_t status, uint32_t length) {
    std::vector<uint8_t> reply(24, 0xEE);  // the bytes the client does not examine are noise
    Put32(reply.data() + 8, status);
    Put32(reply.data() + 16, length);
    return reply;
  }

  static bool ReadAll(SSLSocket *socket, void *buffer, size_t length) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
      ssize_t got = SSL_Read(socket, bytes + done, length - done);
      if (got <= 0) {
        return false;
      }
      done += static_cast<size_t>(got);
    }
    return true;
  }
  static void Send(SSLSocket *socket, const void *data, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < length) {
      ssize_t sent = SSL_WriteQuiet(socket, bytes + done, length - done);
      if (sent <= 0) {
        return;
      }
      done += static_cast<size_t>(sent);
    }
  }
  static bool MoreArrives(SSLSocket *socket) {
    if (SSL_Pending(socket) > 0) {
      return true;
    }
    struct pollfd waitFor = {SSL_GetFd(socket), POLLIN, 0};
    return poll(&waitFor, 1, 200) == 1;
  }
  static void Flush(SSLSocket *socket, std::vector<std::vector<uint8_t>> *held) {
    for (const auto &reply : *held) {
      Send(socket, reply.data(), reply.size());
    }
    held->clear();
  }

  bool ServeRead(SSLSocket *socket, ReadFault fault, bool inside, uint64_t offset, uint32_t count) {
    std::vector<uint8_t> data(count);
    if (inside) {
      std::lock_guard<std::mutex> hold(mutex_);
      memcpy(data.data(), disk_.data() + offset, count);
    }
    uint32_t status = inside ? 0 : 22;
    uint32_t length = count;
    switch (fault) {
      case ReadFault::kNone:
        break;
      case ReadFault::kErrorStatus:
        status = 5;
        break;
      case ReadFault::kShort:
        length = count / 2;
        break;
      case ReadFault::kLong:
        length = count + 4096;
        data.resize(length, 0xAB);
        break;
      case ReadFault::kZero:
        length = 0;
        break;
      case ReadFault::kCloseMidData: {
        std::vector<uint8_t> reply = ReplyBytes(0, count);
        Send(socket, reply.data(), reply.size());
        Send(socket, data.data(), count / 2);
        return false;
      }
      case ReadFault::kStall: {
        char byte;
        while (SSL_Read(socket, &byte, 1) > 0) {
        }
        return false;
      }
    }
    std::vector<uint8_t> reply = ReplyBytes(status, status == 0 ? length : 0);
    Send(socket, reply.data(), reply.size());
    if (status == 0) {
      Send(socket, data.data(), length);
    }
    return true;
  }

  void Record(const Request &request) {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.push_back(request);
  }

  Options options_;
  std::atomic<int> lateMs_{0};
  std::atomic<int64_t> stallAt_{-1};
  std::atomic<bool> stalledAnswered_{false};
  std::vector<uint8_t> disk_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::string openedPath_;
  size_t maxHeld_ = 0;
};
