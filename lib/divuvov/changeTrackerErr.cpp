/*
 * Change-tracker error texts.
 */
#include "changeTracker.h"
#include "errTable.h"

namespace {

// Maps change tracker status codes to fixed English text. Each row ties a CTK_ code to a short
// name and a sentence, and ChangeTracker_Err2String searches the rows through ErrTable_Lookup and
// hands back the message. The table is constexpr and is only read, so calls share no changing
// state and need no set-up first.
constexpr ErrTableEntry changeTrackerErrorTable[] = {
    {CTK_OK, "OK", "Change tracking encountered no errors"},
    {CTK_ALREADY_ACTIVE, "ALREADY_ACTIVE", "Change tracking is already active for this disk"},
    {CTK_NOT_ACTIVE, "NOT_ACTIVE", "Change tracking is not active for this disk"},
    {CTK_NO_MEMORY, "NO_MEMORY", "Not enough memory for change tracking"},
    {CTK_MAP_TOO_LARGE, "MAP_TOO_LARGE", "The size of the track map exceeds the maximum limit"},
    {CTK_UUID_MISMATCH, "UUID_MISMATCH", "Mismatching change UUID"},
    {CTK_UNKNOWN_EPOCH, "UNKNOWN_EPOCH", "Unknown change epoch"},
    {CTK_PAST_END, "PAST_END", "Attempt to map past end of disk"},
    {CTK_FILE_OPEN, "FILE_OPEN", "Could not open/create change tracking file"},
    {CTK_FILE_IO, "FILE_IO", "I/O error accessing change tracking file"},
    {CTK_FILE_DELETE, "FILE_DELETE", "Could not delete change tracking file"},
    {CTK_INVALID_RANGE, "INVALID_RANGE", "Invalid change tracking range "},
    {CTK_BAD_SIGNATURE, "BAD_SIGNATURE", "Invalid signature in change tracking file"},
    {CTK_UNKNOWN_VERSION, "UNKNOWN_VERSION", "Unknown change tracking version"},
    {CTK_INVALID, "INVALID", "Change tracking invalid or disk in use"},
    {CTK_TARGET_EXISTS, "TARGET_EXISTS", "Change tracking target file already exists"},
    {CTK_RENAME, "RENAME", "Could not rename change tracking file"},
    {CTK_MISSED_WRITES, "MISSED_WRITES", "Attach or commit would miss tracked writes"},
    {CTK_SIZE_MISMATCH_RDONLY, "SIZE_MISMATCH_RDONLY",
     "Change tracking size mismatch on read only disk"},
    {CTK_FILTER_UNAVAILABLE, "FILTER_UNAVAILABLE", "ORN tracking filter not available"},
    {CTK_FILTER_FAILED, "FILTER_FAILED", "ORN tracking filter failed"},
    {CTK_NOT_SUPPORTED, "NOT_SUPPORTED", "Change tracking not supported on this disk type"},
    {CTK_DISK_SIZE_MISMATCH, "DISK_SIZE_MISMATCH", "Mismatching disk size"},
};

}  // namespace

// The result is never null as long as a row has its message, so it can go straight into a "%s"
// format. It points to static text: callers must not free or modify it, and it stays valid for the
// whole run. CTK_RENAME, for example, gives "Could not rename change tracking file".
const char *ChangeTracker_Err2String(uint32_t code) {
  // A code without a row comes back as a null entry, so a new CTK_ code needs its own row to get a
  // specific text.
  const ErrTableEntry *entry = ErrTable_Lookup(changeTrackerErrorTable, code);
  return entry != nullptr ? entry->message : "Invalid change tracker error code";
}
