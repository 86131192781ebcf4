/*
 * Decrypts ZIP data with three 32-bit keys held in one global. decrypt_pw must run first for an
 * entry: it seeds the keys from the password and passes the header through them, and decrypt_buf
 * continues from that state. Two entries therefore cannot be decrypted in turns.
 */
#include "archive/Qorcrypt.h"

#include "archive/Qorgbls.h"

TCryptKeys key;

void update_keys(Byte c) {
  key.k[0] = UpdC32(c, key.k[0]);
  key.k[1] = (key.k[1] + (key.k[0] & 0xFF)) * 134775813u + 1;
  key.k[2] = UpdC32(static_cast<Byte>(key.k[1] >> 24), key.k[2]);
}

Byte decrypt_byte() {
  Word t = static_cast<Word>((key.k[2] & 0xFFFF) | 2);
  return static_cast<Byte>((static_cast<LongWord>(t) * (t ^ 1u)) >> 8);
}

void seed_keys(const AnsiString& password) {
  key = TCryptKeys{};
  for (char c : password) update_keys(static_cast<Byte>(c));
}

void decrypt_buf(Byte* buf, Integer Count) {
  // The keys live in registers over the loop.
  LongWord k0 = key.k[0], k1 = key.k[1], k2 = key.k[2];
  for (Integer i = 0; i < Count; ++i) {
    LongWord t = (k2 & 0xFFFF) | 2;
    Byte p = static_cast<Byte>(buf[i] ^ static_cast<Byte>((t * (t ^ 1u)) >> 8));
    k0 = UpdC32(p, k0);
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
    k2 = UpdC32(static_cast<Byte>(k1 >> 24), k2);
    buf[i] = p;
  }
  key.k[0] = k0;
  key.k[1] = k1;
  key.k[2] = k2;
}

bool decrypt_pw(Byte* buffer, Byte N, Word flag, Integer CRC, Integer DateTime, const AnsiString& password) {
  // With N equal to 0 the check byte buffer[N - 1] would lie before the buffer.
  if (password.empty() || N == 0) return false;
  seed_keys(password);
  for (int i = 0; i < N; ++i) {
    Byte p = static_cast<Byte>(buffer[N + i] ^ decrypt_byte());
    update_keys(p);
    buffer[i] = p;
  }
  Byte check = buffer[N - 1];
  // A CRC of 0x12345678 expects 0x12; a DateTime of 0x5A3C7B20 expects 0x7B.
  Byte want = (flag & 0x0008) ? static_cast<Byte>(static_cast<LongWord>(DateTime) >> 8)
                              : static_cast<Byte>(static_cast<LongWord>(CRC) >> 24);
  return check == want;
}
