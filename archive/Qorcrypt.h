// Traditional PKWARE decryption: one process-wide set of keys.
#pragma once
#include "platform/rtl/SysUtils.h"

struct TCryptKeys {
  LongWord k[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};
extern TCryptKeys key;

void seed_keys(const AnsiString& password);
void update_keys(Byte c);
Byte decrypt_byte();
// Decrypts the N-byte header at buffer[N..2N-1] into buffer[0..N-1] under the
// password and checks its last byte: against the high byte of the time when
// bit 3 of the flag is set, else against the high byte of the CRC.
bool decrypt_pw(Byte* buffer, Byte N, Word flag, Integer CRC, Integer DateTime, const AnsiString& password);
// Decrypts Count bytes in place, advancing the keys.
void decrypt_buf(Byte* buf, Integer Count);
