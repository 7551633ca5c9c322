/*
 * The NFC library's binding to the disk library's exported wrappers: the table bound at init and
 * on first use, its end, the force-direct open flag, the error map, and the create and clone
 * variant a request's flags choose.
 */
#include <gtest/gtest.h>

#include <string>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "flatImage.h"
#include "nfcLibInt.h"

namespace {

// Checks the binding by calling its wrappers and comparing what they leave behind: entries in
// nfcDivuVovTable, captured log lines, mapped error codes and real disks in a temporary directory.
// SetUp initialises the library, and the tests then share two globals, the table and
// nfcDivuVovForceDirect, which outlive a single call. The choice tests at the end take no fixture,
// because those functions decide from their arguments alone. They walk tables of flag combinations
// in which the order of precedence is what matters.
class NfcDivuVovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nfc_Init(4, -1, -1, -1, -1, -1, -1, 0, nullptr, true));
    ASSERT_NE(nfcDivuVovTable, nullptr);
  }
  // Nfc_InitAsync leaves the force-direct flag set for the whole process, so it is cleared here or
  // later opens would carry it. The null check is needed because one test has already ended the
  // binding itself.
  void TearDown() override {
    nfcDivuVovForceDirect = 0;
    if (nfcDivuVovTable != nullptr) {
      Nfc_DivuVov_Exit();
    }
  }
};

// The null checks must come before the first call through each entry, since the call itself fills
// the table. Closing a null handle is enough for that: it returns DIVUVOV_INVAL, yet Close is
// bound afterwards. Asking HasClone likewise binds both clone entries.
TEST_F(NfcDivuVovTest, InitBindsEntriesOnFirstUseAndExitEndsTheDiskLibrary) {
  EXPECT_EQ(nfcDivuVovTable->Init, &DivuVovWrap_Init);
  EXPECT_EQ(nfcDivuVovTable->Close, nullptr) << "bound on first use";
  EXPECT_EQ(nfcDivuVovTable->DBGet, nullptr);
  EXPECT_EQ(DivuVov_ErrorCode(Nfc_DivuVov_Close(nullptr)), DIVUVOV_INVAL);
  EXPECT_EQ(nfcDivuVovTable->Close, &DivuVovWrap_Close);
  EXPECT_TRUE(Nfc_DivuVov_HasClone());
  EXPECT_EQ(nfcDivuVovTable->CloneZeltExt, &DivuVovWrap_CloneZeltExt);
  EXPECT_EQ(nfcDivuVovTable->CloneChildZelt, &DivuVovWrap_CloneChildZelt);

  // The binding's init is the disk library's only one here: its exit shuts the library down.
  TempDir dir;
  std::string disk = dir / "disk.plax";
  ASSERT_FALSE(MakeFlatDisk(disk, 8).empty());
  DiskHandle *handle = nullptr;
  ASSERT_EQ(DivuVov_ErrorCode(Nfc_DivuVov_Open(disk.c_str(), OPEN_BUFFERED, nullptr, &handle)),
            DIVUVOV_SUCCESS);
  Nfc_DivuVov_Exit();
  EXPECT_EQ(nfcDivuVovTable, nullptr);
  DiskHandle *again = nullptr;
  // This open goes to the disk library directly, not through the table. DIVUVOV_NOINIT therefore
  // shows that the library itself was ended, not merely that the table is gone.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_Open(disk.c_str(), 0, nullptr, &again)), DIVUVOV_NOINIT);
}

TEST_F(NfcDivuVovTest, OpensGetTheForceDirectFlagOnlyAfterInitAsyncAndNeverWhenBuffered) {
  std::string missing = "/nonexistent/nfc/disk.plax";
  struct Case {
    bool async;
    uint32_t flags;
    const char *line; /* NULL: no line */
  };
  // The order of the rows matters: once Nfc_InitAsync has run, the flag stays set for the rest of
  // the test. The plain open must come first, and the buffered row then shows that OPEN_BUFFERED
  // keeps the flag out even while it is set.
  const Case cases[] = {
      {false, OPEN_RDONLY, nullptr},
      {true, OPEN_RDONLY, "[NFC DEBUG] Added force-direct flag (0x8000) to open flags (0x4)"},
      {true, OPEN_RDONLY | OPEN_BUFFERED, nullptr},
  };
  for (const Case &c : cases) {
    if (c.async) {
      EXPECT_EQ(Nfc_InitAsync(), 0);
      EXPECT_EQ(nfcDivuVovForceDirect, NFC_DIVUVOV_FORCE_DIRECT);
    }
    // A new capture for each row keeps the line logged by the second open from being seen in the
    // third. The opens fail because the path does not exist; only the log tells the rows apart.
    LogCapture log;
    DiskHandle *handle = nullptr;
    EXPECT_FALSE(DivuVov_IsSuccess(Nfc_DivuVov_Open(missing.c_str(), c.flags, nullptr, &handle)));
    EXPECT_EQ(log.Saw("Added force-direct flag"), c.line != nullptr) << c.flags;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Saw(c.line));
    }
  }
}

TEST_F(NfcDivuVovTest, DiskLibraryErrorsBecomeNfcErrors) {
  struct Case {
    uint32_t code;
    NfcErrorCode nfc;
  };
  const Case cases[] = {
      {DIVUVOV_SUCCESS, NFC_SUCCESS},
      {12, NFC_NO_DISKSPACE},
      {13, NFC_NO_DISKSPACE},
      {15, NFC_NOT_VDISK},
      {35, NFC_NOT_VDISK},
      {16, NFC_NO_PERMISSION},
      {38, NFC_NO_PERMISSION},
      {23, NFC_FILE_LOCKED},
      {25, NFC_FILE_MISSING},
      {39, NFC_WOULD_OVERWRITE},
      {DIVUVOV_INVAL, NFC_DIVUVOV_ERROR},
      {DIVUVOV_FILEIO, NFC_DIVUVOV_ERROR},
  };
  // Code 12, for example, is passed as 0x70c, and its low byte is still 12. Success is passed as a
  // bare 0.
  for (const Case &c : cases) {
    // The detail above the low byte does not change the mapping.
    EXPECT_EQ(Nfc_DivuVovErrToNfcErr(c.code | (c.code == 0 ? 0 : 0x700)), c.nfc) << c.code;
  }
  // The error type sits in the low bits and the system's error number starts at bit 12, so 2 is
  // stored as 0x2000 and ExtractFileIOErr gives back 2.
  const DivuVovError fileError = DIVUVOV_FILEIO | (2u << 12);
  EXPECT_TRUE(Nfc_DivuVov_IsFileIOError(fileError));
  EXPECT_FALSE(Nfc_DivuVov_IsFileIOError(DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0)))
      << "an operation that completes asynchronously is no file error";
  EXPECT_FALSE(Nfc_DivuVov_IsFileIOError(0));
  EXPECT_TRUE(Nfc_DivuVov_IsSuccess(0));
  EXPECT_EQ(Nfc_DivuVov_GetErrorType(fileError), DIVUVOV_FILEIO);
  EXPECT_EQ(Nfc_DivuVov_ExtractFileIOErr(fileError), 2u);
}

TEST(NfcDivuVovChoiceTest, CreateVariantFollowsTheFlags) {
  struct Case {
    uint32_t flags;
    const char *parent;
    const char *device;
    bool root;
    bool cloneAvailable;
    NfcDivuVovCreateKind kind;
  };
  using Kind = NfcDivuVovCreateKind;
  // Without 0x08 the parent and device are ignored, as the row with both shows. With 0x08, a
  // non-empty parent gives Child, and 0x8000 gives RDM only with a non-empty device. ZeltClone
  // appears for 0x48 with an empty parent, as root and with cloning available; the rows that add
  // 0x1000, or lack root, cloning or 0x40, give Zelt.
  const Case cases[] = {
      {0, nullptr, nullptr, true, true, Kind::TwoGBSparse},
      {0x40, nullptr, nullptr, true, true, Kind::TwoGBFlat},
      {0x400, nullptr, nullptr, true, true, Kind::MonoSparse},
      {0x40 | 0x400, nullptr, nullptr, true, true, Kind::MonoFlat},
      {0x800 | 0x40 | 0x400, nullptr, nullptr, true, true, Kind::StreamOptimized},
      {0x40, "/p.plax", "/dev/sdz", true, true, Kind::TwoGBFlat},
      {0x08 | 0x40, "/p.plax", nullptr, true, true, Kind::Child},
      {0x08 | 0x40, "", nullptr, true, true, Kind::ZeltClone},
      {0x08 | 0x8000, nullptr, "/dev/sdz", true, true, Kind::RDM},
      {0x08, nullptr, "/dev/sdz", true, true, Kind::Zelt},
      {0x08 | 0x8000, nullptr, "", true, true, Kind::Zelt},
      {0x08 | 0x4000, nullptr, nullptr, true, true, Kind::SESparse},
      {0x08 | 0x40, nullptr, nullptr, false, true, Kind::Zelt},
      {0x08 | 0x40 | 0x1000, nullptr, nullptr, true, true, Kind::Zelt},
      {0x08 | 0x40, nullptr, nullptr, true, false, Kind::Zelt},
      {0x08, nullptr, nullptr, true, true, Kind::Zelt},
  };
  for (const Case &c : cases) {
    NfcDiskCreateParams request{};
    request.flags = c.flags;
    request.parentPath = c.parent;
    request.devicePath = c.device;
    EXPECT_EQ(NfcDivuVovChooseCreate(&request, c.root, c.cloneAvailable), c.kind)
        << std::hex << c.flags << " root " << c.root;
  }

  struct Adapter {
    uint32_t flags;
    uint32_t type;
  };
  // With both bits set, 0x100 wins over 0x2000: 0x2100 gives 3, not 1.
  for (const Adapter &c :
       {Adapter{0, 2}, Adapter{0x100, 3}, Adapter{0x2000, 1}, Adapter{0x2100, 3}}) {
    EXPECT_EQ(NfcDivuVovAdapterType(c.flags), c.type) << std::hex << c.flags;
  }
}

TEST(NfcDivuVovChoiceTest, CloneVariantAndItsAllocation) {
  struct Case {
    uint32_t flags;
    NfcDivuVovCloneKind kind;
    uint32_t allocation;
  };
  using Kind = NfcDivuVovCloneKind;
  // 0x08 outranks the other bits, and only its rows have a non-zero allocation: 3 alone, 4 with
  // 0x40, and 1 with 0x80 whether or not 0x40 is set. 0x800 counts only together with 0x400; alone
  // it still gives TwoGBSparse.
  const Case cases[] = {
      {0x08, Kind::ZeltEx2, 3},         {0x08 | 0x40, Kind::ZeltEx2, 4},
      {0x08 | 0x80, Kind::ZeltEx2, 1},  {0x08 | 0x80 | 0x40, Kind::ZeltEx2, 1},
      {0x40, Kind::TwoGBFlat, 0},       {0, Kind::TwoGBSparse, 0},
      {0x40 | 0x400, Kind::Mono, 0},    {0x400, Kind::Mono, 0},
      {0x400 | 0x800, Kind::Stream, 0}, {0x40 | 0x400 | 0x800, Kind::Stream, 0},
      {0x800, Kind::TwoGBSparse, 0},    {0x08 | 0x40 | 0x400, Kind::ZeltEx2, 4},
  };
  for (const Case &c : cases) {
    // Starting from 99 shows that the function writes a 0 for the kinds without an allocation
    // instead of leaving the variable untouched.
    uint32_t allocation = 99;
    EXPECT_EQ(NfcDivuVovChooseClone(c.flags, &allocation), c.kind) << std::hex << c.flags;
    EXPECT_EQ(allocation, c.allocation) << std::hex << c.flags;
  }
}

TEST_F(NfcDivuVovTest, CreatesReachTheirExportAndAChildLeavesItsParentAlone) {
  TempDir dir;
  LogCapture log;
  NfcDiskCreateParams request{};
  request.capacity = 1 << 20;
  request.flags = NFC_DISK_CREATE_ZELT | NFC_DISK_CREATE_SESPARSE;
  request.grainSize = 64;
  std::string path = dir / "new.plax";
  // The result is ignored on purpose: the log line and the entry bound on first use already show
  // that the call reached the export.
  Nfc_DivuVov_Create(&request, path.c_str());
  EXPECT_TRUE(log.Saw("[NFC DEBUG] Nfc_DivuVov_Create: seSparse type is enabled: grainSize=64\n"));
  EXPECT_EQ(nfcDivuVovTable->CreateSESparse, &DivuVovWrap_CreateSESparse);

  request.flags = NFC_DISK_CREATE_ZELT | NFC_DISK_CREATE_KEEP_PARENT;
  request.parentPath = "/nonexistent/parent.plax";
  EXPECT_FALSE(DivuVov_IsSuccess(Nfc_DivuVov_Create(&request, path.c_str())));
  EXPECT_TRUE(
      log.Saw("NfcDivuVovCreateChild: Failed to open parent disk /nonexistent/parent.plax"));

  // A child the disk library does not make leaves its parent deletable.
  std::string parent = dir / "parent.plax";
  ASSERT_FALSE(MakeFlatDisk(parent, 8).empty());
  request.parentPath = parent.c_str();
  DivuVovError error = Nfc_DivuVov_Create(&request, path.c_str());
  // Either outcome is accepted, but the parent must match it. A failed child leaves no "deletable"
  // entry in the parent's descriptor, while a child that was made marks the parent as not
  // deletable.
  if (!DivuVov_IsSuccess(error)) {
    EXPECT_TRUE(log.Saw("NfcDivuVovCreateChild: Failed to create child disk " + path));
    EXPECT_EQ(FileBytes(parent).find("deletable"), std::string::npos);
  } else {
    EXPECT_NE(FileBytes(parent).find("ddb.deletable = \"false\""), std::string::npos);
  }
  EXPECT_TRUE(log.Saw("[NFC DEBUG] NfcDivuVovCreateChild: Creating child disk (" + path +
                      ") with parent path (" + parent + ")\n"));

  request.flags = 0;
  EXPECT_EQ(
      DivuVov_ErrorCode(Nfc_DivuVov_CloneChild(nullptr, path.c_str(), &request, nullptr, nullptr)),
      DIVUVOV_NOTSUPPORTED)
      << "children are cloned only in the cluster-file-system family";
}

}  // namespace
