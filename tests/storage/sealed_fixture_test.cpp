// Blobs sealed on each system unseal on every system: the files in
// tests/fixtures were sealed by this code on Linux and on Windows.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "storage/crypto.h"
#include "storage/sealed_file.h"

namespace velkor::storage {
namespace {

std::string fixtureKey() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(0xa0 + i));
  return key;
}

const std::string kFixtureText = "{\"UserUUID\":\"7d3c\",\"SessionName\":\"Velkor \xe2\x80\x94 fixture \xe2\x9c\x93\"}";

TEST(SealedFixture, BlobsFromEverySystemUnseal) {
  // VELKOR_WRITE_FIXTURES=1 seals this system's fixture anew.
  if (const char* w = std::getenv("VELKOR_WRITE_FIXTURES"); w && std::string(w) == "1") {
    auto blob = Encrypt(kFixtureText, fixtureKey());
    ASSERT_TRUE(blob.ok());
    OrderedFile file;
    ASSERT_FALSE(file.write(file.ticket(), VELKOR_TEST_FIXTURES "/sealed-on-" VELKOR_TEST_OS ".bin", blob.value));
  }
  for (const char* system : {"linux", "windows"}) {
    SCOPED_TRACE(system);
    auto blob = platform::readFile(std::string(VELKOR_TEST_FIXTURES) + "/sealed-on-" + system + ".bin");
    ASSERT_TRUE(blob.ok()) << blob.err.message();
    EXPECT_EQ(blob.value.size(), kFixtureText.size() + kNonceSize + kTagSize);
    auto text = Decrypt(blob.value, fixtureKey());
    ASSERT_TRUE(text.ok()) << text.err.message();
    EXPECT_EQ(text.value, kFixtureText);
  }
}

}  // namespace
}  // namespace velkor::storage
