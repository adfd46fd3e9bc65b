// Ids that let their holder read something must not be predictable from ids seen before. A
// Mersenne twister (the usual in-process generator) is: 312 consecutive outputs give its whole
// state. The predictor below recovers that state and is first shown to work on such a
// generator; the random bytes behind the ids must then defeat it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/ids.h"

namespace velqor::ids {
namespace {

constexpr size_t kN = 312, kM = 156;
constexpr uint64_t kUpper = 0xffffffff80000000ULL, kLower = 0x7fffffffULL;
constexpr uint64_t kA = 0xb5026f5aa96619e9ULL;

uint64_t Temper(uint64_t y) {
  y ^= (y >> 29) & 0x5555555555555555ULL;
  y ^= (y << 17) & 0x71d67fffeda60000ULL;
  y ^= (y << 37) & 0xfff7eee000000000ULL;
  y ^= y >> 43;
  return y;
}

uint64_t Untemper(uint64_t y) {
  y ^= y >> 43;
  y ^= (y << 37) & 0xfff7eee000000000ULL;
  uint64_t x = y;
  for (int i = 0; i < 4; ++i) x = y ^ ((x << 17) & 0x71d67fffeda60000ULL);
  y = x;
  for (int i = 0; i < 3; ++i) x = y ^ ((x >> 29) & 0x5555555555555555ULL);
  return x;
}

// The `count` outputs that follow `seen` (at least kN consecutive outputs), if a 64-bit
// Mersenne twister made them.
std::vector<uint64_t> Predict(const std::vector<uint64_t>& seen, size_t count) {
  std::vector<uint64_t> x;
  for (size_t i = seen.size() - kN; i < seen.size(); ++i) x.push_back(Untemper(seen[i]));
  std::vector<uint64_t> out;
  for (size_t k = 0; k < count; ++k) {
    const size_t i = x.size() - kN;
    const uint64_t y = (x[i] & kUpper) | (x[i + 1] & kLower);
    x.push_back(x[i + kM] ^ (y >> 1) ^ ((y & 1) ? kA : 0));
    out.push_back(Temper(x.back()));
  }
  return out;
}

// An 8-byte random value as the ids module hands it out, read back as a word (first byte
// lowest, as a word's bytes were laid out).
uint64_t Word() {
  const std::string hex = RandomHex(8);
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) w |= std::stoull(hex.substr(2 * i, 2), nullptr, 16) << (8 * i);
  return w;
}

TEST(IdsRandomSource, TheNextValuesCannotBeWorkedOutFromTheOnesSeen) {
  // The predictor is right about a twister, wherever in its blocks the outputs start.
  std::mt19937_64 twister(std::random_device{}());
  twister.discard(100);
  std::vector<uint64_t> seen(kN);
  for (auto& v : seen) v = twister();
  const std::vector<uint64_t> predicted = Predict(seen, 16);
  for (size_t i = 0; i < predicted.size(); ++i) ASSERT_EQ(predicted[i], twister()) << i;

  // It is wrong about the ids' bytes, every time.
  std::vector<uint64_t> ids(kN);
  for (auto& v : ids) v = Word();
  const std::vector<uint64_t> guess = Predict(ids, 16);
  size_t right = 0;
  for (uint64_t g : guess) right += g == Word();
  EXPECT_EQ(right, 0u) << "the random bytes behind the ids follow from the ones seen before";
}

}  // namespace
}  // namespace velqor::ids
