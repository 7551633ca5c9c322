/*
 * A judge of the object layer's paths (ObjLibPathJudge) for tests: it lets a name through when
 * what it resolves to lies within its tree, as a server's judge does (the last name followed only
 * when the judge is asked to follow it), and gives that resolved path back.
 */
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>

/* path resolved as a server's judge resolves it: whole when followLast (and it resolves), else
 * its folder's real path and the last name as written; false when neither resolves. */
inline bool ResolveAsJudged(const char *path, bool followLast, std::string *answer) {
  char *whole = followLast ? realpath(path, nullptr) : nullptr;
  if (whole != nullptr) {
    *answer = whole;
    free(whole);
    return true;
  }
  std::string text = path;
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) {
    return false;
  }
  char *parent = realpath(slash == 0 ? "/" : text.substr(0, slash).c_str(), nullptr);
  if (parent == nullptr) {
    return false;
  }
  *answer = std::string(parent) + text.substr(slash);
  free(parent);
  return true;
}

/* data: the tree's canonical path (a std::string). */
inline bool TreeJudge(void *data, const char *path, bool, bool followLast, char **resolved) {
  const std::string &root = *static_cast<const std::string *>(data);
  std::string answer;
  if (!ResolveAsJudged(path, followLast, &answer) ||
      answer.compare(0, root.size() + 1, root + "/") != 0) {
    return false;
  }
  *resolved = strdup(answer.c_str());
  return true;
}
