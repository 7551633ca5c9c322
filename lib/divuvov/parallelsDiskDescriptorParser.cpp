/*
 * The "DiskDescriptor.xml" of the other vendor's 3.x bundles: the disk's geometry, its snapshots
 * and the storages that hold its sector ranges, read with the XML library, which is loaded when
 * first needed.
 */
#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parallelsInt.h"
#include "userlock.h"
#include "util.h"

namespace {

/* The entry points, resolved by name from the library opened at run time. */
struct XmlLibrary {
  // decltype takes each signature from the libxml2 headers without referring to the function
  // itself, so the program starts without the library and a changed signature shows up at compile
  // time.
  decltype(&xmlSetGenericErrorFunc) setGenericErrorFunc;
  decltype(&xmlParseFile) parseFile;
  decltype(&xmlXPathNewContext) xPathNewContext;
  decltype(&xmlXPathEval) xPathEval;
  decltype(&xmlXPathFreeContext) xPathFreeContext;
  decltype(&xmlXPathFreeObject) xPathFreeObject;
  decltype(&xmlFreeDoc) freeDoc;
  decltype(&xmlStrEqual) strEqual;
};

// 257 is 1 + 256, the values of RTLD_LAZY and RTLD_GLOBAL on Linux.
constexpr int kDlopenFlags = 257; /* lazy binding, global */

// Guards gLoadTried, gLoaded and the filling of gXml. Later readers of gXml take no lock; they
// rely on having passed through ParallelsDescriptorLoadXmlLibrary, after which the table no longer
// changes.
std::atomic<MXUserExclLock *> gParInitLock{nullptr};
bool gLoadTried = false;
bool gLoaded = false;
XmlLibrary gXml = {};

// Takes variable arguments because the library's error callback type does; it drops the message.
void SilentErrors(void * /* context */, const char * /* message */, ...) {}

// Function is deduced from the target field, so the looked-up address is cast to exactly that
// field's type. False means the name was not found and the field is null.
template <typename Function>
bool Resolve(void *library, const char *name, Function *function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

/* The XML library and its state go together: the parse and everything made from it are released
 * by the owner's destructor. */
class XmlDocument {
 public:
  // Needs a filled gXml, so the library must have been loaded before. A failure of either step
  // leaves context_ null, which is what ok() tests.
  explicit XmlDocument(const char *path) {
    /* Error output is per thread in the library: keep it quiet for this thread. */
    gXml.setGenericErrorFunc(nullptr, SilentErrors);
    document_ = gXml.parseFile(path);
    if (document_ != nullptr) {
      context_ = gXml.xPathNewContext(document_);
    }
  }
  ~XmlDocument() {
    // The context goes first because it refers to the document.
    if (context_ != nullptr) {
      gXml.xPathFreeContext(context_);
    }
    if (document_ != nullptr) {
      gXml.freeDoc(document_);
    }
  }
  // A copy would free the same document and context twice.
  XmlDocument(const XmlDocument &) = delete;
  XmlDocument &operator=(const XmlDocument &) = delete;
  bool ok() const { return context_ != nullptr; }
  xmlXPathContextPtr context() const { return context_; }

 private:
  xmlDocPtr document_ = nullptr;
  xmlXPathContextPtr context_ = nullptr;
};

/* The nodes an expression selects; empty when it selects none. */
class XPathResult {
 public:
  // Selected nodes belong to the document, so a result and its nodes must not be used after the
  // XmlDocument is gone.
  XPathResult(xmlXPathContextPtr context, const char *expression)
      : object_(gXml.xPathEval(reinterpret_cast<const xmlChar *>(expression), context)) {}
  ~XPathResult() {
    if (object_ != nullptr) {
      gXml.xPathFreeObject(object_);
    }
  }
  XPathResult(const XPathResult &) = delete;
  XPathResult &operator=(const XPathResult &) = delete;
  int count() const {
    // An evaluation that failed, a value that is not a node set and a node set without storage all
    // count as 0, so callers can loop without testing for errors.
    return object_ != nullptr && object_->type == XPATH_NODESET && object_->nodesetval != nullptr
               ? object_->nodesetval->nodeNr
               : 0;
  }
  // Does no checking: index must be below count().
  xmlNodePtr node(int index) const { return object_->nodesetval->nodeTab[index]; }

 private:
  xmlXPathObjectPtr object_;
};

/* The first element child of the node with the name. */
xmlNodePtr Child(xmlNodePtr node, const char *name) {
  // Looks at direct children only, so an element of the same name deeper down is not mistaken for
  // this one. The comparison is case-sensitive.
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE &&
        gXml.strEqual(child->name, reinterpret_cast<const xmlChar *>(name))) {
      return child;
    }
  }
  return nullptr;
}

/* The text directly inside the element, without the white space around it. */
std::string TextOf(xmlNodePtr element) {
  std::string text;
  // One element's text may be split over several nodes, for instance around a comment or a CDATA
  // section, so the parts are joined before trimming. Text in nested elements is left out.
  for (xmlNodePtr child = element->children; child != nullptr; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      text += reinterpret_cast<const char *>(child->content);
    }
  }
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return std::string();
  }
  size_t last = text.find_last_not_of(" \t\r\n");
  // For " 12\n" first is 1 and last is 2, which gives the two characters "12".
  return text.substr(first, last - first + 1);
}

// True means that the element exists; its text may still be empty. Callers that need content must
// test for that, as ChildNumber does.
bool ChildText(xmlNodePtr node, const char *name, std::string *text) {
  xmlNodePtr child = Child(node, name);
  if (child == nullptr) {
    return false;
  }
  *text = TextOf(child);
  return true;
}

/* An unsigned decimal that fits in 32 bits. */
bool ChildNumber(xmlNodePtr node, const char *name, uint32_t *value) {
  // Signs, inner spaces and fractions are refused. On failure *value keeps what it had.
  std::string text;
  if (!ChildText(node, name, &text) || text.empty()) {
    return false;
  }
  uint64_t number = 0;
  for (char character : text) {
    if (character < '0' || character > '9') {
      return false;
    }
    number = number * 10 + static_cast<uint64_t>(character - '0');
    // Tested after each digit, so the 64-bit number cannot wrap however long the text is.
    // 4294967295 passes and 4294967296 does not.
    if (number > UINT32_MAX) {
      return false;
    }
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

bool ParseDiskParameters(xmlXPathContextPtr context, ParallelsDescriptor *descriptor) {
  // The search covers the whole document, and the first match is used if there are several.
  XPathResult parameters(context, "//Disk_Parameters");
  if (parameters.count() == 0) {
    return false;
  }
  xmlNodePtr node = parameters.node(0);
  if (!ChildNumber(node, "Disk_size", &descriptor->diskSize) ||
      !ChildNumber(node, "Cylinders", &descriptor->cylinders) ||
      !ChildNumber(node, "Heads", &descriptor->heads) ||
      !ChildNumber(node, "Sectors", &descriptor->sectors)) {
    return false;
  }
  descriptor->padding = 0;
  // Padding may be absent and then stays 0, but one that is present and not a number rejects the
  // file.
  if (Child(node, "Padding") != nullptr && !ChildNumber(node, "Padding", &descriptor->padding)) {
    return false;
  }
  return true;
}

// Fills the map from snapshot to parent. Parents are not checked against the map here; an unknown
// one shows up when it is looked up.
bool ParseSnapshots(xmlXPathContextPtr context, ParallelsDescriptor *descriptor) {
  XPathResult shots(context, "//Snapshots/Shot");
  for (int index = 0; index < shots.count(); index++) {
    std::string guid;
    std::string parent;
    if (!ChildText(shots.node(index), "GUID", &guid) ||
        !ChildText(shots.node(index), "ParentGUID", &parent)) {
      return false;
    }
    // emplace does not replace an existing key, so a second Shot with the same GUID makes the
    // parse fail.
    if (!descriptor->parentOf.emplace(guid, parent).second) {
      return false;
    }
  }
  // A disk needs at least one snapshot.
  return !descriptor->parentOf.empty();
}

// A document without storages passes here; ParallelsDescriptorGetLinkList then finds no chain for
// it. A storage that is present needs its three numbers and at least one complete image.
bool ParseStorages(xmlXPathContextPtr context, ParallelsDescriptor *descriptor) {
  XPathResult storages(context, "//StorageData/Storage");
  for (int index = 0; index < storages.count(); index++) {
    xmlNodePtr node = storages.node(index);
    ParallelsStorage storage = {};
    if (!ChildNumber(node, "Start", &storage.start) || !ChildNumber(node, "End", &storage.end) ||
        !ChildNumber(node, "Blocksize", &storage.blockSize)) {
      return false;
    }
    // Walks the children itself because Child() would return only the first of several Image
    // elements.
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE ||
          !gXml.strEqual(child->name, reinterpret_cast<const xmlChar *>("Image"))) {
        continue;
      }
      ParallelsImage image = {};
      if (!ChildText(child, "GUID", &image.guid) || !ChildText(child, "Type", &image.type) ||
          !ChildText(child, "File", &image.file)) {
        return false;
      }
      // Flags are optional, so their absence is recorded instead of failing the parse.
      image.hasFlags = ChildText(child, "Flags", &image.flags);
      // Inserting at the front reverses the document's order: images A, B, C are kept as C, B, A.
      // The storages are reversed in the same way below.
      storage.images.insert(storage.images.begin(), image);
    }
    if (storage.images.empty()) {
      return false;
    }
    descriptor->storages.insert(descriptor->storages.begin(), storage);
  }
  return true;
}

// Compares the file name with the exact text from the XML, without resolving paths. The result
// points into the descriptor and dies with it.
const ParallelsImage *ImageOfFile(const ParallelsDescriptor *descriptor, const char *file) {
  for (const ParallelsStorage &storage : descriptor->storages) {
    for (const ParallelsImage &image : storage.images) {
      if (image.file == file) {
        return &image;
      }
    }
  }
  return nullptr;
}

}  // namespace

bool ParallelsDescriptorLoadXmlLibrary(void) {
  MXUserExclLock *lock = MXUser_CreateSingletonExclLock(&gParInitLock, "parInitLock", 0xFF000000);
  MXUser_AcquireExclLock(lock);
  // One attempt is made per process. A failed load is remembered too, so later calls return false
  // without trying again.
  if (!gLoadTried) {
    gLoadTried = true;
    void *library = dlopen("libxml2.so.2", kDlopenFlags);
    // Resolved into a local table and copied only when complete, so gXml is either all null or
    // fully usable.
    XmlLibrary xml = {};
    gLoaded = library != nullptr &&
              Resolve(library, "xmlSetGenericErrorFunc", &xml.setGenericErrorFunc) &&
              Resolve(library, "xmlParseFile", &xml.parseFile) &&
              Resolve(library, "xmlXPathNewContext", &xml.xPathNewContext) &&
              Resolve(library, "xmlXPathEval", &xml.xPathEval) &&
              Resolve(library, "xmlXPathFreeContext", &xml.xPathFreeContext) &&
              Resolve(library, "xmlXPathFreeObject", &xml.xPathFreeObject) &&
              Resolve(library, "xmlFreeDoc", &xml.freeDoc) &&
              Resolve(library, "xmlStrEqual", &xml.strEqual);
    if (gLoaded) {
      gXml = xml;
      gXml.setGenericErrorFunc(nullptr, SilentErrors);
    }
  }
  bool loaded = gLoaded;
  MXUser_ReleaseExclLock(lock);
  return loaded;
}

bool ParallelsDescriptorParse(const char *path, ParallelsDescriptor **descriptorOut) {
  *descriptorOut = nullptr;
  if (path == nullptr || !ParallelsDescriptorLoadXmlLibrary()) {
    return false;
  }
  // Lives until the function returns. The descriptor holds its own strings and numbers, so it does
  // not depend on the XML tree.
  XmlDocument document(path);
  if (!document.ok()) {
    return false;
  }
  auto *descriptor = new ParallelsDescriptor();
  if (!ParseDiskParameters(document.context(), descriptor) ||
      !ParseSnapshots(document.context(), descriptor) ||
      !ParseStorages(document.context(), descriptor)) {
    // The three steps fill the descriptor in place, so after a failure it may be half filled and
    // is dropped whole.
    delete descriptor;
    return false;
  }
  *descriptorOut = descriptor;
  return true;
}

void ParallelsDescriptorFree(ParallelsDescriptor *descriptor) {
  delete descriptor;
}

bool ParallelsDescriptorGetParentFile(const ParallelsDescriptor *descriptor, const char *guid,
                                      char **file) {
  *file = nullptr;
  auto found = descriptor->parentOf.find(guid);
  // An unknown snapshot is a failure, unlike a known one without a parent, which succeeds with a
  // null file.
  if (found == descriptor->parentOf.end()) {
    return false;
  }
  const std::string &parent = found->second;
  if (parent == PARALLELS_NULL_GUID) {
    return true;
  }
  // Returns the file from the first storage that has the parent's image. On a split disk the other
  // storages hold further files of the same snapshot, which are not reported.
  for (const ParallelsStorage &storage : descriptor->storages) {
    for (const ParallelsImage &image : storage.images) {
      if (image.guid == parent) {
        *file = Util_SafeStrdup(image.file.c_str());
        return true;
      }
    }
  }
  return false;
}

bool ParallelsDescriptorGetGuidOfFile(const ParallelsDescriptor *descriptor, const char *file,
                                      char **guid) {
  *guid = nullptr;
  const ParallelsImage *image = ImageOfFile(descriptor, file);
  if (image == nullptr) {
    return false;
  }
  *guid = Util_SafeStrdup(image->guid.c_str());
  return true;
}

// Uses file only to find its snapshot's GUID, then walks the disk from sector 0, at each step
// picking the storage that starts where the last one ended. With a disk of 200 sectors and
// storages 0-100 and 100-200, sector goes 0, 100, 200 and the list has two links.
bool ParallelsDescriptorGetLinkList(const ParallelsDescriptor *descriptor, const char *file,
                                    ParallelsLink **list, uint32_t *count) {
  *list = nullptr;
  *count = 0;
  const ParallelsImage *own = ImageOfFile(descriptor, file);
  if (own == nullptr) {
    return false;
  }
  if (descriptor->diskSize == 0) {
    // A disk without sectors gives success with a null list and a count of 0.
    return true;
  }
  std::vector<ParallelsLink> links;
  uint64_t sector = 0;
  while (sector < descriptor->diskSize) {
    const ParallelsStorage *next = nullptr;
    const ParallelsImage *image = nullptr;
    for (const ParallelsStorage &storage : descriptor->storages) {
      // The storages need not be in disk order, so all are searched for one that starts exactly
      // here. One that lacks the snapshot's image is passed over for another with the same start.
      if (storage.start != sector) {
        continue;
      }
      for (const ParallelsImage &candidate : storage.images) {
        if (candidate.guid == own->guid) {
          next = &storage;
          image = &candidate;
          break;
        }
      }
      if (next != nullptr) {
        break;
      }
    }
    /* A gap, a storage that does not advance, or one past the disk's end: no chain. */
    if (next == nullptr || next->end <= next->start || next->end > descriptor->diskSize) {
      return false;
    }
    links.push_back({image->guid, image->type, image->hasFlags, image->flags, image->file,
                     next->start, next->end, next->blockSize});
    // End is exclusive. It was checked to be greater than start, so each round advances and the
    // loop ends.
    sector = next->end;
  }
  *list = new ParallelsLink[links.size()];
  for (size_t index = 0; index < links.size(); index++) {
    (*list)[index] = links[index];
  }
  *count = static_cast<uint32_t>(links.size());
  return true;
}

// Matches the new[] that built the list; the null list of an empty disk is accepted as well.
void ParallelsDescriptorFreeLinkList(ParallelsLink *list, uint32_t /* count */) {
  delete[] list;
}
