/*
 * Answers feature queries from a table of 128 entries in memory, each holding a disabled flag and
 * a forced result; the test setters write entries and CST_GetFeatureDisable reads them. Atomic
 * fields let any thread query while a test changes an entry.
 */
#include "cst_feature.h"
#include "cst_feature_testing.h"

#include <atomic>

namespace {

constexpr std::uint32_t kFeatureCount = 128;

struct FeatureState {
    std::atomic<std::uint8_t> disabled{0};
    std::atomic<std::int32_t> answer{0};
};

FeatureState s_features[kFeatureCount];

} // namespace

std::int32_t CST_GetFeatureDisable(std::uint32_t featureId, std::uint8_t *disabled)
{
    if (disabled == nullptr || featureId >= kFeatureCount) {
        return -1;
    }
    const std::int32_t answer = s_features[featureId].answer.load(std::memory_order_acquire);
    // A non-zero forced result is returned as it is and *disabled is left untouched, so a test can
    // make one feature's query fail.
    if (answer != 0) {
        return answer;
    }
    *disabled = s_features[featureId].disabled.load(std::memory_order_acquire);
    return 0;
}

std::int32_t CST_SetFeatureForTest(std::uint32_t featureId, std::uint8_t disabled, std::int32_t answer)
{
    if (featureId >= kFeatureCount) {
        return -1;
    }
    s_features[featureId].disabled.store(disabled, std::memory_order_release);
    s_features[featureId].answer.store(answer, std::memory_order_release);
    return 0;
}

void CST_ResetFeaturesForTest(void)
{
    for (FeatureState &feature : s_features) {
        feature.disabled.store(0, std::memory_order_release);
        feature.answer.store(0, std::memory_order_release);
    }
}
