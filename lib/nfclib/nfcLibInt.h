/*
 * State of the NFC library shared by its files.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "nfcLib.h"

constexpr uint32_t NFC_NUM_STATES = 14;
constexpr uint32_t NFC_DEFAULT_MAX_MEMORY = 0x2000000;
constexpr uint32_t NFC_DEFAULT_MAX_STREAM_MEMORY = 0xA00000;

/* nfcLegalTransitions[from][to]: filled by Nfc_Init. */
extern bool nfcLegalTransitions[NFC_NUM_STATES][NFC_NUM_STATES];

extern uint32_t nfcLogLevel;
/* Bytes reserved in all and for streams, and their limits. */
extern std::atomic<uint32_t> nfcMemReserved;
extern std::atomic<uint32_t> nfcStreamMemReserved;
extern uint32_t nfcMaxMemory;
extern uint32_t nfcMaxStreamMemory;
