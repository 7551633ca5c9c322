/*
 * A file operation naming files in many folders, served by a process limited to 256 open
 * descriptors (a common default): every entry is done, whether the folders fit in the limit or
 * not, and none is refused for their count alone.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "nfcServerRoads.h"

namespace {

struct ManyFoldersCase {
  const char *name;
  uint32_t type;
  int folders;
};

/* A server process of the test's own, limited to 256 open descriptors (or fewer). */
class LimitedServerFixture : public NfcServerPeerFixture {
 protected:
  static constexpr rlim_t kLimit = 256;
  /* What a server process holds open besides its requests' files: standard streams, its
   * socket, the root it resolves in, its log. The child's limit leaves it the same room. */
  static constexpr int kServerOwn = 8;

  static std::string Folder(int i) {
    char name[16];
    snprintf(name, sizeof name, "/f%03d", i);
    return name;
  }
  static int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      count++;
    }
    return count - 1;  // the listing's own
  }

  /* Serves one request in a child limited to kLimit (or given) descriptors; the status it
   * answered, and (when given) the entries it listed as failed. */
  NfcFileOpStatusPayload ServeLimited(uint32_t type, const std::vector<std::string> &paths,
                                      std::vector<uint16_t> *failed = nullptr,
                                      rlim_t given = kLimit) {
    Nfc_SetPermissionCallback(server_, AllowUnder, &root_);
    // Thousands of entries take their time on a loaded machine: the session's limits (the
    // fixture's are short) never cut the request nor the wait for its answer.
    gNfcTimeouts.requestTimeoutMs = 600000;
    gNfcTimeouts.readTimeoutMs = 600000;
    pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      int own = OpenDescriptors();
      rlim_t limit = given + (own > kServerOwn ? own - kServerOwn : 0);
      struct rlimit limited = {limit, limit};
      if (setrlimit(RLIMIT_NOFILE, &limited) != 0) {
        _exit(2);
      }
      NfcServerLoop(server_, nullptr, nullptr);
      _exit(0);
    }
    SendNameList(type, paths);
    NfcFileOpStatusPayload status = {};
    NfcMessage reply;
    NfcInitMessage(&reply, 0xFFFF);
    bool answered = NfcGetMessage(client_, &reply) == NFC_SUCCESS &&
                    NfcMessageGetType(&reply) == NFC_FILE_OP_STATUS;
    EXPECT_TRUE(answered) << "the request was refused whole";
    if (answered) {
      NfcDecodeFileOpStatus(&reply, &status);
    }
    if (answered && failed != nullptr && status.failureLength > 0) {
      std::vector<uint8_t> array(status.failureLength);
      EXPECT_EQ(NfcNet_Recv(client_, array.data(), array.size()), NFC_SUCCESS);
      std::vector<uint16_t> indexes(paths.size() + 1);
      size_t count = 0;
      EXPECT_TRUE(NfcFailureArrayParse(array.data(), status.failureLength, indexes.data(),
                                       indexes.size(), &count));
      failed->assign(indexes.begin(), indexes.begin() + static_cast<ptrdiff_t>(count));
    }
    int fd = -1;
    if (NfcServer_GetFd(client_, &fd) == NFC_SUCCESS) {
      shutdown(fd, SHUT_RDWR);
    }
    int result = 0;
    EXPECT_EQ(waitpid(child, &result, 0), child);
    EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << "the server child ended badly";
    return status;
  }
};

class NfcFileOpManyFoldersTest : public LimitedServerFixture,
                                 public ::testing::WithParamInterface<ManyFoldersCase> {};

TEST_P(NfcFileOpManyFoldersTest, EveryEntryIsDoneWithinTheDescriptorLimit) {
  const ManyFoldersCase &c = GetParam();
  bool pairs = c.type != NFC_FILE_DELETE;
  std::vector<std::string> paths;
  for (int i = 0; i < c.folders; i++) {
    std::filesystem::create_directory(root_ + Folder(i));
    if (!pairs || i % 2 == 0) {
      WritePatternFile(root_ + Folder(i) + "/a.bin", 10 + i);
      paths.push_back(root_ + Folder(i) + "/a.bin");
    } else {
      paths.push_back(root_ + Folder(i) + "/b.bin");
    }
  }
  uint16_t entries = static_cast<uint16_t>(pairs ? paths.size() / 2 : paths.size());

  NfcFileOpStatusPayload status = ServeLimited(c.type, paths);
  EXPECT_EQ(status.failed, 0);
  EXPECT_EQ(status.succeeded, entries);
  int wrong = 0;
  for (int i = 0; i < c.folders; i++) {
    bool source = !pairs || i % 2 == 0;
    std::string name = root_ + Folder(i) + (source ? "/a.bin" : "/b.bin");
    bool expected = c.type == NFC_FILE_COPY || (c.type == NFC_FILE_RENAME && !source);
    if (std::filesystem::exists(name) != expected) {
      wrong++;
    }
  }
  EXPECT_EQ(wrong, 0) << "files not as the request left them, of " << c.folders;
}

// 240 folders fit in the limit once each costs a descriptor; 400 do not fit at all and are done
// in turns.
INSTANTIATE_TEST_SUITE_P(Ops, NfcFileOpManyFoldersTest,
                         ::testing::Values(ManyFoldersCase{"Delete240", NFC_FILE_DELETE, 240},
                                           ManyFoldersCase{"Rename240", NFC_FILE_RENAME, 240},
                                           ManyFoldersCase{"Copy240", NFC_FILE_COPY, 240},
                                           ManyFoldersCase{"Delete400", NFC_FILE_DELETE, 400},
                                           ManyFoldersCase{"Rename400", NFC_FILE_RENAME, 400}),
                         [](const ::testing::TestParamInfo<ManyFoldersCase> &info) {
                           return std::string(info.param.name);
                         });

/* How a request's names lie in folders: groups of a file in a folder of its own followed by 17
 * files of the first folder (folders met again and again among new ones), every name in a folder
 * of its own, or every name in one folder. */
enum class Spread { Groups, Distinct, OneFolder };

struct SpreadCase {
  const char *name;
  uint32_t type;
  Spread spread;
  int count;  // groups, folders or names
  rlim_t limit;
  bool disk = false;  // the third entry is a disk of many files
};

class NfcFileOpSpreadTest : public LimitedServerFixture,
                            public ::testing::WithParamInterface<SpreadCase> {
 protected:
  struct Entry {
    int folder;
    std::string base;
  };
  static constexpr int kGroupShared = 17;

  static std::vector<Entry> Layout(Spread spread, int count) {
    std::vector<Entry> entries;
    for (int i = 0; i < count; i++) {
      switch (spread) {
        case Spread::Groups:
          entries.push_back({i, "own.bin"});
          for (int k = 0; k < kGroupShared; k++) {
            entries.push_back({0, "s" + std::to_string(i) + "_" + std::to_string(k) + ".bin"});
          }
          break;
        case Spread::Distinct:
          entries.push_back({i, "own.bin"});
          break;
        case Spread::OneFolder:
          entries.push_back({0, "s" + std::to_string(i) + ".bin"});
          break;
      }
    }
    return entries;
  }
  /* A disk at descriptor of 24 flat extents beside it, each of one sector: more files than
   * an action finds descriptors free for once the folders of many entries are held. */
  static void MakeSplitDisk(const std::string &descriptor) {
    std::string extents;
    for (int i = 0; i < 24; i++) {
      std::string extent = descriptor + "-f" + std::to_string(i);
      MakeFlatImage(extent, 1, 3 + i);
      extents += "RW 1 FLAT \"" + extent.substr(extent.rfind('/') + 1) + "\" 0\n";
    }
    std::ofstream(descriptor) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n"
                                 "CID=fffffffe\nparentCID=ffffffff\n"
                                 "createType=\"twoGbMaxExtentFlat\"\n\n# Extent description\n"
                              << extents << "\n#DDB\n\n";
  }
  /* Every file beneath root_ (folders with a trailing '/') and its bytes. */
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (const auto &item : std::filesystem::recursive_directory_iterator(root_)) {
      std::string name = item.path().string().substr(root_.size());
      tree[item.is_directory() ? name + "/" : name] =
          item.is_directory() ? "" : FileBytes(item.path().string());
    }
    return tree;
  }
};

TEST_P(NfcFileOpSpreadTest, EveryEntryGetsItsOwnAnswerWithinTheDescriptorLimit) {
  const SpreadCase &c = GetParam();
  bool pairs = c.type == NFC_FILE_RENAME || c.type == NFC_FILE_COPY;
  const char *suffix = c.type == NFC_FILE_RENAME ? ".moved" : ".copy";
  std::vector<Entry> layout = Layout(c.spread, c.count);
  // An entry second and one last deserve to fail on their own: a folder with a file in it to be
  // deleted as a file, a missing file to be renamed or copied, a folder to be made where one is.
  layout.insert(layout.begin() + 1, Entry{0, "merit1"});
  layout.push_back(Entry{0, "merit2"});
  if (c.disk) {
    layout.insert(layout.begin() + 2, Entry{0, "disk.plax"});
  }
  const size_t last = layout.size() - 1;

  std::map<std::string, std::string> expected;
  int folders = 0;
  for (const Entry &entry : layout) {
    folders = std::max(folders, entry.folder + 1);
  }
  for (int i = 0; i < folders; i++) {
    std::filesystem::create_directory(root_ + Folder(i));
    WritePatternFile(root_ + Folder(i) + "/keep.bin", 7 + i % 11);
    expected[Folder(i) + "/"] = "";
    expected[Folder(i) + "/keep.bin"] = FileBytes(root_ + Folder(i) + "/keep.bin");
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < layout.size(); i++) {
    const Entry &entry = layout[i];
    std::string name = Folder(entry.folder) + "/" + entry.base;
    bool merit = i == 1 || i == last;
    paths.push_back(root_ + name);
    if (pairs) {
      paths.push_back(root_ + name + suffix);
    }
    if (c.disk && i == 2) {
      MakeSplitDisk(root_ + name);  // deleted whole: none of its files expected after
      continue;
    }
    if (merit) {
      if (c.type == NFC_FILE_DELETE || c.type == NFC_FILE_CREATEDIR) {
        std::filesystem::create_directory(root_ + name);
        expected[name + "/"] = "";
      }
      if (c.type == NFC_FILE_DELETE) {
        WritePatternFile(root_ + name + "/inner.bin", 3);
        expected[name + "/inner.bin"] = FileBytes(root_ + name + "/inner.bin");
      }
      continue;
    }
    if (c.type == NFC_FILE_CREATEDIR) {
      expected[name + "/"] = "";
      continue;
    }
    WritePatternFile(root_ + name, 5 + i % 13);
    std::string bytes = FileBytes(root_ + name);
    if (c.type == NFC_FILE_RENAME) {
      expected[name + suffix] = bytes;
    } else if (c.type == NFC_FILE_COPY) {
      expected[name] = bytes;
      expected[name + suffix] = bytes;
    }
  }

  std::vector<uint16_t> failed;
  NfcFileOpStatusPayload status = ServeLimited(c.type, paths, &failed, c.limit);
  EXPECT_EQ(failed, (std::vector<uint16_t>{1, static_cast<uint16_t>(last)}));
  EXPECT_EQ(status.failed, 2);
  EXPECT_EQ(status.succeeded, layout.size() - 2);
  std::map<std::string, std::string> tree = Tree();
  int wrong = 0;
  for (const auto &[name, bytes] : expected) {
    auto found = tree.find(name);
    if (found == tree.end() || found->second != bytes) {
      if (wrong++ < 3) {
        ADD_FAILURE() << name << (found == tree.end() ? " missing" : " changed");
      }
    }
  }
  for (const auto &[name, bytes] : tree) {
    if (expected.count(name) == 0 && wrong++ < 3) {
      ADD_FAILURE() << name << " left or made";
    }
  }
  EXPECT_EQ(wrong, 0) << "files not as the request should leave them, of " << layout.size()
                      << " entries";
}

// 300 groups name 5,400 files in 301 folders at 256 descriptors; the other rows keep the same
// proportions at 64 descriptors. Distinct folders do not fit in the limit at all; names in one
// folder cost one descriptor.
INSTANTIATE_TEST_SUITE_P(
    Ops, NfcFileOpSpreadTest,
    ::testing::Values(
        SpreadCase{"DeleteGroups", NFC_FILE_DELETE, Spread::Groups, 300, 256},
        SpreadCase{"RenameGroups", NFC_FILE_RENAME, Spread::Groups, 80, 64},
        SpreadCase{"CopyGroups", NFC_FILE_COPY, Spread::Groups, 80, 64},
        SpreadCase{"MakeFolderGroups", NFC_FILE_CREATEDIR, Spread::Groups, 80, 64},
        SpreadCase{"DeleteDistinct", NFC_FILE_DELETE, Spread::Distinct, 100, 64},
        SpreadCase{"RenameDistinct", NFC_FILE_RENAME, Spread::Distinct, 100, 64},
        SpreadCase{"CopyDistinct", NFC_FILE_COPY, Spread::Distinct, 100, 64},
        SpreadCase{"MakeFolderDistinct", NFC_FILE_CREATEDIR, Spread::Distinct, 100, 64},
        SpreadCase{"DeleteOneFolder", NFC_FILE_DELETE, Spread::OneFolder, 150, 64},
        SpreadCase{"RenameOneFolder", NFC_FILE_RENAME, Spread::OneFolder, 150, 64},
        SpreadCase{"CopyOneFolder", NFC_FILE_COPY, Spread::OneFolder, 150, 64},
        SpreadCase{"MakeFolderOneFolder", NFC_FILE_CREATEDIR, Spread::OneFolder, 150, 64},
        SpreadCase{"DeleteDiskGroups", NFC_FILE_DELETE, Spread::Groups, 80, 64, true}),
    [](const ::testing::TestParamInfo<SpreadCase> &info) { return std::string(info.param.name); });

}  // namespace
