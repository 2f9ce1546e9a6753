#include "platform/core/MulDiv.h"

#include <cstdint>
#include <limits>

int MulDiv(int nNumber, int nNumerator, int nDenominator)
{
    if (nDenominator == 0)
        return -1;
    const std::int64_t product = static_cast<std::int64_t>(nNumber) * nNumerator;
    // Work on magnitudes so that the half rounds away from zero whatever the signs.
    const bool negative = (product < 0) != (nDenominator < 0);
    const std::uint64_t num = product < 0 ? 0 - static_cast<std::uint64_t>(product) : static_cast<std::uint64_t>(product);
    const std::uint64_t den = nDenominator < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(nDenominator))
                                               : static_cast<std::uint64_t>(nDenominator);
    const std::uint64_t q = (num + den / 2) / den;
    // |INT_MIN| is representable only for a negative result.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (q > limit)
        return -1;
    return negative ? static_cast<int>(0 - static_cast<std::int64_t>(q)) : static_cast<int>(q);
}
