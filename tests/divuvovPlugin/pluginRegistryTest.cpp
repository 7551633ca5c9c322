/*
 * The plugin registry: which files are loaded, which plugins of a library register, and what
 * unloading does with plugins still in use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "pluginInt.h"
#include "pluginTestSupport.h"

namespace {

// Exercises the plugin registry with throwaway copies of the test plugin library and watches the
// results from three sides: lookups and the transport mode string, the captured log, and the call
// counters kept inside the library itself. The fixture initialises the disk library before each
// test and shuts it down afterwards, and it skips the test when not run as root. A PluginLibrary
// can only be made after the registry has loaded the file, and while it lives the file stays
// loaded. Tests that read exit counters therefore hold one, and tests that check for closing do
// not.
std::string Text(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  free(text);
  return copy;
}

// Only the answer to the null comparison leaves the lock. The node itself is not touched
// afterwards, when another caller could change the list.
bool Registered(const char *name, uint32_t type) {
  DivuVovPluginListLock();
  bool found = DivuVovPluginFind(name, type) != nullptr;
  DivuVovPluginListUnlock();
  return found;
}

using PluginRegistry = PluginTest;

TEST_F(PluginRegistry, RegistersOnlyThePluginsThatFollowTheRules) {
  FreshLog log;
  std::string path = CopyPlugin(TEST_PLUGIN_FULL, "full.so");
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovPluginLoad(path.c_str())));
  // Must come after the load, because RTLD_NOLOAD opens only what is already loaded. The handle
  // also keeps the counters readable after the plugins are unloaded below.
  PluginLibrary library(path);
  ASSERT_TRUE(library.loaded());

  /* Newest first: the disk plugins, then the transport plugins. */
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd:plaindisk:memdisk:tonly:memdisk");
  // Name and type together identify a plugin, so "memdisk" is registered once as a disk plugin and
  // once as a transport plugin.
  EXPECT_TRUE(Registered("memdisk", DIVUVOV_PLUGIN_TYPE_DISK));
  EXPECT_TRUE(Registered("memdisk", DIVUVOV_PLUGIN_TYPE_TRANSPORT));
  EXPECT_TRUE(Registered("nasbox", DIVUVOV_PLUGIN_TYPE_NAS));

  struct Refused {
    const char *name;
    uint32_t type;
  };
  // Each descriptor breaks one rule: version 2, a negative second field, no read/write function,
  // type 7, an init that returns 1, and a NAS plugin without its request function.
  for (const Refused &refused :
       {Refused{"futuredisk", 0}, Refused{"hiddendisk", 0}, Refused{"halfdisk", 0},
        Refused{"oddtype", 7}, Refused{"failinit", 0}, Refused{"halfnas", 1}}) {
    EXPECT_FALSE(Registered(refused.name, refused.type)) << refused.name;
  }
  EXPECT_EQ(log.Count("DIVUVOV-PLUGIN : A plugin in library \"" + path +
                      "\" does not specify a name; not registering the unnamed plugin.\n"),
            1u);
  EXPECT_EQ(log.Count("DIVUVOV-PLUGIN : Version mismatch: This version of disklib only supports "
                      "plugins of version 1, but plugin \"futuredisk\" in library \"" +
                      path + "\" is version 2.\n"),
            1u);
  EXPECT_EQ(log.Count("DIVUVOV-PLUGIN : Warning: Attempted to register plugin of unsupported "
                      "type!\n"),
            1u);
  // These two are dropped without any log line naming them, unlike the version mismatch above.
  EXPECT_FALSE(log.Saw("hiddendisk"));
  EXPECT_FALSE(log.Saw("halfdisk"));

  /* A duplicate is skipped before its init; a failing init keeps its plugin out. */
  EXPECT_EQ(library.Count("init:memdisk"), 1);
  // An event that was never counted reads as 0, so this shows the second "memdisk" was turned away
  // before its init could run.
  EXPECT_EQ(library.Count("init:duplicate"), 0);
  EXPECT_EQ(library.Count("init:failinit"), 1);
  /* The init's reports reach the process log. */
  EXPECT_TRUE(log.Saw("plaindisk says hello 7"));

  /* Loading the library again registers nothing twice. */
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovPluginLoad(path.c_str())));
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd:plaindisk:memdisk:tonly:memdisk");
  // Still 1 after the second load: a plugin already registered is not initialised again.
  EXPECT_EQ(library.Count("init:memdisk"), 1);

  // The exit functions run here. Their counters live in the library's own memory, which `library`
  // still holds open for the checks that follow.
  DivuVovPluginUnloadAll();
  EXPECT_EQ(library.Count("exit:memdisk"), 1);
  EXPECT_EQ(library.Count("exit:plaindisk"), 1);
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd");
}

// No PluginLibrary is kept in this test, since its handle would hold the file loaded and the last
// check would fail. IsLoaded opens and closes a handle of its own within the call.
TEST_F(PluginRegistry, UnloadingClosesTheLibrary) {
  std::string path = CopyPlugin(TEST_PLUGIN_FULL, "full.so");
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovPluginLoad(path.c_str())));
  EXPECT_TRUE(PluginLibrary::IsLoaded(path));
  DivuVovPluginUnloadAll();
  EXPECT_FALSE(PluginLibrary::IsLoaded(path));
}

TEST_F(PluginRegistry, ALibraryWhosePluginsAllFailIsClosed) {
  std::string path = CopyPlugin(TEST_PLUGIN_FAILING, "failing.so");
  // The load reports success although the only plugin's init returns 1: the result speaks for the
  // library, not for each plugin in it.
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVovPluginLoad(path.c_str())));
  EXPECT_FALSE(Registered("failinit", DIVUVOV_PLUGIN_TYPE_DISK));
  EXPECT_FALSE(PluginLibrary::IsLoaded(path));
}

TEST_F(PluginRegistry, ALibraryWithoutTheEntryPointIsRefusedAndClosed) {
  std::string path = CopyPlugin(TEST_PLUGIN_NO_ENTRY, "noentry.so");
  // This variant is built without the entry point table, so here the load itself fails, unlike a
  // library whose plugins all fail.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovPluginLoad(path.c_str())), DIVUVOV_INVAL);
  EXPECT_FALSE(PluginLibrary::IsLoaded(path));
}

TEST_F(PluginRegistry, LoadsOnlySharedLibraryNames) {
  FreshLog log;
  // All three are copies of a working library, so the name alone decides. The suffix must be ".so"
  // in lower case and at the very end.
  for (const char *name : {"plugin.SO", "plugin.so.1", "plugin.sox"}) {
    std::string path = CopyPlugin(TEST_PLUGIN_FULL, name);
    EXPECT_EQ(DivuVov_ErrorCode(DivuVovPluginLoad(path.c_str())), DIVUVOV_INVAL) << name;
    EXPECT_EQ(
        log.Count("DIVUVOV-PLUGIN : Not loading plugin " + path + ": Not a shared library.\n"), 1u)
        << name;
  }
  // Shorter than ".so" itself, the edge case for a comparison that counts back from the end of the
  // name.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVovPluginLoad("so")), DIVUVOV_INVAL);
  EXPECT_TRUE(log.Saw("Not loading plugin so: Not a shared library."));
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd");
}

/* Only a file no other user can change is loaded: the copy that root alone may write loads,
 * the others are refused before their code runs. */
TEST_F(PluginRegistry, LoadsOnlyFilesRootAloneControls) {
  FreshLog log;
  std::string trusted = CopyPlugin(TEST_PLUGIN_FULL, "trusted.so");
  // Each refused file has a single flaw. Mode 0775 adds write permission for the group and 0757
  // for others, while the owner stays root.
  std::string groupWritable = CopyPlugin(TEST_PLUGIN_FULL, "group.so", 0775);
  std::string otherWritable = CopyPlugin(TEST_PLUGIN_FULL, "other.so", 0757);
  std::string foreign = CopyPlugin(TEST_PLUGIN_FULL, "foreign.so");
  // The mode stays 0755, so only the owner is wrong. Changing the owner needs root, which the
  // fixture has checked.
  ASSERT_EQ(chown(foreign.c_str(), 4321, 4321), 0);
  std::string openDirectory = directory_ / "open";
  ASSERT_EQ(mkdir(openDirectory.c_str(), 0777), 0);
  // mkdir applies the umask, which would turn 0777 into 0755 under a umask of 022. chmod sets the
  // exact mode.
  ASSERT_EQ(chmod(openDirectory.c_str(), 0777), 0);
  // The file itself is owned by root with mode 0755; only the directory around it is open to
  // others.
  std::string inOpenDirectory = CopyPlugin(TEST_PLUGIN_FULL, "open/inside.so");
  std::string directoryNamedSo = directory_ / "directory.so";
  ASSERT_EQ(mkdir(directoryNamedSo.c_str(), 0755), 0);
  std::string fifo = directory_ / "fifo.so";
  // Opening a FIFO for reading normally waits for a writer, so a loader that opened it plainly
  // before checking its type could hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    std::string path;
    const char *reason;
  };
  for (const Case &refused :
       {Case{groupWritable, "Writable by group or others."},
        Case{otherWritable, "Writable by group or others."}, Case{foreign, "Not owned by root."},
        Case{inOpenDirectory, "is not controlled by root alone."},
        Case{directoryNamedSo, "Not a regular file."}, Case{fifo, "Not a regular file."}}) {
    EXPECT_EQ(DivuVov_ErrorCode(DivuVovPluginLoad(refused.path.c_str())), DIVUVOV_INVAL)
        << refused.path;
    // Stays empty when no line mentions the path. The search for the reason then fails and the
    // message shows the empty line.
    std::string line;
    for (const std::string &logged : log.lines()) {
      if (logged.find("Not loading plugin " + refused.path + ": ") != std::string::npos) {
        line = logged;
      }
    }
    EXPECT_NE(line.find(refused.reason), std::string::npos) << refused.path << ": " << line;
    // IsLoaded passes the path to dlopen, which is no use for a directory and could block on the
    // FIFO.
    if (refused.path != fifo && refused.path != directoryNamedSo) {
      EXPECT_FALSE(PluginLibrary::IsLoaded(refused.path)) << refused.path;
    }
  }
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd");

  /* The same library from a file root alone controls. */
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovPluginLoad(trusted.c_str())));
  EXPECT_TRUE(Registered("memdisk", DIVUVOV_PLUGIN_TYPE_DISK));
}

/* A directory load takes the trusted libraries and passes over the rest. */
TEST_F(PluginRegistry, ADirectoryLoadPassesOverUntrustedFiles) {
  FreshLog log;
  std::string untrusted = CopyPlugin(TEST_PLUGIN_FULL, "a-untrusted.so", 0777);
  WritePatternFile(directory_ / "notes.txt", 100);
  // The directory load succeeds even though neither file in it could be loaded.
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_LoadPlugins(directory_.path().c_str())));
  EXPECT_TRUE(log.Saw("Not loading plugin " + untrusted + ": Writable by group or others."));
  EXPECT_TRUE(log.Saw("notes.txt: Not a shared library."));
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd");

  std::string trusted = CopyPlugin(TEST_PLUGIN_FULL, "b-trusted.so");
  // The second pass meets the untrusted copy again and still refuses it, while the new file beside
  // it loads.
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_LoadPlugins(directory_.path().c_str())));
  EXPECT_TRUE(PluginLibrary::IsLoaded(trusted));
  EXPECT_FALSE(PluginLibrary::IsLoaded(untrusted));
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd:plaindisk:memdisk:tonly:memdisk");
}

TEST_F(PluginRegistry, RegistersTheBuiltinPluginsOfALibraryTheCallerLoaded) {
  FreshLog log;
  std::string path = CopyPlugin(TEST_PLUGIN_FULL, "builtin.so");
  void *handle = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(handle, nullptr);
  // The handle passes to the registry once a plugin registers from it, so the test does not close
  // it.
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_RegisterPlugins(handle)));
  EXPECT_TRUE(Registered("memdisk", DIVUVOV_PLUGIN_TYPE_DISK));
  // A library registered by handle has no path to report, so the messages carry this fixed label
  // instead.
  EXPECT_TRUE(log.Saw("in library \"(Ostrel internal)\" does not specify a name"));
  /* The library's disk plugins were the last to go: it is closed with them. */
  DivuVovPluginUnloadAll();
  EXPECT_FALSE(PluginLibrary::IsLoaded(path));

  /* A library that registered nothing stays with its loader. */
  ASSERT_TRUE(DivuVovPluginInitLock());
  std::string failing = CopyPlugin(TEST_PLUGIN_FAILING, "builtinFailing.so");
  void *failingHandle = dlopen(failing.c_str(), RTLD_LAZY);
  ASSERT_NE(failingHandle, nullptr);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_RegisterPlugins(failingHandle)));
  // In contrast to DivuVovPluginLoad, which closes such a library, the registry did not open this
  // one and leaves it open.
  EXPECT_TRUE(PluginLibrary::IsLoaded(failing));
  // This drops the last handle. If the registry had kept one of its own, the next check would
  // still find the library loaded.
  dlclose(failingHandle);
  EXPECT_FALSE(PluginLibrary::IsLoaded(failing));
}

TEST_F(PluginRegistry, IteratesOneTypeInRegistryOrder) {
  std::string path = CopyPlugin(TEST_PLUGIN_FULL, "full.so");
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVovPluginLoad(path.c_str())));
  DivuVovPluginIter iterator;
  std::string names;
  for (DivuVovPluginNode *node = DivuVovPluginIterBegin(&iterator, DIVUVOV_PLUGIN_TYPE_TRANSPORT);
       node != nullptr; node = DivuVovPluginIterNext(&iterator)) {
    // The iterator holds one reference on the current node.
    EXPECT_EQ(node->refCount, 1u);
    names += std::string(node->descriptor->name) + " ";
  }
  DivuVovPluginIterEnd(&iterator, true);
  // The reverse of the library's table, where the transport "memdisk" stands before "tonly".
  EXPECT_EQ(names, "tonly memdisk ");
  /* Stopping early keeps the reference until it is dropped. */
  DivuVovPluginNode *first = DivuVovPluginIterBegin(&iterator, DIVUVOV_PLUGIN_TYPE_DISK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->refCount, 1u);
  DivuVovPluginIterEnd(&iterator, true);
  // The node may still be read at zero references, because the plugin stays registered until it is
  // unloaded.
  EXPECT_EQ(first->refCount, 0u);
}

}  // namespace
