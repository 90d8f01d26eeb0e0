// A small scripted hardware table for unit tests of code below the emulated machine: a PM timer
// that advances by a fixed step per read (or follows a script of values), and counters of the
// other operations the support library uses.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "support/hw/HwAccess.h"

struct FakeHw {
  // PM timer: each read returns the next scripted value when any are left, else the current
  // counter, then advances the counter by `pmStep` (modulo 2^24).
  uint32_t pmCounter = 0;
  uint32_t pmStep = 1;
  std::vector<uint32_t> pmScript;
  size_t pmReads = 0;
  size_t pauses = 0;
  bool pausedSinceRead = false;
  std::vector<uint32_t> pmReadsWithoutPause;  // values of reads with no pause since the previous read
  std::map<uint64_t, uint8_t> mmio;  // byte-addressed memory for MMIO reads and writes
  std::vector<std::pair<unsigned, uint64_t>> mmioReads;  // (width in bytes, address)
  uint64_t cr0 = 0x60000011;
  uint64_t cr3 = 0x1000;
  unsigned cr3Writes = 0;
  unsigned wbinvds = 0;

  // Binds this fake as the current image's hardware table; unbinds on destruction.
  FakeHw();
  ~FakeHw();
  FakeHw(const FakeHw&) = delete;
  FakeHw& operator=(const FakeHw&) = delete;

  static FakeHw* current;
};
