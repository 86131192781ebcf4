/*
 * Turns passwords into key state and decrypts packed data in place for three generations of RAR
 * encryption. For AES, deriveAesKey hashes the password and optional salt over many rounds into a
 * key and IV, which AesDecryptor then uses in CBC mode. The two older ciphers build their state
 * directly from the password in their constructors and draw on kCrcTable for mixing. Each
 * decryptor carries chaining or key state from one call to the next, so a stream has to be passed
 * through one object, in order and without gaps.
 */
#include "platform/unrar/rar_crypt.h"

#include <cstring>

#include <nettle/sha1.h>

#include "platform/unrar/rar_io.h"

namespace rar {
namespace {

// n must stay within 1 to 31, because a shift by 32 is undefined for a 32-bit value.
inline uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 of RAR 3.0-3.5. Identical to SHA-1 except that a full 64-byte block hashed
// straight from the caller's buffer is overwritten there with W[64..79] (little-endian).
struct QuirkSha1 {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  uint8_t buf[64];
  // Bytes hashed so far; total % 64 is also the fill level of buf, so no separate counter is kept.
  uint64_t total = 0;

  static void compress(uint32_t* h, uint8_t* block, bool writeBack) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
      w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
             uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
      uint32_t f, k;
      if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
      else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
      else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
      else { f = b ^ c ^ d; k = 0xCA62C1D6; }
      uint32_t t = rol32(a, 5) + f + e + k + w[i];
      e = d; d = c; c = rol32(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
    // Done after the chaining values are updated, so this block's own hash is unaffected; only
    // later reads of the caller's buffer see the change.
    if (writeBack)
      for (int i = 0; i < 16; i++) put32(block + 4 * i, w[64 + i]);
  }
  // writeBack: the quirk (the caller's full blocks get W[64..79]).
  void update(uint8_t* data, size_t len, bool writeBack = true) {
    // Bytes that complete a partly filled buf are hashed from buf and never written back; only
    // further whole blocks are hashed in the caller's memory. With used = 60 and len = 70, r is 4,
    // and data[4..67] is compressed in place and overwritten, leaving 2 bytes for buf.
    size_t used = total % 64;
    total += len;
    size_t i = 0;
    if (used + len >= 64) {
      size_t r = 64 - used;
      memcpy(buf + used, data, r);
      compress(h, buf, false);
      for (i = r; i + 63 < len; i += 64) compress(h, data + i, writeBack);
      used = 0;
    }
    memcpy(buf + used, data + i, len - i);
  }
  void digest(uint8_t* out) const {
    // Padding is applied to a copy, so the running hash can go on after an intermediate digest.
    QuirkSha1 c = *this;
    // The bit count must be taken before the padding goes in, since updateConst also advances
    // total.
    uint64_t bits = c.total * 8;
    uint8_t pad[72] = {0x80};
    size_t used = c.total % 64;
    // Pads to 56 mod 64, leaving room for the 8 length bytes. With used = 55 one byte is enough;
    // with used = 56 it takes 64, spilling into another block.
    size_t padLen = (used < 56) ? 56 - used : 120 - used;
    uint8_t tail[8];
    for (int i = 0; i < 8; i++) tail[i] = uint8_t(bits >> (56 - 8 * i));
    c.updateConst(pad, padLen);
    c.updateConst(tail, 8);
    for (int i = 0; i < 5; i++) {
      out[4 * i] = uint8_t(c.h[i] >> 24); out[4 * i + 1] = uint8_t(c.h[i] >> 16);
      out[4 * i + 2] = uint8_t(c.h[i] >> 8); out[4 * i + 3] = uint8_t(c.h[i]);
    }
  }
  // Hashes through a scratch copy with write-back off, so the input stays intact. len may not
  // exceed 128; the callers here pass at most 64.
  void updateConst(const uint8_t* data, size_t len) {
    uint8_t tmp[128];
    memcpy(tmp, data, len);
    update(tmp, len, false);
  }
};

// The RAR 2.0 cipher's initial substitution table.
constexpr uint8_t kInitSubst[256] = {
    215, 19,  149, 35,  73,  197, 192, 205, 249, 28,  16,  119, 48,  221, 2,   42,
    232, 1,   177, 233, 14,  88,  219, 25,  223, 195, 244, 90,  87,  239, 153, 137,
    255, 199, 147, 70,  92,  66,  246, 13,  216, 40,  62,  29,  217, 230, 86,  6,
    71,  24,  171, 196, 101, 113, 218, 123, 93,  91,  163, 178, 202, 67,  44,  235,
    107, 250, 75,  234, 49,  167, 125, 211, 83,  114, 157, 144, 32,  193, 143, 36,
    158, 124, 247, 187, 89,  214, 141, 47,  121, 228, 61,  130, 213, 194, 174, 251,
    97,  110, 54,  229, 115, 57,  152, 94,  105, 243, 212, 55,  209, 245, 63,  11,
    164, 200, 31,  156, 81,  176, 227, 21,  76,  99,  139, 188, 127, 17,  248, 51,
    207, 120, 189, 210, 8,   226, 41,  72,  183, 203, 135, 165, 166, 60,  98,  7,
    122, 38,  155, 170, 69,  172, 252, 238, 39,  134, 59,  128, 236, 27,  240, 80,
    131, 3,   85,  206, 145, 79,  154, 142, 159, 220, 201, 133, 74,  64,  20,  129,
    224, 185, 138, 103, 173, 182, 43,  34,  254, 82,  198, 151, 231, 180, 58,  10,
    118, 26,  102, 12,  50,  132, 22,  191, 136, 111, 162, 179, 45,  4,   148, 108,
    161, 56,  78,  126, 242, 222, 15,  175, 146, 23,  33,  241, 181, 190, 77,  225,
    0,   46,  169, 186, 68,  95,  237, 65,  53,  208, 253, 168, 9,   18,  100, 52,
    116, 184, 160, 96,  109, 37,  30,  106, 140, 104, 150, 5,   204, 117, 112, 84};

}  // namespace

AesKey deriveAesKey(const std::string& password, const uint8_t* salt, bool quirk) {
  // Password as UTF-16LE code units, at most 127 characters. The text is UTF-8
  // (the system's ANSI code page); bytes that are no UTF-8 count as Latin-1.
  uint8_t raw[127 * 4 + 8];
  // The buffer fits the worst case: 127 characters of two code units each, 508 bytes, plus 8 bytes
  // of salt.
  size_t n = 0;
  auto unit = [&](uint32_t u) {
    raw[n++] = uint8_t(u);
    raw[n++] = uint8_t(u >> 8);
  };
  const auto* p = reinterpret_cast<const uint8_t*>(password.data());
  size_t len = password.size(), chars = 0;
  for (size_t i = 0; i < len && chars < 127; chars++) {
    uint32_t cp = p[i];
    // The lead byte gives the sequence length. C3 A9 has k = 2, keeps 3 from the lead byte and
    // yields 3 << 6 | 0x29 = 0xE9, stored as E9 00. A C3 without a continuation byte fails the
    // check and is taken alone as 0xC3.
    size_t k = cp >= 0xF0 ? 4 : cp >= 0xE0 ? 3 : cp >= 0xC0 ? 2 : 1;
    bool ok = k > 1 && i + k <= len;
    for (size_t j = 1; ok && j < k; j++) ok = (p[i + j] & 0xC0) == 0x80;
    if (ok) {
      cp &= 0x3F >> (k - 1);
      for (size_t j = 1; j < k; j++) cp = cp << 6 | (p[i + j] & 0x3F);
      i += k;
    } else {
      i++;
    }
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  if (salt) {
    memcpy(raw + n, salt, 8);
    n += 8;
  }
  AesKey out{};
  uint8_t d[20];
  // The quirk only changes anything once one update holds a whole block.
  if (n < 64) quirk = false;
  if (!quirk) {
    sha1_ctx h;
    sha1_init(&h);
    // 0x40000 rounds with an IV byte taken every 0x4000 give exactly 16 IV bytes, the first after
    // round 0. The round number goes in as three little-endian bytes.
    for (uint32_t i = 0; i < 0x40000; i++) {
      sha1_update(&h, n, raw);
      uint8_t c[3] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
      sha1_update(&h, 3, c);
      if (i % 0x4000 == 0) {
        // sha1_digest finishes and resets the context it is given, so it works on a copy here.
        sha1_ctx copy = h;
        sha1_digest(&copy, 20, d);
        out.iv[i / 0x4000] = d[19];
      }
    }
    sha1_digest(&h, 20, d);
  } else {
    QuirkSha1 h;
    for (uint32_t i = 0; i < 0x40000; i++) {
      // raw may come back altered, and the next round must hash the altered bytes. It therefore
      // can't be restored or rebuilt between rounds.
      h.update(raw, n);
      uint8_t c[3] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
      h.updateConst(c, 3);
      if (i % 0x4000 == 0) {
        h.digest(d);
        out.iv[i / 0x4000] = d[19];
      }
    }
    h.digest(d);
  }
  // The key is the first four digest words with their bytes reversed: key[0] is d[3] and key[3] is
  // d[0].
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) out.key[4 * i + j] = d[4 * i + 3 - j];
  return out;
}

AesDecryptor::AesDecryptor(const AesKey& k) {
  aes128_set_decrypt_key(&ctx_, k.key);
  memcpy(iv_, k.iv, 16);
}

void AesDecryptor::decrypt(uint8_t* p, size_t n) {
  uint8_t next[16], plain[16];
  for (size_t off = 0; off + 16 <= n; off += 16) {
    // The ciphertext is saved before being overwritten, because it is the XOR value for the next
    // block. Leaving it in iv_ lets the next call continue the chain.
    memcpy(next, p + off, 16);
    aes128_decrypt(&ctx_, 16, plain, p + off);
    for (int i = 0; i < 16; i++) p[off + i] = plain[i] ^ iv_[i];
    memcpy(iv_, next, 16);
  }
}

uint32_t Rar20Decryptor::sub(uint32_t x) const {
  return uint32_t(s_[x & 255]) | uint32_t(s_[(x >> 8) & 255]) << 8 |
         uint32_t(s_[(x >> 16) & 255]) << 16 | uint32_t(s_[x >> 24]) << 24;
}

void Rar20Decryptor::cryptBlock(uint8_t* b, bool encrypt) {
  uint8_t in[16];
  memcpy(in, b, 16);
  uint32_t A = get32(b) ^ key_[0], B = get32(b + 4) ^ key_[1];
  uint32_t C = get32(b + 8) ^ key_[2], D = get32(b + 12) ^ key_[3];
  for (int r = 0; r < 32; r++) {
    // Both directions run the same rounds; decryption only takes the key words in reverse, 3, 2,
    // 1, 0 instead of 0, 1, 2, 3. The crossed output order below, C, D, A, B, is what makes the
    // one routine its own inverse.
    int i = encrypt ? r : 31 - r;
    uint32_t ta = A ^ sub((C + rol32(D, 11)) ^ key_[i & 3]);
    uint32_t tb = B ^ sub((D ^ rol32(C, 17)) + key_[i & 3]);
    A = C; B = D; C = ta; D = tb;
  }
  put32(b, C ^ key_[0]); put32(b + 4, D ^ key_[1]);
  put32(b + 8, A ^ key_[2]); put32(b + 12, B ^ key_[3]);
  // This is why the input was copied to in: when decrypting, b already holds plaintext here. Both
  // directions must feed the same bytes into key_ or the following blocks would diverge.
  const uint8_t* upd = encrypt ? b : in;  // the keys advance with the ciphertext
  for (int j = 0; j < 16; j += 4) {
    key_[0] ^= kCrcTable[upd[j]]; key_[1] ^= kCrcTable[upd[j + 1]];
    key_[2] ^= kCrcTable[upd[j + 2]]; key_[3] ^= kCrcTable[upd[j + 3]];
  }
}

Rar20Decryptor::Rar20Decryptor(const std::string& password) {
  key_[0] = 0xD3A3B879; key_[1] = 0x3F6D12F7; key_[2] = 0x7515A235; key_[3] = 0xA4E7F123;
  memcpy(s_, kInitSubst, 256);
  // Zero-filled and longer than the 127 bytes used, so buf[i + 1] for an odd length and the last
  // 16-byte block both stay inside the array.
  uint8_t buf[130] = {};
  size_t len = password.size() < 127 ? password.size() : 127;
  memcpy(buf, password.data(), len);
  for (int j = 0; j < 256; j++) {
    for (size_t i = 0; i < len; i += 2) {
      unsigned n1 = kCrcTable[(buf[i] - j) & 255] & 255;
      unsigned n2 = kCrcTable[(buf[i + 1] + j) & 255] & 255;
      // n1 steps upwards modulo 256 until it meets n2, so the walk ends after at most 255 swaps.
      // From 250 to 3 it makes 9. Swapping only reorders s_, so no entry is lost.
      for (unsigned k = 1; n1 != n2; n1 = (n1 + 1) & 255, k++) {
        uint8_t t = s_[n1];
        s_[n1] = s_[(n1 + i + k) & 255];
        s_[(n1 + i + k) & 255] = t;
      }
    }
  }
  // The encrypted password is discarded; the point is the change each block makes to key_. The
  // substitution table must be complete by now, as cryptBlock reads it.
  for (size_t j = 0; j < len; j += 16) cryptBlock(buf + j, true);
}

void Rar20Decryptor::decrypt(uint8_t* p, size_t n) {
  for (size_t off = 0; off + 16 <= n; off += 16) cryptBlock(p + off, false);
}

Rar15Decryptor::Rar15Decryptor(const std::string& password) {
  uint32_t r = 0xFFFFFFFF;
  // A CRC-32 over the password without the final inversion; its low and high halves become the
  // first two state words.
  for (unsigned char c : password) r = kCrcTable[(r ^ c) & 0xFF] ^ (r >> 8);
  k_[0] = uint16_t(r); k_[1] = uint16_t(r >> 16); k_[2] = 0; k_[3] = 0;
  for (unsigned char c : password) {
    k_[2] ^= uint16_t(c ^ (kCrcTable[c] & 0xFFFF));
    k_[3] = uint16_t(k_[3] + c + (kCrcTable[c] >> 16));
  }
}

void Rar15Decryptor::decrypt(uint8_t* p, size_t n) {
  auto ror16 = [](uint16_t x) { return uint16_t((x >> 1) | (x << 15)); };
  for (size_t i = 0; i < n; i++) {
    // The state moves on once per byte and never depends on the data, so the result is a plain XOR
    // keystream. The words feed each other, so the order of these updates matters.
    k_[0] = uint16_t(k_[0] + 0x1234);
    uint32_t t = kCrcTable[(k_[0] >> 1) & 0xFF];
    k_[1] ^= uint16_t(t);
    k_[2] = uint16_t(k_[2] - (t >> 16));
    k_[0] ^= k_[2];
    k_[3] = uint16_t(ror16(k_[3]) ^ k_[1]);
    k_[3] = ror16(k_[3]);
    k_[0] ^= k_[3];
    p[i] ^= uint8_t(k_[0] >> 8);
  }
}

}  // namespace rar
