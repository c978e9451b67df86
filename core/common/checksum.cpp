/*
 * Computes MD5 through an OpenSSL digest context and Adler-32 through zlib, over data that may
 * arrive in pieces. Each Md5 object owns one context until its destructor frees it.
 */
#include "core/common/checksum.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <new>


namespace Common {

namespace {
EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Md5::Md5() {
  context_ = EVP_MD_CTX_new();
  if (!context_) throw std::bad_alloc();
  Init();
}

Md5::~Md5() { EVP_MD_CTX_free(Ctx(context_)); }

void Md5::Init() { EVP_DigestInit_ex(Ctx(context_), EVP_md5(), nullptr); }

void Md5::Update(const void* data, std::size_t length) {
  if (length) EVP_DigestUpdate(Ctx(context_), data, length);
}

void Md5::Final(std::uint8_t digest[16]) {
  unsigned int size = 16;
  EVP_DigestFinal_ex(Ctx(context_), digest, &size);
  // The reset drops the digest type too, so Init has to set it again before another Update.
  EVP_MD_CTX_reset(Ctx(context_));
}

void ComputeStringMd5(const std::string& text, std::uint8_t digest[16]) {
  Md5 md5;
  md5.Update(text.data(), text.size());
  md5.Final(digest);
}

std::uint32_t Adler32(const void* data, std::size_t length, std::uint32_t adler) {
  // zlib answers its start value for a null buffer; an empty piece continues.
  if (length == 0) return adler;
  // adler32_z takes a size_t length, so large pieces need no splitting.
  return static_cast<std::uint32_t>(adler32_z(adler, static_cast<const Bytef*>(data), length));
}

}  // namespace Common
