// Layout of the process-status segment: one named shared segment in which
// every running session and database tool holds a partition entry. All
// numbers are little-endian (get_le / put_le); words are 32 bits. Nothing is
// ever read or written by laying a struct over these bytes.
//
// Segment (G = global count, N = partition count, E = entry size; offsets
// from the start of the segment, which is the base the header's positions
// count from when the bias word is 0, as this library writes it):
//
//   offset                 bytes  content
//   0                      128    header (below)
//   128                    4*G    global holder table: G process ids, 0 = free
//   128 + 4*G              256    area A (runtime program only)
//   384 + 4*G              80     area B (runtime program only)
//   464 + 4*G              N*E    partition table; entry n (1-based) at (n-1)*E
//   464 + 4*G + N*E        4*N    per-partition words (runtime program only)
//   then                   16     four further words, zeroed at initialisation
//   then                   28     reserved, zero
//   then                   16     the global metric mask
//   total S = N*E + 4*N + 4*G + 524
//
// Header (128 bytes, 32 words):
//
//   off   content                                      written at initialisation
//   0x00  format word; 0 = not initialised yet         2 (written last)
//   0x04  format word                                  2
//   0x08  total size S                                 S
//   0x0C  position of the global holder table          128
//   0x10  G                                            G
//   0x14  position of area A                           128 + 4*G
//   0x18  size of area A                               256
//   0x1C  position of area B                           384 + 4*G
//   0x20  size of area B                               80
//   0x24  position of the partition table              464 + 4*G
//   0x28  N                                            N
//   0x2C  E                                            E
//   0x30  position of the per-partition words          464 + 4*G + N*E
//   0x34  number of per-partition words                N
//   0x38  unused                                       0
//   0x3C  bias: base = mapping address - bias          0
//   0x40  preferred base of the runtime's global memory
//   0x44  size of that memory                          0x1400000 unless given
//   0x48  G again                                      G
//   0x4C  unused                                       0
//   0x50  process id of the lock holder, 0 when free   (lock / unlock)
//   0x54  reserved                                     0
//   0x58  reserved                                     0
//   0x5C  unused (4 words, to 0x6B)                    0
//   0x6C  position of the global metric mask           0x30 value + 4*(N+4) + 28
//   0x70  unused (2 words)                             0
//   0x78  word written 0                               0
//   0x7C  word written 1                               1
//
// Partition entry (E bytes; the fields the library writes or reads, every
// other byte belongs to the runtime program):
//
//   off  bytes  content
//   8    1      slot mark: 'V' while a process owns the entry, 0 when free
//   9    1      version byte of the owner; from 0x60 up the user id has 16
//               characters, below it 7
//   15   1      state character: 'A' attached (foreground), 'D' detached
//   16   8      global name, blanks when none
//   29   7      user id, characters 1 to 7
//   36   4      process id of the owner
//   40   2      terminal number, unsigned
//   42   2      TEXT partition number
//   44   2      GLOB partition number
//   46   2      DATA partition number
//   49   1      requested actions (SIGUSR2), low byte
//   50   2      terminal-file hash
//   75   16     client address text, NUL-terminated
//   91   1      user id, character 8
//   92   4      last access, seconds since 1970-01-01 (0 = none)
//   100  8      user id, characters 9 to 16
//   114  1      requested actions (SIGUSR2), high byte
//   123  1      connection type (2: the legacy client)
//   160  16     session UUID of the owner (entries of 176 bytes or more)
//   176  16     the entry's own metric mask (entries of 192 bytes or more)
#pragma once

#include <cstdint>

namespace vorn {

// --- Header ---------------------------------------------------------------
inline constexpr uint32_t kPstatHeaderSize = 128;

inline constexpr uint32_t kPstatHdrFormat = 0x00;          // 4: format word, 0 = not initialised
inline constexpr uint32_t kPstatHdrFormat2 = 0x04;         // 4: format word
inline constexpr uint32_t kPstatHdrTotalSize = 0x08;       // 4: S
inline constexpr uint32_t kPstatHdrGlobalsPos = 0x0C;      // 4: position of the global holder table
inline constexpr uint32_t kPstatHdrGlobalsCount = 0x10;    // 4: G
inline constexpr uint32_t kPstatHdrAreaAPos = 0x14;        // 4
inline constexpr uint32_t kPstatHdrAreaASize = 0x18;       // 4
inline constexpr uint32_t kPstatHdrAreaBPos = 0x1C;        // 4
inline constexpr uint32_t kPstatHdrAreaBSize = 0x20;       // 4
inline constexpr uint32_t kPstatHdrEntriesPos = 0x24;      // 4: position of the partition table
inline constexpr uint32_t kPstatHdrEntryCount = 0x28;      // 4: N
inline constexpr uint32_t kPstatHdrEntrySize = 0x2C;       // 4: E
inline constexpr uint32_t kPstatHdrPartWordsPos = 0x30;    // 4: position of the per-partition words
inline constexpr uint32_t kPstatHdrPartWordsCount = 0x34;  // 4: their number
inline constexpr uint32_t kPstatHdrBias = 0x3C;            // 4: base = mapping address - bias
inline constexpr uint32_t kPstatHdrGlobalBase = 0x40;      // 4
inline constexpr uint32_t kPstatHdrGlobalSize = 0x44;      // 4
inline constexpr uint32_t kPstatHdrGlobalsCount2 = 0x48;   // 4: G again
inline constexpr uint32_t kPstatHdrLockHolder = 0x50;      // 4: pid of the lock holder
inline constexpr uint32_t kPstatHdrMetricMaskPos = 0x6C;   // 4: position of the global metric mask
inline constexpr uint32_t kPstatHdrWord78 = 0x78;          // 4: written 0
inline constexpr uint32_t kPstatHdrWord7C = 0x7C;          // 4: written 1

static_assert(kPstatHdrWord7C + 4 == kPstatHeaderSize);

// Values written when a segment is initialised.
inline constexpr uint32_t kPstatFormatValue = 2;
inline constexpr uint32_t kPstatAreaASizeValue = 256;
inline constexpr uint32_t kPstatAreaBSizeValue = 80;
inline constexpr uint32_t kPstatDefaultGlobalBase = 0x62000000;
inline constexpr uint32_t kPstatDefaultGlobalSize = 0x1400000;

// The regions after the per-partition words.
inline constexpr uint32_t kPstatTrailerWordsSize = 16;  // four words, zeroed at initialisation
inline constexpr uint32_t kPstatReservedSize = 28;
inline constexpr uint32_t kPstatMetricMaskSize = 16;  // 128 bits

// Counts: defaults and caps.
inline constexpr int32_t kPstatDefaultPartitions = 512;
inline constexpr int32_t kPstatMaxPartitions = 32767;
inline constexpr int32_t kPstatDefaultGlobals = 20;
inline constexpr int32_t kPstatMaxGlobals = 255;
inline constexpr int32_t kPstatMinEntrySize = 192;
inline constexpr int32_t kPstatMaxEntrySize = 4096;

// --- Positions of a freshly initialised segment ---------------------------
constexpr uint64_t pstat_globals_pos() { return kPstatHeaderSize; }
constexpr uint64_t pstat_area_a_pos(uint64_t g) { return kPstatHeaderSize + 4 * g; }
constexpr uint64_t pstat_area_b_pos(uint64_t g) { return pstat_area_a_pos(g) + kPstatAreaASizeValue; }
constexpr uint64_t pstat_entries_pos(uint64_t g) { return pstat_area_b_pos(g) + kPstatAreaBSizeValue; }
constexpr uint64_t pstat_part_words_pos(uint64_t n, uint64_t g, uint64_t e) { return pstat_entries_pos(g) + n * e; }
constexpr uint64_t pstat_trailer_pos(uint64_t n, uint64_t g, uint64_t e) {
  return pstat_part_words_pos(n, g, e) + 4 * n;
}
constexpr uint64_t pstat_metric_mask_pos(uint64_t n, uint64_t g, uint64_t e) {
  return pstat_trailer_pos(n, g, e) + kPstatTrailerWordsSize + kPstatReservedSize;
}
// S = N*E + 4*N + 4*G + 524.
constexpr uint64_t pstat_total_size(uint64_t n, uint64_t g, uint64_t e) { return n * e + 4 * n + 4 * g + 524; }

static_assert(pstat_area_b_pos(0) == 384);
static_assert(pstat_entries_pos(0) == 464);
static_assert(pstat_metric_mask_pos(1, 1, 1) + kPstatMetricMaskSize == pstat_total_size(1, 1, 1));
static_assert(pstat_metric_mask_pos(7, 3, 256) + kPstatMetricMaskSize == pstat_total_size(7, 3, 256));
static_assert(pstat_total_size(512, 20, 192) == 100956);
static_assert(pstat_entries_pos(20) == 544);
static_assert(pstat_metric_mask_pos(512, 20, 192) == 100940);
// The largest segment fits the header's 32-bit words.
static_assert(pstat_total_size(kPstatMaxPartitions, kPstatMaxGlobals, kPstatMaxEntrySize) < 0xFFFFFFFFull);

// --- Partition entry --------------------------------------------------------
inline constexpr uint32_t kPeMark = 8;      // 1: 'V' while owned
inline constexpr uint32_t kPeVersion = 9;   // 1: owner's version byte
inline constexpr uint32_t kPeState = 15;       // 1: state character
inline constexpr uint32_t kPeGlobalName = 16;  // 8: global name, blanks when none
inline constexpr uint32_t kPeGlobalNameLen = 8;
inline constexpr uint32_t kPeUserId1 = 29;  // 7: user id characters 1-7
inline constexpr uint32_t kPeUserId1Len = 7;
inline constexpr uint32_t kPePid = 36;         // 4: owner's process id
inline constexpr uint32_t kPeTerminal = 40;    // 2: terminal number
inline constexpr uint32_t kPeTextPart = 42;     // 2: TEXT partition number
inline constexpr uint32_t kPeGlobPart = 44;     // 2: GLOB partition number
inline constexpr uint32_t kPeDataPart = 46;     // 2: DATA partition number
inline constexpr uint32_t kPeActionsLow = 49;   // 1: requested actions, bits 0-7
inline constexpr uint32_t kPeTermHash = 50;     // 2: terminal-file hash
inline constexpr uint32_t kPeClientAddr = 75;  // 16: client address text
inline constexpr uint32_t kPeClientAddrLen = 16;
inline constexpr uint32_t kPeUserId8 = 91;     // 1: user id character 8
inline constexpr uint32_t kPeLastAccess = 92;  // 4: seconds since 1970, 0 = none
inline constexpr uint32_t kPeUserId9 = 100;    // 8: user id characters 9-16
inline constexpr uint32_t kPeUserId9Len = 8;
inline constexpr uint32_t kPeActionsHigh = 114;  // 1: requested actions, bits 8-15
inline constexpr uint32_t kPeConnType = 123;     // 1: connection type
inline constexpr uint32_t kPeSessionUuid = 160;  // 16: owner's session UUID
inline constexpr uint32_t kPeMetricMask = 176;   // 16: the entry's own metric mask

inline constexpr uint8_t kPeMarkOwned = 'V';
inline constexpr uint8_t kPeStateAttached = 'A';
inline constexpr uint8_t kPeStateDetached = 'D';
inline constexpr uint8_t kPeConnTypeLegacyClient = 2;
inline constexpr uint8_t kPeLongUserIdVersion = 0x60;  // version bytes from here on: 16-character ids
inline constexpr uint32_t kPeUserIdMax = 16;
inline constexpr uint32_t kPeUuidMinEntrySize = kPeSessionUuid + 16;  // 176
inline constexpr uint32_t kPeMaskMinEntrySize = kPeMetricMask + 16;   // 192
// The library's fixed fields end with the user id's last 8 characters; an
// entry shorter than this cannot hold them.
inline constexpr uint32_t kPeFixedFieldsEnd = kPeUserId9 + kPeUserId9Len;  // 108

static_assert(kPeUserId1 + kPeUserId1Len == kPePid);
static_assert(kPeClientAddr + kPeClientAddrLen == kPeUserId8);
static_assert(kPeGlobalName + kPeGlobalNameLen < kPeUserId1);
static_assert(kPeUserId9 + kPeUserId9Len < kPeActionsHigh && kPeConnType < kPeSessionUuid);
static_assert(kPeUuidMinEntrySize == 176 && kPeMaskMinEntrySize == 192);
static_assert(kPeMaskMinEntrySize == static_cast<uint32_t>(kPstatMinEntrySize));

}  // namespace vorn
