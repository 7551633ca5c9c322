/*
 * The folder's owner moves the disk she sees at a name, as tools do: its descriptor alone renamed
 * (its extents keep the names it gives them), its extents alone renamed and the descriptor
 * rewritten in place to name them, both renamed as the disk library renames a disk, or the
 * descriptor copied elsewhere in the folder (the one at the name then removed, or kept).
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "nfcLib.h"

enum class OwnersMove { Descriptor, Extents, Both, CopyThenRemoved, CopyKept };

inline const char *OwnersMoveName(OwnersMove move) {
  switch (move) {
    case OwnersMove::Descriptor:
      return "DescriptorAlone";
    case OwnersMove::Extents:
      return "ExtentsAlone";
    case OwnersMove::Both:
      return "DescriptorAndExtents";
    case OwnersMove::CopyThenRemoved:
      return "DescriptorCopiedThenRemoved";
    case OwnersMove::CopyKept:
      return "DescriptorCopied";
  }
  return "?";
}

inline std::string OwnersTextOf(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/* Moves the disk at folder/name as move says, to folder/mine.plax where it takes another name; the
 * path of the disk she moved (empty: the move could not be made, as for a disk in one file whose
 * extent is its descriptor). */
inline std::string MoveDiskAsItsOwner(const std::string &folder, const std::string &name,
                                      OwnersMove move) {
  const std::string at = folder + "/" + name;
  const std::string other = folder + "/mine.plax";
  switch (move) {
    case OwnersMove::Descriptor:
      return rename(at.c_str(), other.c_str()) == 0 ? other : std::string();
    case OwnersMove::Both:
      return DivuVov_IsSuccess(Nfc_DivuVov_Rename(at.c_str(), other.c_str(), nullptr))
                 ? other
                 : std::string();
    case OwnersMove::CopyThenRemoved:
    case OwnersMove::CopyKept: {
      std::string text = OwnersTextOf(at);
      std::ofstream(other, std::ios::binary) << text;
      if (move == OwnersMove::CopyKept) {
        return at;
      }
      return unlink(at.c_str()) == 0 ? other : std::string();
    }
    case OwnersMove::Extents: {
      // Each extent the descriptor names takes a name of her own, and the descriptor, written in
      // place (the same file), names it there.
      std::string text = OwnersTextOf(at);
      if (text.size() > 64 * 1024 || text.find("createType") == std::string::npos) {
        return std::string();
      }
      std::regex extent("(\\n(?:RW|RDONLY) [0-9]+ [A-Z]+ \")([^\"]+)(\")");
      std::string rewritten;
      int count = 0;
      auto from = text.cbegin();
      for (std::sregex_iterator it(text.begin(), text.end(), extent), end; it != end; ++it) {
        std::string mine = "mine-" + std::to_string(++count) + ".plax";
        if (rename((folder + "/" + (*it)[2].str()).c_str(), (folder + "/" + mine).c_str()) != 0) {
          return std::string();
        }
        rewritten.append(from, (*it)[0].first);
        rewritten += (*it)[1].str() + mine + (*it)[3].str();
        from = (*it)[0].second;
      }
      rewritten.append(from, text.cend());
      if (count == 0) {
        return std::string();
      }
      std::ofstream(at, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc)
          << rewritten;
      return at;
    }
  }
  return std::string();
}
