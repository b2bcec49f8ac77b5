// Big-endian integers in network byte order, as the wire protocol frames and fields carry them:
// reads from and writes to unaligned bytes, by shifts, so that the host's byte order never
// matters.
#pragma once

#include <stdint.h>

inline uint16_t read_be16(const uint8_t *p) { return uint16_t((uint32_t(p[0]) << 8) | p[1]); }

inline uint32_t read_be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
