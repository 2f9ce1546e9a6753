// The capture signal the recording tests feed the virtual input with: no two nearby frames
// alike, so a lost, doubled or shifted block shows in the samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace recording_test {

inline std::uint8_t SignalByte(std::uint64_t Position)
{
    std::uint64_t x = Position * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::uint8_t>(x >> 56);
}

inline std::vector<std::uint8_t> SignalBytes(std::uint64_t From, std::size_t Count)
{
    std::vector<std::uint8_t> v(Count);
    for (std::size_t i = 0; i < Count; ++i) v[i] = SignalByte(From + i);
    return v;
}

}  // namespace recording_test
