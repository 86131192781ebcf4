// ACE's cipher: Blowfish with three changed S-box entries, little-endian
// block halves, CBC; the key is a SHA-0-like hash of the password.
#include <cstring>

#include "platform/unace/acecore.h"

namespace ace {
namespace {

#include "platform/unace/blowfish_tables.inc"

// Turns a password into five key words, expands them into the subkeys and S-boxes of a block
// cipher, and decrypts data with it. Decrypt reads each block as two little-endian halves, runs
// DecryptBlock and XORs the result with the preceding ciphertext block. That block is kept in ivL_
// and ivR_ across calls, so data must arrive in order, with Restart before an independent stream.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void PasswordKey(const std::string& password, uint32_t key[5]) {
  const size_t len = password.size() < 50 ? password.size() : 50;
  uint8_t block[64] = {};
  std::memcpy(block, password.data(), len);
  // With at most 50 password bytes the marker lands at index 50 or lower, which leaves word 15
  // free for the length in bits, 400 at most.
  block[len] = 0x80;
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = Le32(block + 4 * t);
  w[15] = static_cast<uint32_t>(8 * len);
  for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
  const uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t tmp = Rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = tmp;
  }
  key[0] = h[0] + a;
  key[1] = h[1] + b;
  key[2] = h[2] + c;
  key[3] = h[3] + d;
  key[4] = h[4] + e;
}

Cipher::Cipher(const std::string& password) {
  uint32_t key[5];
  PasswordKey(password, key);
  // The five key words repeat over the 18 subkeys. The loops below encrypt a running block with
  // the tables they are replacing, so their order decides the result.
  for (int i = 0; i < 18; ++i) p_[i] = kInitP[i] ^ key[i % 5];
  std::memcpy(s_, kInitS, sizeof s_);
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptBlock(l, r);
    p_[i] = l;
    p_[i + 1] = r;
  }
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 256; i += 2) {
      EncryptBlock(l, r);
      s_[j][i] = l;
      s_[j][i + 1] = r;
    }
  }
}

void Cipher::EncryptBlock(uint32_t& l, uint32_t& r) const {
  for (int i = 0; i < 16; ++i) {
    l ^= p_[i];
    r ^= F(l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= p_[16];
  l ^= p_[17];
}

// Runs the rounds of EncryptBlock with the subkeys from 17 down to 0, which undoes it without
// inverting F.
void Cipher::DecryptBlock(uint32_t& l, uint32_t& r) const {
  for (int i = 17; i >= 2; --i) {
    l ^= p_[i];
    r ^= F(l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= p_[1];
  l ^= p_[0];
}

void Cipher::Decrypt(uint8_t* data, size_t size) {
  for (size_t off = 0; off + 8 <= size; off += 8) {
    // The ciphertext is saved before the in-place write because the next block needs it. A tail
    // shorter than 8 bytes stays as it is.
    uint32_t cl = Le32(data + off), cr = Le32(data + off + 4);
    uint32_t l = cl, r = cr;
    DecryptBlock(l, r);
    PutLe32(data + off, l ^ ivL_);
    PutLe32(data + off + 4, r ^ ivR_);
    ivL_ = cl;
    ivR_ = cr;
  }
}

}  // namespace ace
