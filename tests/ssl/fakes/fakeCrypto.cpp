// A stand-in libcrypto for the binding tests: a version and a few of the bound names, so that
// the binding stops at the first name it lacks.
#ifndef FAKE_VERSION
#define FAKE_VERSION 0x30000000UL
#endif

extern "C" {
__attribute__((visibility("default"))) unsigned long OpenSSL_version_num(void) {
  return FAKE_VERSION;
}
__attribute__((visibility("default"))) void ERR_error_string_n(unsigned long, char *,
                                                               unsigned long) {}
__attribute__((visibility("default"))) void ERR_remove_state(unsigned long) {}
}
