#include "adapters/storage/wal/crc32.hpp"

#include <zlib.h>

namespace korvane_adapters {

uint32_t crc32(const void* data, size_t size) {
  // zlib's crc32_z is exactly this variant and takes a 64-bit length.
  return static_cast<uint32_t>(::crc32_z(0, static_cast<const Bytef*>(data), size));
}

}  // namespace korvane_adapters
