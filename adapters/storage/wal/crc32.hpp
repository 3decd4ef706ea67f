// CRC-32 of the IEEE 802.3 polynomial in reflected form (0xEDB88320), initial value and final
// XOR 0xFFFFFFFF: the checksum of every log frame's payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane_adapters {

uint32_t crc32(const void* data, size_t size);

}  // namespace korvane_adapters
