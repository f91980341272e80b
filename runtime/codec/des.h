// DES (the Data Encryption Standard, FIPS 46-3) on single 8-byte blocks, and
// the deciphering of the few names the library stores enciphered.
//
// Blocks and keys are the standard's bit strings: byte 0 holds bits 1 to 8,
// bit 1 being its most significant bit. The key's parity bits are ignored
// (permuted choice 1 drops them). The DES functions accept any 8 bytes and
// have no failure.
//
// The name key: stored names are deciphered with one process-wide key. It is a
// setting, VORN_NAME_KEY (16 hexadecimal digits, read once, at first use),
// defaulting to kDesNameKeyDefault; des_set_name_key replaces it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// One DES instance: the combined S-box and P tables (each word an S-box
// output already passed through P, indexed by the raw 6-bit input), the
// initial and final permutations as nibble-indexed lookup tables
// (16 positions x 16 values x 8 bytes = 2048 bytes each), and the key
// schedule (16 round keys of 8 six-bit values).
using DesPermTable = uint8_t[16][16][8];

struct DesContext {
  uint32_t sp[8][64];
  DesPermTable ip;
  DesPermTable fp;
  uint8_t round_keys[16][8];
};

// Builds the substitution-permutation and both permutation tables.
void des_init(DesContext* ctx);
// Builds only the substitution-permutation tables.
void des_sp_init(uint32_t sp[8][64]);
// The 16 round keys of key (permuted choice 1, the left rotations
// 1,1,2,2,2,2,2,2,1,2,2,2,2,2,2,1, permuted choice 2). Requires des_init.
void des_set_key(DesContext* ctx, const uint8_t key[8]);
// Encrypt or decrypt one block in place (initial permutation, 16 rounds,
// final permutation; decryption takes the round keys in reverse order).
void des_encrypt_block(const DesContext* ctx, uint8_t block[8]);
void des_decrypt_block(const DesContext* ctx, uint8_t block[8]);

// One Feistel round on the halves {left, right}: left' = right,
// right' = left ^ f(right, round key). round is 0 to 15.
void des_round(const DesContext* ctx, int round, uint32_t words[2]);
// The round function: expansion, key mixing, S-boxes and P.
uint32_t des_f(const DesContext* ctx, uint32_t half, const uint8_t round_key[8]);
// A lookup table for a 64-entry permutation (entry i: the 1-based input bit
// that becomes output bit i + 1).
void des_perm_table(DesPermTable table, const uint8_t permutation[64]);
// out = the block through table; a null table copies the block. in and out
// may not overlap.
void des_permute(const uint8_t in[8], const DesPermTable table, uint8_t out[8]);
// The value with its four bytes reversed.
uint32_t swap_bytes32(uint32_t value);

// The default name key (our own build's key; see VORN_NAME_KEY above).
inline constexpr uint8_t kDesNameKeyDefault[8] = {0x56, 0x6F, 0x72, 0x6E, 0x4E, 0x61, 0x6D, 0x65};
// Replaces the name key for the rest of the process (the deciphering context
// is rebuilt).
void des_set_name_key(const uint8_t key[8]);

// Deciphers a stored name of in_len bytes (whole 8-byte blocks) with the name
// key, block by block, stopping after the first block whose plaintext holds a
// NUL. Returns out, holding the NUL-terminated name; null (out emptied when
// out_size > 0) when no block within in_len decrypts to a NUL or the
// plaintext up to it does not fit in out_size bytes.
char* des_decipher_name(const uint8_t* in, size_t in_len, char* out, size_t out_size);
// The inverse, for building stored names: the name with its NUL, padded with
// zero bytes to whole blocks, encrypted with the name key. Returns the bytes
// written, or 0 when they do not fit in out_size.
size_t des_encipher_name(const char* name, uint8_t* out, size_t out_size);

}  // namespace vorn
