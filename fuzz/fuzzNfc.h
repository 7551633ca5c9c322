/*
 * What the NFC targets share: a served tree in the scratch directory, a server loop fed with the
 * bytes of an input, a client session reading the bytes of an input, and the recording of a real
 * conversation between the library's client and server, which gives both targets their seeds.
 *
 * Every absolute path a peer names is taken inside the scratch directory ("/srv/tree/a.txt" is
 * <scratch>/srv/tree/a.txt), through the library's path translation, so that inputs name the same
 * files in every process. The permission check allows the tree /srv/tree and nothing else;
 * /srv/outside holds files no peer may read, change or remove.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "nfcSession.h"

namespace fuzz {

/* The peer's names of the served files. */
inline const std::string kNfcTree = "/srv/tree";
inline const std::string kNfcOutside = "/srv/outside";

/* Sets up the NFC library with the path translation and the disk library. Idempotent. */
void SetUpNfc();
/* Makes the served tree afresh: tree/a.txt, tree/dir/b.txt, tree/flat.plax (a flat disk of 64
 * sectors), tree/sparse.plax (a sparse disk of 256 sectors with data in its first grain); and
 * outside/secret.bin, outside/disk.plax (a flat disk). */
void MakeNfcTree();
/* Names, kinds, sizes and contents of everything under /srv/outside and of the files next to
 * /srv/tree: what no peer may change. */
std::string NfcOutsideState();

/* Runs a server loop (permission: the tree only) on a session whose peer sent clientBytes and
 * then ended its stream; the server's result. */
NfcErrorCode ServeNfc(const std::string &clientBytes);

/* Runs client on a client session whose peer sends serverBytes and then ends its stream; what
 * the client sends is read and dropped. */
void ClientNfc(const std::string &serverBytes, const std::function<void(NfcSession *)> &client);

/* Runs client against a real server loop on the served tree, and records both directions. */
void RecordNfc(const std::function<void(NfcSession *)> &client, std::string *toServer,
               std::string *toClient);

/* Conversations of the library's client, recorded for seeds. Transfers: files information, puts
 * and gets of each kind, file operations, disk extents, a refused get and an error report. */
void NfcTransferScript(NfcSession *session);
/* The file server on a sparse disk of the tree: multi-reads and writes (compressed), single
 * I/O, metadata, the allocation bitmap, digest hashes, extent checksums, an unmap, the close;
 * then a plain file. */
void NfcFileServerScript(NfcSession *session);
/* A delta disk put onto a parent in the tree. */
void NfcDeltaScript(NfcSession *session);

}  // namespace fuzz
