// The compression-manager operations that the wave layer imports: acmStreamOpen, acmStreamSize,
// acmStreamPrepareHeader, acmStreamConvert, acmStreamUnprepareHeader, acmStreamClose and
// acmFormatSuggest, with their records, flags and results.
#pragma once

#include "platform/acm/AudioCompression.h"
