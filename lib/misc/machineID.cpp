/*
 * The machine identifier: a hash of the host name and the first Ethernet address.
 */
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "hostinfo.h"
#include "log.h"
#include "str.h"

namespace {

// Builds a pair of values that identify the host and keeps them for the life of the process.
// Hostinfo_MachineID first looks for a published MachineId; when there is none, it builds one from
// the two helpers and publishes it with a compare-and-exchange. A helper that fails yields 0, and
// that 0 is cached like a real value, so later calls do not try again. Once published, the object
// is neither changed nor freed, so readers need no lock.
struct MachineId {
  uint32_t hostNameHash;
  uint64_t hardwareId;
};

std::atomic<MachineId *> machineId{nullptr};

uint32_t HostNameHash() {
  char *name = Hostinfo_HostName();
  if (name == nullptr) {
    Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
    return 0;
  }
  uint32_t hash = 5381;
  for (const char *cursor = name; *cursor != '\0'; cursor++) {
    // The arithmetic wraps modulo 2^32. The cast keeps bytes above 127 positive whether or not
    // char is signed. For the name "a" the result is 5381 * 33 + 97 = 177670.
    hash = hash * 33 + static_cast<unsigned char>(*cursor);
  }
  free(name);
  return hash;
}

// The MAC address of the first of eth0..eth7 that has one; 0, after saying why, otherwise.
uint64_t HardwareId() {
  // The socket carries no traffic; it is only a handle for the interface ioctl.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
            Err_ErrnoToString(errno));
    return 0;
  }
  uint64_t identifier = 0;
  bool found = false;
  int error = ENODEV;  // what is left when none of the names is an interface
  for (unsigned index = 0; index < 8; index++) {
    struct ifreq request;
    memset(&request, 0, sizeof request);
    Str_Sprintf(request.ifr_name, sizeof request.ifr_name, "eth%u", index);
    if (ioctl(sock, SIOCGIFHWADDR, &request) == 0) {
      // Six address bytes go into a zeroed eight-byte buffer, so the last two bytes of the
      // identifier are 0. The numeric value depends on the host's byte order.
      uint8_t bytes[8] = {};
      memcpy(bytes, request.ifr_hwaddr.sa_data, 6);
      memcpy(&identifier, bytes, sizeof identifier);
      found = true;
      break;
    }
    // ENODEV only means that this name does not exist, so the search goes on; another error ends
    // it. The code is saved because later calls may change errno.
    if (errno != ENODEV) {
      error = errno;
      Warning("%s unexpected failure: %d.\n", "Hostinfo_MachineID", error);
      break;
    }
  }
  close(sock);
  if (!found) {
    Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
            Err_ErrnoToString(error));
  }
  return identifier;
}

}  // namespace

void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID) {
  MachineId *known = machineId.load(std::memory_order_acquire);
  if (known == nullptr) {
    MachineId *computed = new MachineId{HostNameHash(), HardwareId()};
    MachineId *expected = nullptr;
    if (machineId.compare_exchange_strong(expected, computed, std::memory_order_acq_rel)) {
      known = computed;
    } else {
      // Another thread published first. The failed exchange has stored its pointer in expected, so
      // this copy is dropped and all callers see the same object.
      delete computed;
      known = expected;
    }
  }
  *hostNameHash = known->hostNameHash;
  *hostHardwareID = known->hardwareId;
}
