// A stand-in libssl for the binding tests; the binding never gets as far as its names.
extern "C" __attribute__((visibility("default"))) int fakeSslPresent(void) {
  return 1;
}
