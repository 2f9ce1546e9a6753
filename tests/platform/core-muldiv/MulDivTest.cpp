/*
 * Checks MulDiv, which multiplies two ints, divides by a third and rounds to the nearest int,
 * against hand-worked tables and a computed grid. The tables feed one parameterised test, so a new
 * case is just a new row. The grid recomputes results in plain 64-bit arithmetic and reaches
 * negative inputs by flipping signs. A result of -1 can mean either failure or a true quotient, so
 * the table a row sits in tells which is meant.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "platform/core/MulDiv.h"

namespace {

struct Case {
    int a, b, c, expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& k, std::ostream* os)
{
    *os << "MulDiv(" << k.a << ", " << k.b << ", " << k.c << ") = " << k.expected;
}

class MulDivCases : public ::testing::TestWithParam<Case> {};

TEST_P(MulDivCases, GivesTheRoundedQuotientOrMinusOne)
{
    const Case k = GetParam();
    EXPECT_EQ(MulDiv(k.a, k.b, k.c), k.expected);
}

// Halves away from zero whatever the signs of the three arguments.
INSTANTIATE_TEST_SUITE_P(Halves, MulDivCases,
                         ::testing::Values(Case{5, 1, 2, 3}, Case{-5, 1, 2, -3}, Case{5, -1, 2, -3}, Case{5, 1, -2, -3},
                                           Case{-5, -1, 2, 3}, Case{-5, 1, -2, 3}, Case{5, -1, -2, 3},
                                           Case{-5, -1, -2, -3}, Case{3, 1, 2, 2}, Case{-3, 1, 2, -2},
                                           Case{1, 1, 2, 1}, Case{-1, 1, 2, -1}, Case{441, 1, 2, 221}));

// 1000 * 5 / 11025 is about 0.45 and gives 0, while 1000 * 6 / 11025 is about 0.54 and gives 1. 10
// * 22050 / 1000 is exactly 220.5, a tie that goes to 221.
INSTANTIATE_TEST_SUITE_P(Nearest, MulDivCases,
                         ::testing::Values(Case{10, 10, 3, 33}, Case{20, 1, 3, 7}, Case{-20, 1, 3, -7}, Case{1, 1, 3, 0},
                                           Case{2, 1, 3, 1}, Case{-2, 1, 3, -1}, Case{-1, 1, 3, 0},
                                           Case{10, 11025, 1000, 110}, Case{10, 22050, 1000, 221},
                                           Case{1000, 5, 11025, 0}, Case{1000, 6, 11025, 1}, Case{0, 7, 9, 0}));

// A zero divisor gives -1 whatever the product is, including 0 * 0.
INSTANTIATE_TEST_SUITE_P(ZeroDivisor, MulDivCases,
                         ::testing::Values(Case{1, 2, 0, -1}, Case{0, 0, 0, -1}, Case{INT_MAX, INT_MAX, 0, -1},
                                           Case{-7, 3, 0, -1}));

// The 64-bit product is kept; only the quotient must fit.
INSTANTIATE_TEST_SUITE_P(WideProduct, MulDivCases,
                         ::testing::Values(Case{INT_MAX, INT_MAX, INT_MAX, INT_MAX}, Case{INT_MIN, INT_MIN, INT_MIN, INT_MIN},
                                           Case{INT_MAX, 2, 2, INT_MAX}, Case{INT_MIN, 2, 2, INT_MIN},
                                           Case{100000, 100000, 100000, 100000}, Case{INT_MIN, INT_MIN, INT_MAX, -1},
                                           Case{INT_MIN, 1, INT_MIN, 1}, Case{1, 1, INT_MIN, 0},
                                           Case{INT_MIN, -1, INT_MIN, -1}));

// Here -1 stands for a quotient outside int: INT_MAX * 2 / 1 is 4294967294, and INT_MIN * INT_MIN
// / -1 is -2^62.
INSTANTIATE_TEST_SUITE_P(Overflow, MulDivCases,
                         ::testing::Values(Case{INT_MAX, 2, 1, -1}, Case{INT_MAX, INT_MAX, 1, -1},
                                           Case{INT_MIN, 2, 1, -1}, Case{INT_MIN, INT_MIN, 1, -1},
                                           Case{INT_MIN, INT_MIN, -1, -1}));

// INT_MIN is the one quotient whose magnitude has no positive counterpart.
INSTANTIATE_TEST_SUITE_P(IntMinEdge, MulDivCases,
                         ::testing::Values(Case{INT_MIN, 1, 1, INT_MIN}, Case{INT_MIN, -1, -1, INT_MIN},
                                           Case{INT_MAX, -1, 1, -INT_MAX}, Case{INT_MIN, -1, 1, -1},
                                           Case{INT_MIN, 1, -1, -1}, Case{-1, INT_MIN, 1, -1},
                                           // 65535 * 65537 = 2^32 - 1: the half rounds to 2^31, which fits only negative.
                                           Case{65535, 65537, 2, -1}, Case{65535, 65537, -2, INT_MIN},
                                           Case{-65535, 65537, 2, INT_MIN}));

// Against the rule written out for non-negative a, b and positive c, and sign symmetry, over a grid.
TEST(MulDiv, MatchesTheRoundingRuleOverAGrid)
{
    // c starts at 1 because the rule divides by it.
    for (int a = 0; a <= 60; ++a)
        for (int b = 0; b <= 60; b += 7)
            for (int c = 1; c <= 40; ++c) {
                // Adding c / 2 before the truncating division rounds to nearest: 5 * 7 / 2 is 17.5
                // and (35 + 1) / 2 gives 18. With an odd c no tie can occur: 1 * 7 / 3 gives (7 +
                // 1) / 3 = 2.
                const int expected = static_cast<int>((std::int64_t{a} * b + c / 2) / c);
                ASSERT_EQ(MulDiv(a, b, c), expected) << a << " " << b << " " << c;
                ASSERT_EQ(MulDiv(-a, b, c), -expected) << a << " " << b << " " << c;
                ASSERT_EQ(MulDiv(a, -b, c), -expected) << a << " " << b << " " << c;
                ASSERT_EQ(MulDiv(a, b, -c), -expected) << a << " " << b << " " << c;
                ASSERT_EQ(MulDiv(-a, -b, -c), -expected) << a << " " << b << " " << c;
            }
}

}  // namespace
