// The checksums offered to scripts as "crc": table-driven CRCs over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velqor::jsrun::crc {

template <class T>
using Table = std::array<T, 256>;

// checksum16's table: the bit test is against the polynomial itself, not against bit 15, so
// the results are none of the published CRC-16 variants (kept as the scripts rely on it).
Table<uint16_t> MakeTable16(uint16_t poly);
// Reflected tables for polynomials given least-significant bit first.
Table<uint32_t> MakeTable32(uint32_t poly);
Table<uint64_t> MakeTable64(uint64_t poly);

// Register preset 0xFFFF, no final XOR.
uint16_t Checksum16(const Table<uint16_t>& t, std::span<const uint8_t> data);
// Reflected, preset all ones, final XOR all ones.
uint32_t Checksum32(const Table<uint32_t>& t, std::span<const uint8_t> data);
uint64_t Checksum64(const Table<uint64_t>& t, std::span<const uint8_t> data);
// CRC-16/MODBUS from its fixed table.
uint16_t Modbus(std::span<const uint8_t> data);

// Tables by polynomial, each built on its first use. One cache of each width per engine
// instance; it keeps the kMaxTables used last, so a script that walks through many
// polynomials holds no more than that (a table is built again in microseconds). A table
// returned stays valid until the next Get.
template <class T>
class TableCache {
 public:
  static constexpr size_t kMaxTables = 16;

  const Table<T>& Get(T poly) {
    std::lock_guard lk(mu_);
    ++uses_;
    Slot* oldest = nullptr;
    for (auto& s : slots_) {
      if (s.poly == poly) {
        s.used = uses_;
        return *s.table;
      }
      if (!oldest || s.used < oldest->used) oldest = &s;
    }
    if (slots_.size() < kMaxTables) {
      slots_.push_back(Slot{poly, std::make_unique<Table<T>>(Make(poly)), uses_});
      return *slots_.back().table;
    }
    oldest->poly = poly;
    *oldest->table = Make(poly);
    oldest->used = uses_;
    return *oldest->table;
  }
  // What the kept tables take, counted with the instance's memory.
  size_t Bytes() const {
    std::lock_guard lk(mu_);
    return slots_.size() * sizeof(Table<T>);
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return slots_.size();
  }

 private:
  struct Slot {
    T poly;
    std::unique_ptr<Table<T>> table;
    uint64_t used;
  };
  static Table<T> Make(T poly) {
    if constexpr (sizeof(T) == 2) {
      return MakeTable16(poly);
    } else if constexpr (sizeof(T) == 4) {
      return MakeTable32(poly);
    } else {
      return MakeTable64(poly);
    }
  }
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  uint64_t uses_ = 0;
};

}  // namespace velqor::jsrun::crc
