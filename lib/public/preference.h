/*
 * Preferences: the process's configuration as six layered dictionaries, searched in order, the
 * first that defines a key winning: global settings (<libdir>/settings), in-memory definitions,
 * user preferences (~/.ostrel/preferences), user defaults (~/.ostrel/config), host defaults
 * (/etc/ostrel/config), site defaults (<libdir>/config). Before Preference_Init every getter
 * answers its default. Types are the dictionary's (DICTIONARY_TYPE_*).
 */
#pragma once

#include <cstdint>

struct Dictionary;

/* Allocates the state with user preferences switched off. */
void Preference_AllocState(void);
/* Loads the layers; dict (may be NULL) is the source of keys for encrypted files. */
bool Preference_Init(Dictionary *dict);
bool Preference_InitDefault(void);
void Preference_Exit(void);

/* Pointer to the stored value of the first layer defining key, else the default recorded in the
 * user-preferences layer; before initialisation defaultValue itself. */
const void *Preference_Get(const void *defaultValue, int type, const char *key);
/* New copies (NULL for a NULL value). */
char *Preference_GetString(const char *defaultValue, const char *key);
char *Preference_GetFileName(const char *defaultValue, const char *key);
char *Preference_GetExpandedString(const char *defaultValue, const char *key);
bool Preference_GetBool(bool defaultValue, const char *key);
int32_t Preference_GetInt32(int32_t defaultValue, const char *key);
int64_t Preference_GetInt64(int64_t defaultValue, const char *key);
double Preference_GetDouble(double defaultValue, const char *key);
/* -1 default, 0 false, 1 true. */
int Preference_GetTriState(int defaultValue, const char *key);
/* choices: NULL-terminated; a new copy. */
char *Preference_GetEnum(const char *defaultValue, const char *const *choices, const char *key);
bool Preference_NotSet(const char *key);
/* Defines "name=value" in the in-memory layer; override selects the overriding definition. */
bool Preference_Define(const char *text, bool override);
/* The library directory followed by suffix; a new string. */
char *Preference_GetLibDir(const char *suffix);
void Preference_LogLocations(void);
void Preference_Dump(void);
