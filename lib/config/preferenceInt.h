/*
 * Private to the preference module and its tests: where the fixed files are looked for and how
 * the user ids are read can be redirected, so that tests can run the layering on files of their
 * own.
 */
#pragma once

struct PreferenceTestHooks {
  const char *hostDefaultsFile;  // NULL: "/etc/ostrel/config"
  int idsEqual;                  // -1: ask the system; 0 or 1: answer this
};

/* NULL restores the defaults. */
void PreferenceSetTestHooks(const PreferenceTestHooks *hooks);
