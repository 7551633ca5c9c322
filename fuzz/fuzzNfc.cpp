/*
 * The served tree, the server loop and the client session of the NFC targets (see fuzzNfc.h).
 */
#include "fuzzNfc.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bitvector.h"
#include "divuVov.h"
#include "divuVovWrapper.h"
#include "flatImage.h"
#include "fuzzTarget.h"
#include "nfcFile.h"
#include "nfcFssrvr.h"
#include "nfcLib.h"
#include "sparseDiskTestSupport.h"

namespace fuzz {

namespace {

/* A peer's absolute path, inside the scratch directory. */
char *InScratch(const char *path) {
  // "/srv/tree/a.txt" becomes that path below the scratch directory; a relative or empty path
  // passes unchanged.
  std::string local = path[0] == '/' ? ScratchDirectory() + path : std::string(path);
  return strdup(local.c_str());
}

// The same mapping for the harness's own file access. No separator is added, so peerPath must
// start with a slash.
std::string Local(const std::string &peerPath) {
  return ScratchDirectory() + peerPath;
}

/* The template the tree is copied from, made once. */
const std::string &Template() {
  // The path doubles as the mark that the template exists: later calls return here at once.
  static std::string path;
  if (!path.empty()) {
    return path;
  }
  // /dev/shm is held in memory on Linux, which suits a tree that MakeNfcTree copies again and
  // again.
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/ostrel-fuzz-nfc-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  FUZZ_CHECK(mkdtemp(buffer.data()) != nullptr);
  path = buffer.data();
  std::filesystem::create_directories(path + "/tree/dir");
  std::filesystem::create_directories(path + "/outside");
  std::ofstream(path + "/tree/a.txt") << "line one\nline two\n";
  std::ofstream(path + "/tree/dir/b.txt") << "bee\n";
  std::ofstream(path + "/outside/secret.bin") << "the secret outside the tree";
  // Links in the tree: one inside it, one out of it, and a chain out of it that the kernel
  // follows though its text, expanded, is longer than PATH_MAX (l1 leads into l2, each padded
  // with "./" steps, l2 out to the folder outside).
  std::filesystem::create_symlink("dir", path + "/tree/in");
  std::filesystem::create_symlink("../outside", path + "/tree/out");
  std::string steps;
  // Makes 3000 characters of steps. Each link text then stays below the 4096 of PATH_MAX, so it
  // can be created, while the two together exceed 6000.
  for (int i = 0; i < 1500; i++) {
    steps += "./";
  }
  std::filesystem::create_symlink("l2/" + steps, path + "/tree/l1");
  std::filesystem::create_symlink(steps + "../outside", path + "/tree/l2");
  // The two disk makers report in opposite ways: MakeFlatDisk returns an empty string on failure,
  // CreateSparseTestDisk an empty string on success.
  FUZZ_CHECK(!MakeFlatDisk(path + "/tree/flat.plax", 64, 3, "ddb.adapterType = \"ide\"\n").empty());
  FUZZ_CHECK(!MakeFlatDisk(path + "/outside/disk.plax", 16, 4).empty());
  SparseTestDisk sparse;
  sparse.capacity = 256;
  sparse.grainSize = 16;
  std::string failure = CreateSparseTestDisk(path + "/tree/sparse.plax", sparse);
  if (!failure.empty()) {
    fprintf(stderr, "fuzz: cannot make the sparse disk: %s\n", failure.c_str());
    abort();
  }
  // Fills only the first 8192 bytes. The reads of NfcFileServerScript at 0 thus meet written data,
  // and those at 8192 and 65536 meet space that was never written.
  FUZZ_CHECK(DivuVov_IsSuccess(
      WriteSparseTestDisk(path + "/tree/sparse.plax", 0, std::string(16 * 512, '\x5C'))));
  // Registered after path was constructed, so it runs before path is destroyed. Template() returns
  // the stored path there and builds nothing.
  atexit([] { std::filesystem::remove_all(Template()); });
  return path;
}

bool AllowTree(void *, const char *path, uint32_t) {
  const std::string root = Local(kNfcTree);
  // The character after the root must be a slash or the end; with a root ending in /srv/tree,
  // /srv/tree/a.txt passes and /srv/tree2 does not. The root is in its scratch form, so the path
  // must be too.
  return strncmp(path, root.c_str(), root.size()) == 0 &&
         (path[root.size()] == '/' || path[root.size()] == '\0');
}

// Reads until the stream ends or fails; with a null kept the bytes are dropped. Emptying the
// socket is what keeps the other side from blocking on a full buffer.
void Drain(int fd, std::string *kept) {
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    if (kept != nullptr) {
      kept->append(buffer, static_cast<size_t>(got));
    }
  }
}

/* Copies from one socket to the other until the first ends, keeping what passed; then ends the
 * other's stream. */
void Relay(int from, int to, std::string *kept) {
  char buffer[65536];
  ssize_t got;
  while ((got = read(from, buffer, sizeof buffer)) > 0) {
    kept->append(buffer, static_cast<size_t>(got));
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      // send may take fewer bytes than offered, hence the loop. When it fails, only this inner
      // loop ends: the outer one keeps reading, so the sender does not block and kept still gets
      // the whole stream.
      ssize_t sent = send(to, buffer + done, static_cast<size_t>(got) - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        break;
      }
      done += static_cast<size_t>(sent);
    }
  }
  // Closes one direction only, because the Relay running the other way still reads from this
  // socket.
  shutdown(to, SHUT_WR);
}

// Wraps an already connected socket as the server's side, with AllowTree deciding on paths. The
// session takes over fd: Nfc_FreeSession closes it, so callers must not.
NfcSession *ServerSession(int fd) {
  NfcSession *session = nullptr;
  FUZZ_CHECK(NfcNet_MakeSessionFromFd(&session, false, true, fd, nullptr, nullptr, nullptr,
                                      nullptr) == NFC_SUCCESS);
  session->connected = false;
  Nfc_SetPermissionCallback(session, AllowTree, nullptr);
  return session;
}

// The counterpart of ServerSession, without a permission callback: the restriction to the tree is
// the server's. It takes over fd in the same way.
NfcSession *ClientSession(int fd) {
  NfcSession *session = nullptr;
  FUZZ_CHECK(NfcNet_MakeSessionFromFd(&session, false, false, fd, nullptr, nullptr, nullptr,
                                      nullptr) == NFC_SUCCESS);
  session->connected = true;
  return session;
}

}  // namespace

void SetUpNfc() {
  // The harness's own sends pass MSG_NOSIGNAL, but a write elsewhere to a socket whose peer has
  // gone would otherwise kill the process.
  signal(SIGPIPE, SIG_IGN);
  // The NFC library binds the disk library's wrappers weakly: a program has them only when it
  // names one.
  static bool (*volatile const linkWrappers)(void) = DivuVovWrap_Init;
  (void)linkWrappers;
  // One function serves both callbacks, so every path the library converts through them lands in
  // the scratch directory.
  static const NfcFilePathCBs callbacks = {InScratch, InScratch};
  // With the log shown (OSTREL_FUZZ_LOG=1), the NFC library says what it does too.
  uint32_t level = getenv("OSTREL_FUZZ_LOG") != nullptr ? 4 : 0;
  FUZZ_CHECK(Nfc_Init(level, -1, 2000, 2000, 2000, 2000, 2000, 0, &callbacks, true));
  (void)Template();
}

void MakeNfcTree() {
  std::error_code error;
  // Removes what the previous input left. The error code keeps a missing folder from throwing.
  std::filesystem::remove_all(Local("/srv"), error);
  std::filesystem::create_directories(Local("/srv"));
  // Links are copied as links, not followed. Their relative targets then resolve inside the copy,
  // so "../outside" leads to the copy's own folder and not to the template's.
  std::filesystem::copy(
      Template(), Local("/srv"),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

std::string NfcOutsideState() {
  std::vector<std::string> lines;
  std::error_code error;
  // Nothing may appear beside /srv in the scratch directory either.
  for (const auto &entry : std::filesystem::directory_iterator(ScratchDirectory(), error)) {
    // Names alone are recorded at this level; the walk below adds the contents of /srv.
    lines.push_back("top " + entry.path().filename().string());
  }
  // increment with an error code is used because ++ would throw on failure. The iterator does not
  // enter linked directories by default.
  for (auto it = std::filesystem::recursive_directory_iterator(Local("/srv"), error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string path = it->path().string();
    // The slash at the end matters: the tree folder itself is still listed, and a neighbour whose
    // name merely begins the same way is not skipped.
    if (path.rfind(Local(kNfcTree) + "/", 0) == 0) {
      continue;  // what the peer may change
    }
    std::string line = path;
    // Links are tested first, because is_directory follows them and would report a link to a
    // folder as a folder.
    if (it->is_symlink()) {
      line += " link";
    } else if (it->is_directory()) {
      line += " dir";
    } else {
      std::ifstream in(path, std::ios::binary);
      // The whole content goes into the line, so a single changed byte changes the state.
      line += " file " +
              std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    lines.push_back(line);
  }
  // Directories are listed in no fixed order; sorting makes two states of an unchanged tree equal
  // as strings.
  std::sort(lines.begin(), lines.end());
  std::string state;
  for (const std::string &line : lines) {
    state += line + "\n";
  }
  return state;
}

NfcErrorCode ServeNfc(const std::string &clientBytes) {
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  // Runs beside the server loop, which stays on the calling thread. Holding clientBytes by
  // reference is fine because the thread is joined before the function returns.
  std::thread client([&clientBytes, fd = pair[1]] {
    // Writes and reads at once: neither side waits for room the other would make.
    std::thread reader(Drain, fd, nullptr);
    size_t done = 0;
    while (done < clientBytes.size()) {
      ssize_t sent = send(fd, clientBytes.data() + done, clientBytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        break;
      }
      done += static_cast<size_t>(sent);
    }
    // Half-closes the socket: the server meets the end of its input after the last byte, while the
    // reader can still take its replies.
    shutdown(fd, SHUT_WR);
    reader.join();
  });
  NfcSession *server = ServerSession(pair[0]);
  NfcErrorCode code = NfcServerLoop(server, nullptr, nullptr);
  Nfc_FreeSession(server);  // closes the server's end: the client's reader ends
  client.join();
  // Closed only after the join, since both client threads use this descriptor until then.
  close(pair[1]);
  return code;
}

// The mirror of ServeNfc: the server's bytes are prepared in advance and sent without regard to
// what the client asks, while its requests are read and dropped.
void ClientNfc(const std::string &serverBytes, const std::function<void(NfcSession *)> &client) {
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  std::thread server([&serverBytes, fd = pair[1]] {
    std::thread reader(Drain, fd, nullptr);
    size_t done = 0;
    while (done < serverBytes.size()) {
      ssize_t sent = send(fd, serverBytes.data() + done, serverBytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        break;
      }
      done += static_cast<size_t>(sent);
    }
    // When the prepared bytes run out, the client reads the end of the stream instead of waiting
    // for more.
    shutdown(fd, SHUT_WR);
    reader.join();
  });
  NfcSession *session = ClientSession(pair[0]);
  client(session);
  session->connected = false;
  // Closes the client's end, which ends the reader; joining the server thread before this could
  // wait forever.
  Nfc_FreeSession(session);
  server.join();
  close(pair[1]);
}

void RecordNfc(const std::function<void(NfcSession *)> &client, std::string *toServer,
               std::string *toClient) {
  MakeNfcTree();
  // The client holds clientPair[0] and the server serverPair[0]; the two relays join the other
  // ends and record each direction. The recordings have the form ServeNfc and ClientNfc take as
  // input.
  int clientPair[2];
  int serverPair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, clientPair) == 0);
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, serverPair) == 0);
  std::thread up(Relay, clientPair[1], serverPair[1], toServer);
  std::thread down(Relay, serverPair[1], clientPair[1], toClient);
  NfcSession *server = ServerSession(serverPair[0]);
  // A server that stops closes its end at once: the client hears it instead of waiting.
  std::thread serving([server] {
    (void)NfcServerLoop(server, nullptr, nullptr);
    Nfc_FreeSession(server);
  });
  NfcSession *session = ClientSession(clientPair[0]);
  client(session);
  session->connected = false;
  Nfc_FreeSession(session);
  // The end travels round in this order: freeing the client session ends the upward relay, which
  // ends the server's input; the server then frees its session, and that ends the downward relay.
  // Only after these joins are both recordings complete.
  up.join();
  serving.join();
  down.join();
  // Each relay uses both descriptors, so neither is closed before both relays have finished.
  close(clientPair[1]);
  close(serverPair[1]);
}

// Results are mostly ignored, because the script is run for the traffic it causes. It works on the
// files MakeNfcTree lays out, so the tree must be fresh.
void NfcTransferScript(NfcSession *session) {
  const std::string tree = kNfcTree;
  NfcFilesInfo info[2] = {};
  std::string a = tree + "/a.txt";
  std::string flat = tree + "/flat.plax";
  info[0].type = NFC_FILE_RAW;
  info[0].sourcePath = a.data();
  info[1].type = NFC_FILE_DISK;
  info[1].sourcePath = flat.data();
  (void)Nfc_GetFilesInfo(session, 2, info);
  std::string put = tree + "/put.txt";
  NfcFilesInfo dest = {};
  dest.type = NFC_FILE_RAW;
  dest.destPath = put.data();
  // The exact length of a.txt: two lines of nine bytes, newlines included.
  dest.size = 18;
  (void)Nfc_PutFilesInfo(session, 1, &dest);
  (void)Nfc_PutFile(session, a.c_str(), put.c_str(), NFC_FILE_RAW, 0, nullptr, nullptr);
  (void)Nfc_PutFile(session, a.c_str(), (tree + "/put2.txt").c_str(), NFC_FILE_TEXT, 0, nullptr,
                    nullptr);
  (void)Nfc_GetFile(session, (tree + "/dir/b.txt").c_str(), (tree + "/got.txt").c_str(),
                    NFC_FILE_RAW, 0, nullptr, nullptr, nullptr, nullptr);
  (void)Nfc_PutFile(session, flat.c_str(), (tree + "/copy.plax").c_str(), NFC_FILE_DISK, 0, nullptr,
                    nullptr);
  // The parent comes before the child it must hold.
  const char *made[] = {"/srv/tree/new", "/srv/tree/new/deeper"};
  uint16_t *failures = nullptr;
  (void)Nfc_CreateDirectories(session, made, 2, true, &failures);
  free(failures);
  // The next steps build on each other: the copy goes into the folder just made, the rename moves
  // that copy out, and the delete removes the moved file. Reordering them would turn later
  // requests into failures.
  NfcFilePair copy = {"/srv/tree/a.txt", "/srv/tree/new/a-copy.txt"};
  (void)Nfc_CopyFiles(session, &copy, 1, true, &failures);
  free(failures);
  NfcFilePair rename = {"/srv/tree/new/a-copy.txt", "/srv/tree/moved.txt"};
  (void)Nfc_RenameFiles(session, &rename, 1, &failures);
  free(failures);
  // No count is passed with this list, so the null entry marks its end.
  const char *deleted[] = {"/srv/tree/moved.txt", nullptr};
  (void)Nfc_DeleteFiles(session, deleted, &failures);
  free(failures);
  NfcDiskExtentList extents = {};
  // The list is freed only when the call succeeded and filled it.
  if (Nfc_EnumDiskExtents(session, flat.c_str(), &extents, nullptr) == NFC_SUCCESS) {
    Nfc_FreeDiskExtentList(&extents);
  }
  (void)Nfc_SetRateControl(session, 100);
  // Refusals end the session: they come last.
  const char *outside[] = {"/srv/tree/a.txt", "/srv/outside/secret.bin", nullptr};
  (void)Nfc_DeleteFiles(session, outside, &failures);
  free(failures);
  (void)Nfc_GetFile(session, (kNfcOutside + "/secret.bin").c_str(), (tree + "/stolen").c_str(),
                    NFC_FILE_RAW, 0, nullptr, nullptr, nullptr, nullptr);
  (void)NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, 3, "client gave up: %s", "test");
}

void NfcFileServerScript(NfcSession *session) {
  uint64_t subCode = 0;
  NfcFssrvrOpenAccess access = {0, 0};
  NfcFssrvrOpenReply reply = {};
  if (NfcFssrvrClientOpen(session, (kNfcTree + "/sparse.plax").c_str(), NFC_FSSRVR_OPEN_KIND_DISK,
                          &access, &reply, &subCode) == NFC_SUCCESS) {
    // The same three reads go out plain and then compressed, so both forms of reply are exercised.
    for (bool compress : {false, true}) {
      NfcFssrvrMultiIO *reads = NfcFssrvr_CreateMultiIO(false, compress);
      (void)NfcFssrvr_AddRead(reads, 0, 4096);
      (void)NfcFssrvr_AddRead(reads, 8192, 512);
      (void)NfcFssrvr_AddRead(reads, 65536, 1024);
      (void)NfcFssrvr_DoMultiIO(reads, session, &subCode);
      NfcFssrvr_FreeMultiIO(reads);
    }
    // Large enough for the longer write; the 512-byte write uses the start of the same buffer.
    std::vector<uint8_t> data(2048, 0x11);
    NfcFssrvrMultiIO *writes = NfcFssrvr_CreateMultiIO(true, true);
    (void)NfcFssrvr_AddWrite(writes, 16384, 2048, data.data());
    (void)NfcFssrvr_AddWrite(writes, 20480, 512, data.data());
    (void)NfcFssrvr_DoMultiIO(writes, session, &subCode);
    NfcFssrvr_FreeMultiIO(writes);
    // Filled by the read at 512 and then written at 1024, so the second request carries what the
    // first brought back.
    std::vector<uint8_t> sector(512);
    (void)NfcFssrvr_IO(session, false, 512, 512, sector.data(), &subCode);
    (void)NfcFssrvr_IO(session, true, 1024, 512, sector.data(), &subCode);
    (void)NfcFssrvr_DDBSet(session, "fuzz.key", "value", &subCode);
    // Starts as null, so that free is harmless if the lookup stores nothing.
    char *value = nullptr;
    (void)NfcFssrvr_DDBGet(session, "fuzz.key", &value, &subCode);
    free(value);
    NfcFssrvrKeyList keys = {};
    if (NfcFssrvr_DDBEnum(session, &keys) == NFC_SUCCESS) {
      NfcFssrvr_FreeKeyList(&keys);
    }
    (void)NfcFssrvr_DDBRemove(session, "fuzz.key", &subCode);
    uint64_t chunkSize = 0;
    BitVector *bitmap = nullptr;
    (void)NfcFssrvr_GetAllocatedSectorChunks(session, 0, 0, &chunkSize, &bitmap, &subCode);
    BitVector_Free(bitmap);
    const NfcFssrvrExtent checked[] = {{0, 4096}, {8192, 512}};
    // Room for one MD5 sum for each of the two extents; a longer list of extents needs a larger
    // array.
    uint8_t sums[2 * NFC_FSSRVR_MD5_SIZE];
    (void)NfcFssrvr_GetExtentChecksums(session, 2, checked, NFC_FSSRVR_CHECKSUM_MD5, sums,
                                       &subCode);
    (void)NfcFssrvr_Unmap(session, 200, 16, &subCode);
    // The disk has no digest: the server refuses, and ends the session.
    const uint64_t offsets[] = {0, 65536};
    uint32_t hashLength = 0;
    uint8_t *hashes = nullptr;
    (void)NfcFssrvr_DigestGetHashByOffset(session, 2, offsets, &hashLength, &hashes, &subCode);
    free(hashes);
    (void)NfcFssrvr_Close(session, &subCode);
  }
  uint64_t size = 0;
  if (NfcFssrvr_OpenFile(session, (kNfcTree + "/a.txt").c_str(), 1, 0, &size, &subCode) ==
      NFC_SUCCESS) {
    // Reads 8 bytes from offset 2, so a plain file is read at a place and length that fit no
    // sector boundary, unlike the disk requests above.
    std::vector<uint8_t> bytes(8);
    (void)NfcFssrvr_IO(session, false, 2, 8, bytes.data(), &subCode);
    (void)NfcFssrvr_Close(session, &subCode);
  }
}

void NfcDeltaScript(NfcSession *session) {
  // Zeroed first, so that the fields not set here hold no stray values. sparse.plax is sent as a
  // delta disk with flat.plax named as its parent; both must exist in the tree before the script
  // runs.
  NfcPutFileParams params = {};
  params.kind = NFC_FILE_DELTA_DISK;
  params.parentPath = "/srv/tree/flat.plax";
  (void)Nfc_PutFileEx(session, (kNfcTree + "/sparse.plax").c_str(),
                      (kNfcTree + "/delta.plax").c_str(), &params, nullptr, nullptr);
}

}  // namespace fuzz
