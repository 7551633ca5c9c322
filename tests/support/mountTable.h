/*
 * The kernel's table of mounts, as tests that mount for real read it.
 */
#pragma once

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct MountSeen {
  std::string mountPoint;
  std::string options;
  std::string source;
  std::string type;
  std::string device; /* "major:minor" of the mounted file system */
  std::string id;     /* the mount ID, as the table shows it */
};

inline std::string Unescape(const std::string &field) {
  std::string text;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      text.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

/* Every mount of the process's namespace, in the kernel's order. */
inline std::vector<MountSeen> AllMounts() {
  std::vector<MountSeen> mounts;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    std::string word;
    while (fields >> word) {
      words.push_back(word);
    }
    auto dash = std::find(words.begin(), words.end(), "-");
    if (words.size() < 6 || dash == words.end() || dash + 2 >= words.end()) {
      continue;
    }
    mounts.push_back(
        {Unescape(words[4]), words[5], Unescape(*(dash + 2)), *(dash + 1), words[2], words[0]});
  }
  return mounts;
}

inline std::vector<MountSeen> MountsAt(const std::string &path) {
  std::vector<MountSeen> found;
  for (const MountSeen &mount : AllMounts()) {
    if (mount.mountPoint == path) {
      found.push_back(mount);
    }
  }
  return found;
}
