/*
 * The log's settings. Every "log.*" key is read as it stands first and then with the
 * application's name and a dot in front; the plain key wins.
 */
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "log.h"
#include "str.h"

namespace {

/* The one road from the log to the preferences. */
struct LogKeyReader {
  const char *appName;

  /* A new string or NULL; plain key first. */
  char *String(const char *key) const {
    char *value = Config_GetString(nullptr, "%s", key);
    if (value == nullptr && appName != nullptr) {
      value = Config_GetString(nullptr, "%s.%s", appName, key);
    }
    return value;
  }

  bool Bool(const char *key, bool current) const {
    if (appName != nullptr) {
      current = Config_GetBool(current, "%s.%s", appName, key);
    }
    return Config_GetBool(current, "%s", key);
  }

  /* Negative values count as missing. */
  int Int(const char *key, int current) const {
    int value = Config_GetInt32(-1, "%s", key);
    if (value < 0 && appName != nullptr) {
      value = Config_GetInt32(-1, "%s.%s", appName, key);
    }
    return value < 0 ? current : value;
  }
};

enum LogDestination { kDestinationNone, kDestinationDisk, kDestinationSyslog, kDestinationBoth };

void LogInvalidContent(const char *key, const char *value) {
  Log("%s: invalid %s content (%s); ignored\n", "LogGetDestination", key, value);
}

/* The destination value names; false, with *destination untouched, when it names none the key may
 * set. Only the application's own key (everyValue) can name the file with or without syslog. */
bool LogNamedDestination(const char *value, bool everyValue, LogDestination *destination) {
  if (strcmp(value, "none") == 0) {
    *destination = kDestinationNone;
  } else if (strcmp(value, "syslog") == 0) {
    *destination = kDestinationSyslog;
  } else if (everyValue &&
             (strcmp(value, "disk-and-syslog") == 0 || strcmp(value, "syslog-and-disk") == 0)) {
    *destination = kDestinationBoth;
  } else if (everyValue && strcmp(value, "disk") == 0) {
    *destination = kDestinationDisk;
  } else {
    return false;
  }
  return true;
}

LogDestination LogReadDestination(const LogKeyReader &reader) {
  static const char kKey[] = "log.destination";
  char *plain = Config_GetString(nullptr, "%s", kKey);
  LogDestination destination = kDestinationDisk;
  if (plain != nullptr) {
    // The plain key can only turn the file off or move it to syslog.
    if (!LogNamedDestination(plain, false, &destination)) {
      LogInvalidContent(kKey, plain);
    }
    free(plain);
    return destination;
  }
  if (reader.appName == nullptr) {
    return destination;
  }
  char *prefixedKey = Str_SafeAsprintf(nullptr, "%s.%s", reader.appName, kKey);
  char *value = Config_GetString(nullptr, "%s", prefixedKey);
  if (value != nullptr && !LogNamedDestination(value, true, &destination)) {
    LogInvalidContent(prefixedKey, value);
  }
  free(value);
  free(prefixedKey);
  return destination;
}

/* No log file; syslog as syslogUse says. */
void LogWithoutFile(LogParameters *params, int syslogUse) {
  params->fileName = nullptr;
  params->preferenceKey = nullptr;
  params->syslogUse = syslogUse;
}

}  // namespace

void LogGetDestination(const char *appName, LogParameters *params) {
  LogKeyReader reader{appName};

  char *identity =
      appName != nullptr ? Config_GetString(nullptr, "%s.log.syslogID", appName) : nullptr;
  const char *chosen = identity != nullptr && *identity != '\0' ? identity
                       : appName != nullptr                     ? appName
                                                                : "ostrel";
  // An over-long identity is cut at a whole character.
  Str_Snprintf(params->syslogIdentity, sizeof params->syslogIdentity, "%s", chosen);
  free(identity);

  LogDestination destination =
      Config_GetBool(true, "logging") ? LogReadDestination(reader) : kDestinationNone;
  if (destination == kDestinationNone) {
    LogWithoutFile(params, LOG_SYSLOG_NONE);
    return;
  }

  params->stderrMinLevel = reader.Int("log.stderrMinLevel", params->stderrMinLevel);
  params->logMinLevel = reader.Int("log.logMinLevel", params->logMinLevel);
  params->useTimeStamps = reader.Bool("log.useTimeStamps", params->useTimeStamps);
  params->useMilliseconds = reader.Bool("log.useMilliseconds", params->useMilliseconds);
  params->useThreadName = reader.Bool("log.useThreadName", params->useThreadName);
  params->useLevelDesignator = reader.Bool("log.useLevelDesignator", params->useLevelDesignator);
  params->throttleThreshold = reader.Int("log.throttleThreshold", params->throttleThreshold);
  if (destination != kDestinationSyslog) {
    int rate = reader.Int("log.throttleBytesPerSec", params->throttleBytesPerSec);
    params->throttleBytesPerSec = rate == 0 ? -1 : rate;
  }
  if (reader.Bool("log.noLogAfterThreshold", false)) {
    params->throttleBytesPerSec = 0;
  }

  if (destination == kDestinationSyslog) {
    LogWithoutFile(params, LOG_SYSLOG_ONLY);
    return;
  }
  params->syslogUse = destination == kDestinationBoth ? LOG_SYSLOG_AND_FILE : LOG_SYSLOG_NONE;
  params->keep = reader.Bool("log.keep", params->keep);
  params->append = reader.Bool("log.append", params->append);
  params->keepOld = reader.Int("log.keepOld", params->keepOld);
  params->rotateSize = reader.Int("log.rotateSize", params->rotateSize);
  params->fastRotation = reader.Bool("log.fastRotation", params->fastRotation);
  params->syncAfterWrite = reader.Bool("log.syncAfterWrite", params->syncAfterWrite);
}
