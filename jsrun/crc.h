// The checksums offered to scripts as "crc": table-driven CRCs over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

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

// Tables by polynomial, each built once. One cache of each width per engine instance.
template <class T>
class TableCache {
 public:
  const Table<T>& Get(T poly) {
    std::lock_guard lk(mu_);
    auto& slot = tables_[poly];
    if (!slot) slot = std::make_unique<Table<T>>(Make(poly));
    return *slot;
  }

 private:
  static Table<T> Make(T poly) {
    if constexpr (sizeof(T) == 2) {
      return MakeTable16(poly);
    } else if constexpr (sizeof(T) == 4) {
      return MakeTable32(poly);
    } else {
      return MakeTable64(poly);
    }
  }
  std::mutex mu_;
  std::map<T, std::unique_ptr<Table<T>>> tables_;
};

}  // namespace velqor::jsrun::crc
