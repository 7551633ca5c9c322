/*
 * Host information: the operating system and kernel, the processor, timers, uptime, host name,
 * machine identifier, processes and the program's own path; process reset before exec; the
 * stdio line reader.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Filled once by HostinfoOSData and never changed afterwards. */
extern char HostinfoCachedOSName[128];
extern char HostinfoCachedOSFullName[512];
extern volatile int HostinfoOSNameCacheValid;

/* Where the OS detection looks; tests present other systems through it. */
struct HostinfoOSSources {
  const char *sysname;          // uname sysname
  const char *release;          // uname release
  const char *machine;          // uname machine
  const char *releaseFileRoot;  // prefix of the "/etc/..." release files; NULL or "" for "/"
  const char *lsbReleasePath;   // the lsb_release program; NULL for none
};
/* Detects the short name (128 bytes) and full name (512 bytes) from the given sources; false
 * when no name can be made. */
bool HostinfoOSDetect(const HostinfoOSSources *sources, char *shortName, char *fullName);
/* Fills the OS name caches (once) from uname, "/etc" and "/usr/bin/lsb_release"; false when
 * detection fails. */
bool HostinfoOSData(void);
/* New copies of the short / full OS name; NULL when detection fails. */
char *Hostinfo_GetOSName(void);
char *Hostinfo_GetOSFullName(void);

/* Parses the kernel release once; a release that cannot be read ends the process. */
void HostinfoOSVersionInit(void);
/* 0 major, 1 minor, 2 patch level, 3 the first number in the rest; 0 for other indexes. */
int Hostinfo_OSVersion(unsigned int index);
/* The kernel's full release text. */
const char *Hostinfo_OSVersionString(void);

enum {
  CPUID_VENDOR_UNKNOWN = 0,
  CPUID_VENDOR_INTEL = 2,
  CPUID_VENDOR_AMD = 3,
};

struct HostinfoCpuIdInfo {
  uint32_t vendor;       // CPUID_VENDOR_*
  uint32_t version;      // leaf 1 EAX
  uint8_t family;        // bits 8-11
  uint8_t model;         // bits 4-7
  uint8_t stepping;      // bits 0-3
  uint8_t type;          // bits 12-13
  uint32_t features;     // leaf 1 EDX
  uint32_t extfeatures;  // leaf 1 ECX
};

bool Hostinfo_GetCpuid(HostinfoCpuIdInfo *info);
/* "%08X:%08X%08X%08X%08X" per leaf, "-" between them; a new string, NULL when unavailable. */
char *Hostinfo_GetCpuidText(void);

/* The host kernel type: always 0 on this platform, so the tests below are all false. */
int HostType_GetKernelType(void);
bool HostType_OSIsHypervisorKernel(void);
bool HostType_OSIsHypervisorHost(void);
bool HostType_OSIsKernelType3Or4(void);

/* Monotonic time in nanoseconds; never decreases. */
uint64_t HostinfoSystemTimerPosix(void);
/* Wall time in microseconds since 1970. */
int64_t Hostinfo_GetTimeOfDay(void);
/* Uptime in microseconds; 0 on failure. */
uint64_t Hostinfo_SystemUpTime(void);
/* The host's name as a new UTF-8 string; NULL on failure. */
char *Hostinfo_HostName(void);
/* The djb2 hash of the host name and the first Ethernet MAC address (6 bytes, then 2 zero
 * bytes); each 0 when it cannot be had. */
void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID);

enum {
  HGMP_PRIVILEGE = 0,     // read as root
  HGMP_NO_PRIVILEGE = 1,  // read as the current user
};
/* The running program's path, a new string; NULL on failure. */
char *Hostinfo_GetModulePath(uint32_t privilege);
/* The path of the loaded object holding address, a new string; NULL when none. */
char *Hostinfo_GetLibraryPath(const void *address);

enum {
  HOSTINFO_PROCESS_GONE = 0,
  HOSTINFO_PROCESS_ALIVE = 1,
  HOSTINFO_PROCESS_UNKNOWN = 2,
};
int Hostinfo_ProcessExists(int pid);

/* Before exec: clears interval timers, resets every signal action, closes every descriptor
 * from 3 up that is not kept, raises the address-space limit. */
void Hostinfo_ResetProcessState(const int *keepDescriptors, size_t keepCount);
/* For a process that goes on without exec (a forked daemon): every open descriptor from 3 up that
 * is not kept lets go of what it held and reads as /dev/null from then on (close-on-exec). Its
 * number stays taken, so that a library that still writes to a descriptor of its own never
 * reaches a file opened later under that number. */
void Hostinfo_ReleaseDescriptorsBut(const int *keepDescriptors, size_t keepCount);
/* Forks, resets and execs path with args (no shell); waits when asked. The wait status (or 0
 * when not waiting), -1 on failure. */
int Hostinfo_Execute(const char *path, char *const *args, bool wait, const int *keepDescriptors,
                     size_t keepCount);

enum {
  HOSTINFO_DAEMONIZE_DEFAULT = 0,
  HOSTINFO_DAEMONIZE_NOCHDIR = 1 << 0,
  HOSTINFO_DAEMONIZE_NOCLOSE = 1 << 1,
};
/* Detaches path as a daemon (two forks, setsid, chdir "/"), optionally writing its pid to a
 * locked pid file. Returns in the parent; true when the daemon started. */
bool Hostinfo_Daemonize(const char *path, char *const *args, int flags, const char *pidPath,
                        const int *keepDescriptors, size_t keepCount);

/* Value of the first line of "/proc/cpuinfo" containing name (of processor nCpu when >= 0),
 * trimmed; a new string or NULL. */
char *HostinfoGetCpuInfo(int nCpu, const char *name);
/* Sizes in 4 KiB pages. */
bool HostinfoGetMemInfo(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize);
/* "processor" lines of "/proc/cpuinfo"; 0 when unknown. */
uint32_t Hostinfo_NumCPUs(void);
/* Logs the physical, core and logical processor counts. */
void Hostinfo_LogCPUCounts(void);
/* Rounded "cpu MHz" of processor 0; 0 when unknown. */
uint32_t Hostinfo_MHzOfProcessor(void);
/* "model name" of processor 0, a new string or NULL. */
char *Hostinfo_NameOfProcessor(void);
bool Hostinfo_GetLoadAverage(float *avg0, float *avg1, float *avg2);
void Hostinfo_LogLoadAverage(void);
/* The 1-minute load average times 100; false when unknown. */
bool Hostinfo_GetLoadAverageHundredths(uint32_t *load);
void Hostinfo_LogMemUsage(void);
/* The real user's name from the password database, else USER; a new string or NULL. */
char *Hostinfo_GetUser(void);

/* Results of StdIO_ReadNextLine. */
enum StdIO_Status {
  StdIO_Error = 0,
  StdIO_EOF = 1,
  StdIO_Success = 2,
};
/*
 * Reads one line ending at LF, CR LF, CR at end of file, or a lone CR; the end-of-line bytes
 * are not stored. StdIO_Success with a new NUL-terminated line (count excludes the
 * terminator); StdIO_EOF when nothing was read at end of file; StdIO_Error on a read error,
 * no memory (errno ENOMEM), or a line longer than maxLength when it is not 0 (errno E2BIG).
 */
StdIO_Status StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength, size_t *count);
