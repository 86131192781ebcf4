// Ciphers of RAR 1.5, 2.0 and 3.x/4.x (AES-128-CBC with RAR's SHA-1 key derivation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nettle/aes.h>

namespace rar {

struct AesKey {
  uint8_t key[16];
  uint8_t iv[16];
};

// Key and IV from a password (8-bit text, converted to UTF-16LE) and an optional salt.
// `quirk` selects the SHA-1 of RAR before 3.60, which alters its input on long passwords.
AesKey deriveAesKey(const std::string& password, const uint8_t* salt, bool quirk);

// Decrypts a stream in place. blockSize() bytes at a time (1 for byte ciphers).
class Decryptor {
 public:
  virtual ~Decryptor() = default;
  virtual size_t blockSize() const = 0;
  // n is a multiple of blockSize().
  virtual void decrypt(uint8_t* p, size_t n) = 0;
};

class AesDecryptor final : public Decryptor {
 public:
  explicit AesDecryptor(const AesKey& k);
  size_t blockSize() const override { return 16; }
  void decrypt(uint8_t* p, size_t n) override;

 private:
  aes128_ctx ctx_;
  uint8_t iv_[16];
};

class Rar20Decryptor final : public Decryptor {
 public:
  explicit Rar20Decryptor(const std::string& password);
  size_t blockSize() const override { return 16; }
  void decrypt(uint8_t* p, size_t n) override;

 private:
  void cryptBlock(uint8_t* b, bool encrypt);
  uint32_t sub(uint32_t x) const;
  uint32_t key_[4];
  uint8_t s_[256];
};

class Rar15Decryptor final : public Decryptor {
 public:
  explicit Rar15Decryptor(const std::string& password);
  size_t blockSize() const override { return 1; }
  void decrypt(uint8_t* p, size_t n) override;

 private:
  uint16_t k_[4];
};

}  // namespace rar
