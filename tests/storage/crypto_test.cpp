#include "storage/crypto.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Published AES-256-GCM cases (96-bit IV, no AAD); the blob is IV||C||T.
struct GcmCase {
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipherAndTag;
};
const GcmCase kGcmCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
     "abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
};

TEST(Crypto, OpensPublishedGcmVectors) {
  for (const auto& c : kGcmCases) {
    auto r = Decrypt(unhex(c.iv) + unhex(c.cipherAndTag), unhex(c.key));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, unhex(c.plain));
  }
}

TEST(Crypto, BlobLayoutAndFreshNonce) {
  const std::string key(32, 'k');
  auto empty = Encrypt("", key);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value.size(), 28u);

  auto a = Encrypt("token-value", key);
  auto b = Encrypt("token-value", key);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value.size(), 11u + 28u);
  EXPECT_NE(a.value.substr(0, 12), b.value.substr(0, 12));
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(Decrypt(a.value, key).value, "token-value");
  EXPECT_EQ(Decrypt(b.value, key).value, "token-value");
  EXPECT_EQ(Decrypt(empty.value, key).value, "");
}

TEST(Crypto, RefusesDamagedBlobs) {
  const std::string key(32, 'k');
  const std::string blob = Encrypt("some secret text", key).value;
  struct Case {
    const char* name;
    std::string blob;
    std::string key;
    std::string want;
  };
  std::string flippedNonce = blob, flippedBody = blob, flippedTag = blob;
  flippedNonce[0] ^= 1;
  flippedBody[14] ^= 0x80;
  flippedTag[blob.size() - 1] ^= 1;
  const Case cases[] = {
      {"five bytes", blob.substr(0, 5), key, "ciphertext too short"},
      {"eleven bytes", blob.substr(0, 11), key, "ciphertext too short"},
      {"twelve bytes", blob.substr(0, 12), key, "cipher: message authentication failed"},
      {"27 bytes", blob.substr(0, 27), key, "cipher: message authentication failed"},
      {"flipped nonce", flippedNonce, key, "cipher: message authentication failed"},
      {"flipped ciphertext", flippedBody, key, "cipher: message authentication failed"},
      {"flipped tag", flippedTag, key, "cipher: message authentication failed"},
      {"other key", blob, std::string(32, 'x'), "cipher: message authentication failed"},
      {"truncated tag", blob.substr(0, blob.size() - 1), key, "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.blob, c.key);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err.message(), c.want) << c.name;
  }
  EXPECT_TRUE(Decrypt(flippedTag, key).err.is(errAuthFailed()));
}

}  // namespace
}  // namespace velkor::storage
