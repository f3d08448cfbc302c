#pragma once

// The core's small helpers at once: ids, clocks, text, character sets and digests.
#include "core/Charsets.h"
#include "core/Clock.h"
#include "core/Crypto.h"
#include "core/Guid.h"
#include "core/Text.h"
