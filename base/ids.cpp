/*
 * Builds ids from the kernel's random bytes and, for two kinds, the clock: the makers fill a small
 * byte array field by field and print it as hex. Time-based UUIDs and object ids also keep state
 * for the life of the process, set up on the first call: a random part that stays fixed and a
 * number that moves on. A mutex guards the first kind's number, an atomic holds the second's.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "errors/text.h"

namespace velqor::ids {

namespace {

// Every byte comes from the kernel's generator: ids such as batch ids are what lets their
// holder read something, and a generator in the process (a Mersenne twister) gives its whole
// state away after a few hundred outputs, and with it every later id.
void SystemRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has.
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // No id may be made without it; nothing sensible is left to do.
      std::fprintf(stderr, "cannot read the system's random source: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

uint64_t RandomWord() {
  unsigned char b[8];
  SystemRandom(b, sizeof b);
  uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= uint64_t{b[i]} << (8 * i);
  return w;
}

void PutHex(std::string& out, const unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) text::AppendHexByte(out, b[i]);
}

// The 36-character form of 16 bytes.
void PutUUID(std::string& out, const unsigned char* b) {
  out.reserve(36);
  PutHex(out, b, 4);
  out += '-';
  PutHex(out, b + 4, 2);
  out += '-';
  PutHex(out, b + 6, 2);
  out += '-';
  PutHex(out, b + 8, 2);
  out += '-';
  PutHex(out, b + 10, 6);
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  SystemRandom(b, sizeof b);
  // The version and variant bits overwrite random ones, which leaves 122: 0xc7 in byte 6 becomes
  // 0x47, 0xff in byte 8 becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  PutUUID(out, b);
  return out;
}

std::string NewUUIDv1() {
  // Ticks between 1582-10-15 and 1970-01-01.
  constexpr uint64_t kGregorianOffset = 122192928000000000ULL;
  static std::mutex mu;
  static uint64_t last = 0;
  static uint16_t seq = static_cast<uint16_t>(RandomWord());
  static const uint64_t node = RandomWord() | (uint64_t{1} << 40);  // multicast bit of byte 0
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  uint64_t ticks = static_cast<uint64_t>(since_epoch / 100) + kGregorianOffset;
  uint16_t s;
  {
    std::lock_guard lk(mu);
    // The clock is read before the lock, so a thread can also arrive here with an older tick.
    // While seq stands still the ticks strictly rise, so a pair of the two does not repeat until
    // the 14 bits kept of seq come round.
    if (ticks <= last) ++seq;
    last = ticks;
    s = seq;
  }
  unsigned char b[16];
  uint32_t low = static_cast<uint32_t>(ticks);
  uint16_t mid = static_cast<uint16_t>(ticks >> 32);
  // The top four bits of the tick count give way to the version digit 1.
  uint16_t hi = static_cast<uint16_t>((ticks >> 48) & 0x0fff) | 0x1000;
  b[0] = low >> 24;
  b[1] = low >> 16;
  b[2] = low >> 8;
  b[3] = low;
  b[4] = mid >> 8;
  b[5] = mid;
  b[6] = hi >> 8;
  b[7] = hi;
  b[8] = static_cast<unsigned char>(((s >> 8) & 0x3f) | 0x80);
  b[9] = static_cast<unsigned char>(s);
  // Highest byte first, so bit 40, set above, becomes the lowest bit of b[10]; the word's top 16
  // bits are dropped.
  for (int i = 0; i < 6; ++i) b[10 + i] = static_cast<unsigned char>(node >> (40 - 8 * i));
  std::string out;
  PutUUID(out, b);
  return out;
}

std::string NewObjectID() {
  static const uint64_t process_random = RandomWord();
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(RandomWord())};
  uint32_t secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Relaxed is enough: callers need different numbers, and no other data is published through the
  // counter.
  uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  unsigned char b[12];
  b[0] = secs >> 24;
  b[1] = secs >> 16;
  b[2] = secs >> 8;
  b[3] = secs;
  for (int i = 0; i < 5; ++i) b[4 + i] = static_cast<unsigned char>(process_random >> (i * 8));
  b[9] = n >> 16;
  b[10] = n >> 8;
  b[11] = n;
  std::string out;
  out.reserve(24);
  PutHex(out, b, 12);
  return out;
}

// Upper case passes too, though NewObjectID writes lower case.
bool IsObjectIDHex(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void RandomBytes(unsigned char* out, size_t n) {
  // With no bytes to look at, zero would stay true and the loop below would never end.
  if (n == 0) return;
  bool zero = true;
  while (zero) {
    SystemRandom(out, n);
    for (size_t i = 0; i < n && zero; ++i) zero = out[i] == 0;
  }
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RandomBytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  return text::EncodeHex(raw);
}

}  // namespace velqor::ids
