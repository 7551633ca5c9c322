/*
 * A FUSE file system that never answers, for root tests in a mount namespace of their own: the
 * daemon's end of its connection is held by the test and never reads a request, so every look-up
 * in the mount waits until that descriptor is closed and the kernel aborts the connection.
 */
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

/* Mounts it at point (made) for owner (its user_id, as a user's own mount carries her uid): the
 * connection's descriptor, or -1 with the reason in why. */
inline int MountNeverAnswering(const std::string &point, uid_t owner, std::string *why) {
  int device = -1;
  if (mkdir(point.c_str(), 0755) != 0 || (device = open("/dev/fuse", O_RDWR | O_CLOEXEC)) < 0) {
    *why = point + ": " + strerror(errno);
    return -1;
  }
  std::string options = "fd=" + std::to_string(device) +
                        ",rootmode=40000,user_id=" + std::to_string(owner) +
                        ",group_id=0,allow_other";
  if (mount("stuck", point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = point + ": " + strerror(errno);
    close(device);
    return -1;
  }
  return device;
}
