/*
 * Dictionary files: `name = "value"` texts read from memory or from a file (with their encoding
 * line), encrypted dictionaries opened with the fixed keys, typed reads of every value, and the
 * text written back, which must read back to the same entries and the same text.
 *
 * Input: one byte of settings, then the text. Settings bit 0 reads the text from a file; bit 1
 * takes UTF-8 instead of the local encoding as the default; bits 2-4 pick the typed read tried
 * on every entry.
 */
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dictionary.h"
#include "fuzzKeys.h"
#include "fuzzTarget.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "msgList.h"

namespace {

struct DictDeleter {
  void operator()(Dictionary *dict) const { Dictionary_Free(dict); }
};
using DictPtr = std::unique_ptr<Dictionary, DictDeleter>;

KeySafeUserRing *ring = nullptr;

void CollectEntry(const char *name, const char *value, int, void *data) {
  (*static_cast<std::map<std::string, std::string> *>(data))[name] = value == nullptr ? "" : value;
}

std::map<std::string, std::string> Entries(Dictionary *dict) {
  std::map<std::string, std::string> entries;
  Dictionary_Iterate(dict, CollectEntry, &entries, false);
  return entries;
}

std::string WriteToText(Dictionary *dict, bool encrypt) {
  char *out = nullptr;
  size_t length = 0;
  FUZZ_CHECK(Dictionary_WriteToBuffer(dict, encrypt, &out, &length));
  std::string text(out, length);
  free(out);
  return text;
}

/* A typed read gives the text's value or, with a message, the default; a second read gives the
 * same value without one. */
template <typename T>
void TypedRead(Dictionary *dict, const std::string &name, int type, T fallback) {
  MsgList *messages = nullptr;
  T got = *static_cast<T *>(Dictionary_GetWork(dict, &fallback, type, name.c_str(), &messages));
  bool complained = messages != nullptr;
  MsgList_Free(messages);
  auto same = [](T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      return a == b || (std::isnan(a) && std::isnan(b));
    } else {
      return a == b;
    }
  };
  if (complained) {
    FUZZ_CHECK(same(got, fallback));
  }
  messages = nullptr;
  T again = *static_cast<T *>(Dictionary_GetWork(dict, &fallback, type, name.c_str(), &messages));
  FUZZ_CHECK(messages == nullptr);
  MsgList_Free(messages);
  FUZZ_CHECK(same(again, got));
}

void SetUp() {
  if (ring == nullptr) {
    fuzz::SetUpKeys();
    ring = fuzz::FixedRing();
  }
}

bool Run(const uint8_t *data, size_t size) {
  if (size < 1) {
    return false;
  }
  const uint8_t settings = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const int32_t defaultEncoding = (settings & 2) != 0 ? 0 : -1;

  DictPtr dict(Dictionary_Create());
  MsgList *messages = nullptr;
  bool loaded;
  if ((settings & 1) != 0) {
    const std::string path = fuzz::WriteScratchFile("config.zox", text);
    loaded = Dictionary_LoadWork(dict.get(), path.c_str(), true, defaultEncoding, &messages);
  } else {
    loaded =
        Dictionary_LoadFromBufferWork(dict.get(), text.c_str(), false, defaultEncoding, &messages);
  }
  MsgList_Free(messages);
  if (!loaded) {
    return false;
  }
  const bool encrypted = Dictionary_IsEncrypted(dict.get());
  const bool unlocked = encrypted && Dictionary_Unlock(dict.get(), nullptr, ring);

  // What was read is written so that it reads back (and, once opened, opens again) to the same
  // entries and the same text.
  const std::map<std::string, std::string> read = Entries(dict.get());
  const std::string written = WriteToText(dict.get(), true);
  {
    DictPtr reloaded(Dictionary_Create());
    FUZZ_CHECK(Dictionary_LoadFromBuffer(reloaded.get(), written.c_str(), false));
    if (unlocked) {
      FUZZ_CHECK(Dictionary_Unlock(reloaded.get(), nullptr, ring));
    }
    FUZZ_CHECK(Entries(reloaded.get()) == read);
    if (!unlocked) {
      FUZZ_CHECK(WriteToText(reloaded.get(), true) == written);
    }
  }

  std::vector<std::string> names;
  for (const auto &[name, value] : read) {
    names.push_back(name);
  }
  for (const std::string &name : names) {
    switch ((settings >> 2) & 7) {
      case 0: {
        const char *fallback = "d";
        messages = nullptr;
        const char *got = *static_cast<const char **>(Dictionary_GetWork(
            dict.get(), &fallback, DICTIONARY_TYPE_STRING, name.c_str(), &messages));
        FUZZ_CHECK(messages == nullptr);
        MsgList_Free(messages);
        FUZZ_CHECK(got != nullptr && read.at(name) == got);
        break;
      }
      case 1:
        TypedRead<bool>(dict.get(), name, DICTIONARY_TYPE_BOOL, true);
        break;
      case 2:
        TypedRead<double>(dict.get(), name, DICTIONARY_TYPE_DOUBLE, 1.5);
        break;
      case 3:
        TypedRead<int64_t>(dict.get(), name, DICTIONARY_TYPE_INT64, 7);
        break;
      case 4:
        TypedRead<int32_t>(dict.get(), name, DICTIONARY_TYPE_TRISTATE, 1);
        break;
      default:
        TypedRead<int32_t>(dict.get(), name, DICTIONARY_TYPE_INT32, 1);
        break;
    }
  }
  // Reading, even with a default taken, never changes what is written.
  if (!encrypted) {
    FUZZ_CHECK(WriteToText(dict.get(), true) == written);
  }
  return true;
}

std::vector<std::string> Seeds() {
  SetUp();
  std::vector<std::string> seeds;
  DictPtr dict(Dictionary_Create());
  Dictionary_SetPlainStringFmt(dict.get(), "shown", "displayName");
  Dictionary_SetStringFmt(dict.get(), "hidden value", "vm.secret");
  Dictionary_SetInt32Fmt(dict.get(), 42, "vm.number");
  Dictionary_SetBoolFmt(dict.get(), true, "vm.flag");
  Dictionary_SetStringFmt(dict.get(), "with \"quotes\" | and # hash", "odd.value");
  for (uint8_t settings : {0x00, 0x05, 0x0a}) {
    seeds.push_back(std::string(1, static_cast<char>(settings)) + WriteToText(dict.get(), false));
  }
  Dictionary_Rekey(dict.get(), ring);
  for (uint8_t settings : {0x02, 0x0f}) {
    seeds.push_back(std::string(1, static_cast<char>(settings)) + WriteToText(dict.get(), true));
  }
  seeds.push_back(std::string(1, '\x11') +
                  ".encoding = \"windows-1252\"\n# comment\nname = \"caf\xe9\"\n"
                  "number = \"0x7fffffffffffffff\"\nreal = \"1e308\"\n");
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("dictionary", SetUp, Run, Seeds)
