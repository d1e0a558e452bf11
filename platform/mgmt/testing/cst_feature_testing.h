// Test hooks of the feature switches.
#pragma once

#include <cstdint>

// Tests only: switches the feature off (disabled 1) or on (0), and sets what the query returns
// (answer 0: answered, anything else: the query fails with that value). -1 for an unknown feature.
std::int32_t CST_SetFeatureForTest(std::uint32_t featureId, std::uint8_t disabled, std::int32_t answer);
// Tests only: every feature on, every query answered.
void CST_ResetFeaturesForTest(void);
