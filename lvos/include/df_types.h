// Fixed-width names used across the framework, the link kit and the agent.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

inline constexpr i32 DF_OK = 0;
inline constexpr i32 DF_ERR = -1;
inline constexpr u32 DF_INVALID_U32 = 0xFFFFFFFFu;

// Two states of the start flag, lock blocks and owner records.
inline constexpr u32 DF_FLAG_INIT = 0x01010101u;
inline constexpr u32 DF_FLAG_DONE = 0x02020202u;

#define DF_PRINTF_FMT(fmtIdx, argIdx) __attribute__((format(printf, fmtIdx, argIdx)))
