/*
 * Error texts and locale names as the user's environment asks for them.
 */
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "log.h"
#include "util.h"

// Older C libraries lack strerror_l; the weak reference lets the code fall back at run time.
extern "C" char *strerror_l(int error, locale_t locale) __attribute__((weak));

// Returns a heap string the caller frees. The locale comes from the environment, whatever the
// program itself has set; if it cannot be created or gives no text, Err_ErrnoToString supplies the
// result.
char *Locale_StrError(int error) {
  const char *text = nullptr;
  char buffer[2048];
  locale_t messages = newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
  if (messages != static_cast<locale_t>(0)) {
    if (strerror_l != nullptr) {
      text = strerror_l(error, messages);
    } else {
      // uselocale changes the calling thread only, and the old locale is put back straight after
      // the lookup.
      locale_t previous = uselocale(messages);
      text = strerror_r(error, buffer, sizeof buffer);
      uselocale(previous);
    }
    // Copied before freelocale, because the text may belong to the locale object.
    char *copy = text != nullptr ? Util_SafeStrdup(text) : nullptr;
    freelocale(messages);
    if (copy != nullptr) {
      return copy;
    }
  }
  return Util_SafeStrdup(Err_ErrnoToString(error));
}

// Returns a locale the program has already set, else the one the environment names. The result is
// null if that is C or POSIX too, or cannot be set.
char *Locale_GetDefault(int category) {
  const char *current = setlocale(category, nullptr);
  if (current == nullptr) {
    Log("LOCALE cannot get initial locale for category %d.\n", category);
    return nullptr;
  }
  if (strcmp(current, "C") != 0 && strcmp(current, "POSIX") != 0) {
    return Util_SafeStrdup(current);
  }
  // The next setlocale call may overwrite the returned string, and the name is needed to restore
  // the category.
  char *saved = Util_SafeStrdup(current);
  char *result = nullptr;
  const char *fromEnvironment = setlocale(category, "");
  if (fromEnvironment == nullptr) {
    Log("LOCALE cannot set default locale for category %d.\n", category);
  } else if (strcmp(fromEnvironment, "C") != 0 && strcmp(fromEnvironment, "POSIX") != 0) {
    result = Util_SafeStrdup(fromEnvironment);
  }
  setlocale(category, saved);
  free(saved);
  return result;
}

char *Locale_GetDefaultNumeric(void) {
  return Locale_GetDefault(LC_NUMERIC);
}

char *Locale_GetMessagesLanguage(void) {
  char *locale = Locale_GetDefault(LC_MESSAGES);
  Log("LOCALE %s -> %s\n", locale != nullptr ? locale : "(null)", "NULL");
  free(locale);
  return nullptr;
}
