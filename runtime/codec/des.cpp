// DES on single blocks with precomputed tables, and the name key's
// process-wide deciphering context (built on first use, under one mutex).
#include "runtime/codec/des.h"

#include <cstring>
#include <mutex>

#include "runtime/base/bytes.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// The DES tables, laid out as FIPS 46-3 prints them.
// clang-format off
const uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of kIp: kIp's first entry moves bit 58 to place 1, and entry 58 here is 1, which
// moves it back.
const uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                         38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                         36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                         34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Expansion: 8 groups of 6 input bits (1-based bit numbers of the half).
const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                        12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                        22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
// Used only while des_sp_init builds its tables; the rounds never apply it on their own.
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// No multiple of 8 appears here, so the lowest bit of each key byte has no effect on the round
// keys.
const uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Numbers 1-28 select from C and 29-56 from D. The first 24 entries all lie in C and the last 24
// in D, so round-key groups 0-3 come from one half and 4-7 from the other.
const uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations before each round key. They add up to 28, a full turn of each half.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 laid end to end, read as row * 16 + column.
const uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0, 9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9, 7,  5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1, 4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};
// clang-format on

// Bit n (1-based, bit 1 the most significant) of a 32-bit half.
inline uint32_t bit32(uint32_t v, int n) { return (v >> (32 - n)) & 1u; }

// The name key's deciphering state.
struct NameKeyState {
  // Guards built and ctx. The name functions hold it through the whole cipher loop, not just the
  // lookup, because des_set_name_key may rewrite ctx in place.
  std::mutex mutex;
  bool built = false;
  DesContext ctx;
};

// The local static is initialized once even when several threads arrive together. Because the
// object is never destroyed, code running during exit can still lock its mutex.
NameKeyState& name_state() {
  static NameKeyState* state = new NameKeyState;  // never freed: used up to exit
  return *state;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key of VORN_NAME_KEY when it is exactly 16 hexadecimal digits.
bool key_from_setting(uint8_t key[8]) {
  const char* text = env_get("VORN_NAME_KEY");
  if (text == nullptr || std::strlen(text) != 16) return false;
  for (int i = 0; i < 8; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    // Some of key may already be written at this point; the caller overwrites all 8 bytes with the
    // default when this returns false.
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Caller holds the state's mutex.
const DesContext& name_context(NameKeyState& s) {
  // The setting is consulted only on the first use. Later changes to it do nothing, and a key
  // installed earlier by des_set_name_key means it is not read at all.
  if (!s.built) {
    uint8_t key[8];
    if (!key_from_setting(key)) std::memcpy(key, kDesNameKeyDefault, 8);
    des_init(&s.ctx);
    des_set_key(&s.ctx, key);
    s.built = true;
  }
  return s.ctx;
}

// Both directions run the same steps: initial permutation, 16 rounds, swap, final permutation.
// Only the order of the round keys differs. The permutations go through t because des_permute
// clears its output before it reads its input.
void crypt_block(const DesContext* ctx, uint8_t block[8], bool decrypt) {
  uint8_t t[8];
  des_permute(block, ctx->ip, t);
  uint32_t w[2] = {get_be(t, 4), get_be(t + 4, 4)};
  // Deciphering takes the keys from 15 down to 0, so each round undoes the matching one of the
  // enciphering.
  for (int r = 0; r < 16; ++r) des_round(ctx, decrypt ? 15 - r : r, w);
  put_be(t, w[1], 4);  // the halves are swapped after the last round
  put_be(t + 4, w[0], 4);
  des_permute(t, ctx->fp, block);
}

}  // namespace

// Folds each S-box and the permutation kP into one lookup: sp[s][v] is the 32-bit word that box s
// adds to the round output for the 6-bit input v.
void des_sp_init(uint32_t sp[8][64]) {
  for (int s = 0; s < 8; ++s) {
    for (int v = 0; v < 64; ++v) {
      // The outer two bits of v choose the row and the inner four the column. For v = 45 (101101)
      // the row is 3 and the column 6, so box 0 reads entry 54, which is 1.
      int row = ((v >> 4) & 2) | (v & 1);
      int col = (v >> 1) & 15;
      // Box 0 fills the top four bits and box 7 the lowest four, the positions kP's numbering
      // expects.
      uint32_t out = static_cast<uint32_t>(kS[s][row * 16 + col]) << (28 - 4 * s);
      uint32_t p = 0;
      // Output bit i + 1 is taken from input bit kP[i]. Continuing the example, the 1 from box 0
      // is bit 4, kP[30] is 4, and so sp[0][45] is 0x00000002.
      for (int i = 0; i < 32; ++i) p |= bit32(out, kP[i]) << (31 - i);
      sp[s][v] = p;
    }
  }
}

// Builds, for each of the 16 input nibbles and each value it can have, the 8 output bytes its set
// bits lead to. Entries of permutation are 1-based and must lie in 1-64.
void des_perm_table(DesPermTable table, const uint8_t permutation[64]) {
  // An array parameter is really a pointer, so the size has to come from the type and not from
  // table.
  std::memset(table, 0, sizeof(DesPermTable));
  for (int i = 0; i < 64; ++i) {
    int src = permutation[i] - 1;  // 0-based input bit
    int nib = src / 4;
    // For a first entry of 58, src is 57: nibble 14, mask 4. Every value of that nibble with bit 4
    // set then gets 0x80 in output byte 0.
    int mask = 8 >> (src % 4);
    for (int v = 0; v < 16; ++v) {
      if (v & mask) table[nib][v][i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
  }
}

// ORs together one table row per input nibble, which replaces 64 single-bit moves with 16 lookups.
// in and out must not overlap, since out is zeroed before in is read. A null table copies the
// block unchanged.
void des_permute(const uint8_t in[8], const DesPermTable table, uint8_t out[8]) {
  if (table == nullptr) {
    std::memcpy(out, in, 8);
    return;
  }
  std::memset(out, 0, 8);
  for (int n = 0; n < 16; ++n) {
    // Even n takes the high nibble of a byte and odd n the low one, the same numbering
    // des_perm_table uses for src / 4.
    int v = n % 2 == 0 ? in[n / 2] >> 4 : in[n / 2] & 15;
    for (int j = 0; j < 8; ++j) out[j] |= table[n][v][j];
  }
}

// Fills the tables that don't depend on the key and zeroes the round keys, so it has to come
// before des_set_key. Calling it afterwards would wipe the schedule.
void des_init(DesContext* ctx) {
  des_sp_init(ctx->sp);
  des_perm_table(ctx->ip, kIp);
  des_perm_table(ctx->fp, kFp);
  std::memset(ctx->round_keys, 0, sizeof ctx->round_keys);
}

// Writes only the round keys; the context's tables stay as des_init left them, so a change of key
// needs no new des_init.
void des_set_key(DesContext* ctx, const uint8_t key[8]) {
  uint8_t cd[56];  // C (bits 0-27) and D (28-55), one bit a byte
  for (int i = 0; i < 56; ++i) {
    // The first entry, 57, gives b = 56: the top bit of key[7].
    int b = kPc1[i] - 1;
    cd[i] = (key[b / 8] >> (7 - b % 8)) & 1;
  }
  for (int r = 0; r < 16; ++r) {
    // The rotations accumulate from round to round, so the rounds must be computed in order. C and
    // D turn separately, each saving its first bit before the overlapping move.
    for (int s = 0; s < kShifts[r]; ++s) {
      uint8_t c0 = cd[0], d0 = cd[28];
      std::memmove(cd, cd + 1, 27);
      cd[27] = c0;
      std::memmove(cd + 28, cd + 29, 27);
      cd[55] = d0;
    }
    for (int g = 0; g < 8; ++g) {
      uint8_t v = 0;
      // Each group is a 6-bit number with its first selected bit highest, the same order in which
      // des_f gathers the expanded half, so the two can be XORed directly.
      for (int k = 0; k < 6; ++k) v = static_cast<uint8_t>(v << 1 | cd[kPc2[g * 6 + k] - 1]);
      ctx->round_keys[r][g] = v;
    }
  }
}

// The round function: expand the half to eight 6-bit groups, XOR each with its part of the round
// key, and look up the result. Only the first 8 bytes of a round key, one per group, are used.
uint32_t des_f(const DesContext* ctx, uint32_t half, const uint8_t round_key[8]) {
  uint32_t out = 0;
  for (int g = 0; g < 8; ++g) {
    uint32_t v = 0;
    for (int k = 0; k < 6; ++k) v = v << 1 | bit32(half, kE[g * 6 + k]);
    // OR is enough to join the boxes, because kP sends the four bits of each box to places no
    // other box uses.
    out |= ctx->sp[g][(v ^ round_key[g]) & 63];
  }
  return out;
}

// One Feistel step. The old right half moves over unchanged, which is what lets the same function
// with the same key undo the step once the halves are swapped.
void des_round(const DesContext* ctx, int round, uint32_t words[2]) {
  uint32_t left = words[0], right = words[1];
  words[0] = right;
  words[1] = left ^ des_f(ctx, right, ctx->round_keys[round & 15]);
}

void des_encrypt_block(const DesContext* ctx, uint8_t block[8]) { crypt_block(ctx, block, false); }
void des_decrypt_block(const DesContext* ctx, uint8_t block[8]) { crypt_block(ctx, block, true); }

// 0x11223344 becomes 0x44332211.
uint32_t swap_bytes32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// Reads 8 bytes of key and replaces whatever name key is in force. Setting built keeps
// name_context from later putting the setting or the default over it.
void des_set_name_key(const uint8_t key[8]) {
  NameKeyState& s = name_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  des_init(&s.ctx);
  des_set_key(&s.ctx, key);
  s.built = true;
}

// Succeeds only when a zero byte turns up in the deciphered text, and then returns out; otherwise
// it returns null, with out an empty string if it has any room.
char* des_decipher_name(const uint8_t* in, size_t in_len, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return nullptr;
  out[0] = '\0';
  if (in == nullptr) return nullptr;
  NameKeyState& s = name_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  const DesContext& ctx = name_context(s);
  size_t used = 0;
  // Only whole blocks are deciphered; a tail of fewer than 8 bytes is ignored.
  for (size_t at = 0; at + 8 <= in_len; at += 8) {
    uint8_t block[8];
    std::memcpy(block, in + at, 8);
    des_decrypt_block(&ctx, block);
    for (int i = 0; i < 8; ++i) {
      // The terminator needs room too: a name of 8 characters fails with out_size 8, and the
      // partial text is hidden by emptying the string.
      if (used >= out_size) {
        out[0] = '\0';
        return nullptr;
      }
      out[used++] = static_cast<char>(block[i]);
      // Whatever follows the zero in its block is padding and is not copied.
      if (block[i] == 0) return out;
    }
  }
  out[0] = '\0';
  return nullptr;
}

size_t des_encipher_name(const char* name, uint8_t* out, size_t out_size) {
  if (name == nullptr || out == nullptr) return 0;
  size_t len = std::strlen(name) + 1;
  // The terminator is enciphered with the name, so that des_decipher_name can find the end. 7
  // characters make 8 bytes and one block; 8 characters make 9 bytes and two blocks, 16 bytes.
  size_t total = (len + 7) / 8 * 8;
  // Checked before anything is written, so out is untouched when the result would not fit.
  if (total > out_size) return 0;
  std::memset(out, 0, total);
  std::memcpy(out, name, len);
  NameKeyState& s = name_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  const DesContext& ctx = name_context(s);
  // Blocks are enciphered in place and independently of each other, which the block-by-block loop
  // in des_decipher_name relies on.
  for (size_t at = 0; at < total; at += 8) des_encrypt_block(&ctx, out + at);
  return total;
}

}  // namespace vorn
