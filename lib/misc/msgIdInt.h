/*
 * The message-id marker shared by the message formatting and the message lists: a text that
 * begins "@&!*@*@(" carries an id up to the next ')', and its text follows.
 */
#pragma once

#include <cstddef>
#include <cstring>

/* The id of a text that carries one (start and length) and the text after it; false for any
 * other text, NULL included. */
inline bool MsgIdSplit(const char *text, const char **id, size_t *idLength, const char **rest) {
  static constexpr char kMarkerOpen[] = "@&!*@*@(";
  static constexpr size_t kMarkerSize = sizeof kMarkerOpen - 1;
  if (text == nullptr || strncmp(text, kMarkerOpen, kMarkerSize) != 0) {
    return false;
  }
  const char *start = text + kMarkerSize;
  const char *close = strchr(start, ')');
  if (close == nullptr) {
    return false;
  }
  *id = start;
  *idLength = static_cast<size_t>(close - start);
  *rest = close + 1;
  return true;
}
