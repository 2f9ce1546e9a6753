#pragma once

#include "platform/core/Types.h"

// a * b / c with a 64-bit product, rounded to nearest with halves away from zero;
// -1 when c is 0 or the rounded quotient does not fit 32 signed bits.
int MulDiv(int nNumber, int nNumerator, int nDenominator);
