/*
 * Random numbers: unpredictable bytes from the kernel, and a cheap seeded sequence (TT800).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* 25 words of generator state followed by two indices. Release with free(). */
struct RandomState {
  uint32_t x[25];
  uint32_t i;
  uint32_t j;
};

/* Fills the buffer from "/dev/urandom"; true on success. Writes no log. */
bool Random_Crypto(size_t size, void *buffer);
/* A new state seeded from seed, or NULL when memory runs out. */
RandomState *Random_NewState(uint32_t seed);
/* The next 32-bit value of the sequence. The caller guards a shared state. */
uint32_t Random_Next(RandomState *state);
/* The next value of the minimal-standard generator (16807 modulo 2^31 - 1). */
uint32_t Random_MinStdNext(uint32_t previous);
