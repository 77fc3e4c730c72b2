// MD5, SHA-1 and AES-128 checked against independent implementations
// (python3 hashlib and python3-cryptography, openssl dgst), computed at test
// time over the same inputs.
#include "common/core/cipher.h"
#include "common/core/digest.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/strings.h"
#include "common/testing/files.h"
#include "common/testing/hex.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace ozn {
namespace {

using testing::OutputOrFail;
using testing::TempDir;

// Byte i of every test message; the python side builds the same bytes.
std::string Message(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + 7) & 0xff);
  return s;
}

// Padding adds one byte and an 8-byte length to blocks of 64. 55 bytes are the most that fit one
// block (55 + 1 + 8 = 64), 56 need a second; 119 and 120 do the same one block later. The others
// lie around whole blocks or are plainly longer.
const std::vector<size_t> kLengths = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 65537};

struct Expected {
  std::string md5, sha1;
};

// length -> digests from python3 hashlib.
std::map<size_t, Expected> PythonDigests() {
  std::vector<std::string> argv = {
      "python3", "-c",
      "import hashlib,sys\n"
      "for a in sys.argv[1:]:\n"
      "  n=int(a); m=bytes((i*31+7)&255 for i in range(n))\n"
      "  print(n, hashlib.md5(m).hexdigest(), hashlib.sha1(m).hexdigest())"};
  // The lengths go in as arguments and come back at the start of each output line, so a digest is
  // matched by length and not by position.
  for (size_t n : kLengths) argv.push_back(std::to_string(n));
  std::istringstream out(OutputOrFail(argv));
  std::map<size_t, Expected> result;
  size_t n;
  Expected e;
  while (out >> n >> e.md5 >> e.sha1) result[n] = e;
  return result;
}

// Takes the chunk sizes in turn, starting over at the end of the list, and cuts the last chunk to
// what is left: 80 bytes with {3, 61} are fed as 3, 61, 3 and 13. The list must not be empty, and
// its sizes must not be zero, or the loop would not advance. An empty message makes no update call
// at all.
std::string Md5InChunks(const std::string& m, const std::vector<size_t>& chunks) {
  MD5_Context ctx;
  MD5_Init(&ctx);
  size_t pos = 0, k = 0;
  while (pos < m.size()) {
    size_t take = std::min(chunks[k++ % chunks.size()], m.size() - pos);
    MD5_Update(&ctx, m.data() + pos, take);
    pos += take;
  }
  unsigned char out[16];
  MD5_Final(out, &ctx);
  return hex_string(out, 16);
}

std::string Sha1InChunks(const std::string& m, const std::vector<size_t>& chunks) {
  SHA1 sha;
  size_t pos = 0, k = 0;
  while (pos < m.size()) {
    size_t take = std::min(chunks[k++ % chunks.size()], m.size() - pos);
    // The length is passed as a 32-bit signed number, so a chunk must stay below 2^31; the largest
    // used here, 2^30, does.
    sha.input(reinterpret_cast<const unsigned char*>(m.data() + pos), int32_t(take));
    pos += take;
  }
  unsigned char out[20];
  EXPECT_TRUE(sha.digest(out));
  return hex_string(out, 20);
}

TEST(DigestTest, MatchesHashlibForAnyLengthAndAnySplit) {
  auto expected = PythonDigests();
  // Stops on incomplete output; otherwise expected[n] would quietly add an entry with empty
  // digests.
  ASSERT_EQ(expected.size(), kLengths.size());
  // 2^30 exceeds all the lengths, so it means a single call. 63, 64 and 65 end just before, on and
  // just after a block. The mixed list first fills a block with 1 + 63, then feeds one whole
  // block, then leaves single bytes over.
  const std::vector<std::vector<size_t>> splits = {
      {1u << 30}, {1}, {63}, {64}, {65}, {1, 63, 64, 65, 7, 128}};
  for (size_t n : kLengths) {
    std::string m = Message(n);
    for (const auto& split : splits) {
      SCOPED_TRACE("length " + std::to_string(n) + ", first chunk " + std::to_string(split[0]));
      EXPECT_EQ(Md5InChunks(m, split), expected[n].md5);
      EXPECT_EQ(Sha1InChunks(m, split), expected[n].sha1);
    }
  }
}

TEST(DigestTest, MatchesOpensslDgstOnAFile) {
  TempDir dir;
  // The extra 17 bytes keep the message from ending on a block boundary.
  std::string m = Message(3 * 1024 * 1024 + 17);
  testing::WriteFile(dir / "m", m);
  auto dgst = [&](const char* alg) {
    std::string out = OutputOrFail({"openssl", "dgst", std::string("-") + alg, "-r", dir.file("m")});
    // With -r the digest comes first on the line, followed by a space and the file name.
    return out.substr(0, out.find(' '));
  };
  // Each pair of chunks advances by 4097 bytes, so the position within a block moves on by one
  // each time.
  EXPECT_EQ(Md5InChunks(m, {4096, 1}), dgst("md5"));
  EXPECT_EQ(Sha1InChunks(m, {4096, 1}), dgst("sha1"));
}

TEST(DigestTest, Md5CountsBytesAndZeroesTheContextWhenFinal) {
  MD5_Context ctx;
  MD5_Init(&ctx);
  // Bound to our MD5_Init, not libcrypto's namesake (whose context starts
  // with the chaining word 0x67452301).
  EXPECT_EQ(ctx.lo, 0u);
  EXPECT_EQ(ctx.hi, 0u);
  std::string m = Message(1000);
  // An update of no bytes must leave the count alone.
  MD5_Update(&ctx, m.data(), 0);
  MD5_Update(&ctx, m.data(), m.size());
  // The count is in bytes; one in bits would be 8000 here.
  EXPECT_EQ(ctx.lo, 1000u);
  EXPECT_EQ(ctx.hi, 0u);
  unsigned char out[16];
  MD5_Final(out, &ctx);
  MD5_Context zero;
  // memset clears padding bytes too, so that memcmp can compare the whole object.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);

  // Reusable after MD5_Init.
  MD5_Init(&ctx);
  MD5_Update(&ctx, "abc", 3);
  MD5_Final(out, &ctx);
  EXPECT_EQ(hex_string(out, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// RFC 1321 appendix A.5 and FIPS 180 examples (the last two cross block
// boundaries in the padding).
TEST(DigestTest, PublishedTestVectors) {
  const struct {
    std::string message, md5, sha1;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
       "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
       "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that a failure does not print the message of a million letters.
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(Md5InChunks(c.message, {1u << 30}), c.md5);
    EXPECT_EQ(Sha1InChunks(c.message, {1u << 30}), c.sha1);
    // 3 + 61 fill one block exactly from two partial pieces, which uses the buffering path that a
    // single call can pass by.
    EXPECT_EQ(Md5InChunks(c.message, {3, 61}), c.md5);
    EXPECT_EQ(Sha1InChunks(c.message, {3, 61}), c.sha1);
  }
}

// A running context is a value: copies finish on their own, and one dropped
// unfinished holds nothing (the leak check would see it).
TEST(DigestTest, Md5CopiesFinishIndependently) {
  MD5_Context a;
  MD5_Init(&a);
  const std::string head(70, 'x');  // one full block and a partial one
  MD5_Update(&a, head.data(), head.size());
  MD5_Context b = a;
  MD5_Context dropped = a;
  // Changes the six buffered bytes of this copy only; if copies shared their buffer, the digests
  // of a and b would come out wrong.
  MD5_Update(&dropped, "never finished", 14);
  MD5_Update(&a, "1", 1);
  MD5_Update(&b, "2", 1);
  unsigned char da[16], db[16];
  MD5_Final(da, &a);
  MD5_Final(db, &b);
  // The expected value comes from a fresh context fed the joined text, so only the copying is
  // under test.
  EXPECT_EQ(hex_string(da, 16), Md5InChunks(head + "1", {7}));
  EXPECT_EQ(hex_string(db, 16), Md5InChunks(head + "2", {7}));
}

// libcrypto's own MD5 calls its functions of the same names; it must still
// reach them, not ours.
TEST(DigestTest, LibcryptoMd5StillWorksBesideOurs) {
  unsigned char out[16];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, out, &len, EVP_md5(), nullptr), 1);
  EXPECT_EQ(hex_string(out, len), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DigestTest, Sha1RefusesInputAfterDigestUntilReset) {
  SHA1 sha;
  // digest can be called again as long as no input follows it, and gives the same 20 bytes. Input
  // after it puts the object into a failed state that lasts over further digest calls until reset.
  sha.input(reinterpret_cast<const unsigned char*>("abc"), 3);
  unsigned char a[20], b[20];
  ASSERT_TRUE(sha.digest(a));
  EXPECT_EQ(hex_string(a, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  sha.input(nullptr, 0);  // empty input is no input
  ASSERT_TRUE(sha.digest(b));
  EXPECT_EQ(std::memcmp(a, b, 20), 0);

  // Filled with a known pattern so that any write by the refused calls would show.
  std::memset(b, 0x5a, sizeof b);
  sha.input(reinterpret_cast<const unsigned char*>("d"), 1);
  EXPECT_FALSE(sha.digest(b));
  EXPECT_FALSE(sha.digest(b));
  for (unsigned char c : b) EXPECT_EQ(c, 0x5a);  // output untouched

  sha.reset();
  // After reset with no input the result is the digest of the empty message, which shows that
  // neither "abc" nor the refused "d" is left over.
  ASSERT_TRUE(sha.digest(b));
  EXPECT_EQ(hex_string(b, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(DigestTest, Sha1CopiesAreIndependent) {
  SHA1 a;
  a.input(reinterpret_cast<const unsigned char*>("ab"), 2);
  SHA1 b(a);
  a.input(reinterpret_cast<const unsigned char*>("c"), 1);
  unsigned char da[20], db[20];
  ASSERT_TRUE(a.digest(da));
  ASSERT_TRUE(b.digest(db));
  EXPECT_EQ(hex_string(da, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_string(db, 20), "da23614e02469a0d7c7bd1bdab5c9c474b1904dc");  // sha1("ab")
  // Assignment must also carry over a finished state: b was finished with another digest and now
  // has to give that of a.
  b = a;
  ASSERT_TRUE(b.digest(db));
  EXPECT_EQ(std::memcmp(da, db, 20), 0);
}

TEST(DigestTest, CircularShift) {
  // For 5 bits, 0x12345678 shifted left keeps 0x468acf00 and the top five bits come back as 2,
  // giving 0x468acf02. Counts of 32 and 33 must act like 0 and 1, although a plain C++ shift of a
  // 32-bit word by 32 is undefined.
  struct Case {
    int bits;
    uint32_t word, expected;
  } cases[] = {{0, 0x80000001u, 0x80000001u}, {1, 0x80000001u, 0x00000003u},
               {5, 0x12345678u, 0x468acf02u}, {31, 0x00000003u, 0x80000001u},
               {32, 0x12345678u, 0x12345678u}, {33, 0x80000001u, 0x00000003u}};
  for (const auto& c : cases) EXPECT_EQ(SHA1::circular_shift(c.bits, c.word), c.expected) << c.bits;
}

std::string Hex(const uint8_t* p, size_t n) { return testing::ToHex(p, n); }

std::vector<uint8_t> Bytes(const std::string& hex) {
  const std::string bytes = testing::FromHex(hex);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The expanded key of the FIPS-197 appendix A.1 example, as published there.
TEST(Aes128Test, KeyScheduleMatchesFips197Example) {
  auto key = Bytes("2b7e151628aed2a6abf7158809cf4f3c");
  aes128 k;
  aes128_schedule(&k, key.data());
  // The first four words are the key itself, read with the high byte first. The words from index 4
  // on are derived, and 40 to 43 form the last of the eleven round keys.
  EXPECT_EQ(k.w[0], 0x2b7e1516u);
  EXPECT_EQ(k.w[3], 0x09cf4f3cu);
  EXPECT_EQ(k.w[4], 0xa0fafe17u);
  EXPECT_EQ(k.w[5], 0x88542cb1u);
  EXPECT_EQ(k.w[23], 0x11f915bcu);
  EXPECT_EQ(k.w[40], 0xd014f9a8u);
  EXPECT_EQ(k.w[43], 0xb6630ca6u);
}

TEST(Aes128Test, EncryptMatchesPythonCryptographyAlsoInPlace) {
  // Keys and blocks: the FIPS-197 C.1 example, extremes, and a derived set.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff"},
      {"00000000000000000000000000000000", "00000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffff"},
  };
  for (int i = 0; i < 8; ++i) {
    // A message byte depends only on its index, so bytes 16 to 31 give the same block in all eight
    // cases and only the key changes, starting one byte later each time.
    std::string m = Message(32 + i);
    cases.emplace_back(Hex(reinterpret_cast<const uint8_t*>(m.data()) + i, 16),
                       Hex(reinterpret_cast<const uint8_t*>(m.data()) + 16, 16));
  }
  // ECB on a single block is the bare block cipher, with no chaining or padding that could alter
  // the result.
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "for a in sys.argv[1:]:\n"
      "  k,p=a.split(\":\")\n"
      "  e=Cipher(algorithms.AES(bytes.fromhex(k)), modes.ECB()).encryptor()\n"
      "  print((e.update(bytes.fromhex(p))+e.finalize()).hex())"};
  for (const auto& c : cases) argv.push_back(c.first + ":" + c.second);
  std::istringstream out(OutputOrFail(argv));
  for (const auto& c : cases) {
    std::string expected;
    // Ends the test if the script printed fewer lines than there are cases, instead of comparing
    // with an empty string.
    ASSERT_TRUE(out >> expected);
    auto key = Bytes(c.first);
    auto block = Bytes(c.second);
    aes128 k;
    aes128_schedule(&k, key.data());
    uint8_t separate[16];
    // The call with a separate output comes first, because the in-place call below overwrites the
    // plaintext.
    aes128_encrypt(&k, block.data(), separate);
    EXPECT_EQ(Hex(separate, 16), expected) << c.first << " " << c.second;
    aes128_encrypt(&k, block.data(), block.data());
    EXPECT_EQ(Hex(block.data(), 16), expected) << "in place";
  }
  // FIPS-197 appendix C.1 as published.
  auto key = Bytes("000102030405060708090a0b0c0d0e0f");
  auto block = Bytes("00112233445566778899aabbccddeeff");
  aes128 k;
  aes128_schedule(&k, key.data());
  aes128_encrypt(&k, block.data(), block.data());
  EXPECT_EQ(Hex(block.data(), 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// Threads with keys of their own never see each other's key.
TEST(Aes128Test, ConcurrentCallersWithDifferentKeys) {
  constexpr int kThreads = 4;
  std::vector<aes128> keys(kThreads);
  std::vector<std::array<uint8_t, 16>> expected(kThreads);
  const uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int t = 0; t < kThreads; ++t) {
    std::string m = Message(16 + t);
    // Thread t takes the 16 bytes from offset t, so the keys begin with 07, 26, 45 and 64 in hex
    // and all differ.
    aes128_schedule(&keys[t], reinterpret_cast<const uint8_t*>(m.data()) + t);
    // The expected blocks are computed on one thread before the others start; after that, keys and
    // results are only read.
    aes128_encrypt(&keys[t], block, expected[t].data());
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Alternate with a neighbour's key to force re-keying on this thread.
        int k = (i % 2 == 0) ? t : (t + 1) % kThreads;
        uint8_t out[16];
        aes128_encrypt(&keys[k], block, out);
        // Threads only count mismatches; the check itself is made once, after all have been
        // joined.
        if (std::memcmp(out, expected[k].data(), 16) != 0) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace ozn
