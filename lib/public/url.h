/*
 * Information URLs: a numeric message or topic id becomes the address of an information page on
 * the product's web site, optionally with parameters that describe the run.
 */
#pragma once

#include <cstddef>

/* Parameter slots; a table entry's mask selects them by bit (1 << slot). */
enum URLParameter {
  URL_PARAM_NONE = 0,
  URL_PARAM_LOG_FILE = 1,
  URL_PARAM_CORE_LOCATION = 2,
  URL_PARAM_BUILD = 3,
  URL_PARAM_COUNT = 4,
};

/* Stores a copy of value (NULL clears the slot). */
void URL_SetParameter(int slot, const char *value);
/* Clears every slot. */
void URL_Exit(void);
/* Sends every entry with the id to the page of redirectId; false for id 0 or an unknown id. */
bool URL_SetRedirect(unsigned int id, unsigned int redirectId);
/* The page's address (free it), with the entry's parameters when withParameters is set; NULL for
 * id 0 or an unknown id. */
char *URL_Make(unsigned int id, bool withParameters);
/* Letters and digits stay, every other byte becomes "%xx"; stops when 4 bytes or fewer remain. */
void URL_Escape(const char *text, char *buffer, size_t size);
