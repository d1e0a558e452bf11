/*
 * Checks the configuration registry's setters, getters and option table. Each setter case runs on
 * fresh defaults and compares three things: the return code, the value stored (read through a
 * getter or the global directly), and the exact line printed to standard output on refusal. Both
 * setter loops share the SetterCase shape. The later tests cover overflow limits, string setters
 * copying their input, BOOT_GetConfig's index range and null handling, and BOOT_ShowConfig's
 * output.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/df_config.h"

namespace {

class ConfigTest : public ::testing::Test {
protected:
    // Resetting before and after keeps settings changed by one test from reaching another.
    void SetUp() override { BOOT_ResetConfig(); }
    void TearDown() override { BOOT_ResetConfig(); }
};

// set and stored are callables, so each case can read the value its own way, through a getter or
// the global; u64 holds both the 32-bit values and the archive size.
struct SetterCase {
    const char *name;
    std::function<i32()> set;
    i32 expectRet;
    std::function<u64()> stored;
    u64 expectStored;
    const char *expectLine; // printed on rejection, empty when accepted
};

TEST_F(ConfigTest, SettersAcceptRejectAndStoreAsTheRegistryRules)
{
    // Several setters store a derived value: a task count of 96 stores 128, and lock counts gain
    // 10, so 100 becomes 110. The partition global gains 2 while its getter returns the user's 6,
    // read together as 6 * 100 + 8 = 608. Archive size is in MiB, so 10 becomes 10 << 20, while
    // 4097 leaves the 1 MiB default; a refused value leaves the default as the stored value.
    const SetterCase cases[] = {
        {"task 96 stores 128", [] { return DF_SetMaxTaskNum(96); }, 0, [] { return u64{DF_GetMaxTaskNum()}; }, 128, ""},
        {"task 0 refused", [] { return DF_SetMaxTaskNum(0); }, -1, [] { return u64{g_uiMaxTaskNum}; }, 128,
         "DF_SetMaxTaskNum parameters is invalid uiTaskNum = 0.\n"},
        {"lock 100 stores 110", [] { return DF_SetMaxLockNum(100); }, 0, [] { return u64{DF_GetMaxLockNum()}; }, 110, ""},
        {"lock 10 stores 20", [] { return DF_SetMaxLockNum(10); }, 0, [] { return u64{g_uiMaxLockNum}; }, 20, ""},
        {"lock 9 refused", [] { return DF_SetMaxLockNum(9); }, -1, [] { return u64{g_uiMaxLockNum}; }, 100,
         "DF_SetMaxLockNum parameters is invalid uiLockNum = 9.\n"},
        {"mem pt 6 stores 8, reads 6", [] { return DF_SetMaxUserMemPtNum(6); }, 0,
         [] { return u64{DF_GetMaxUserMemPtNum()} * 100 + g_uiMaxMemPtNum; }, 608, ""},
        {"unit num 3000 refused", [] { return DF_SetMsgUnitNum(3000); }, -1, [] { return u64{g_uiMsgUnitNum}; }, 3072,
         "DF_SetMsgUnitNum parameters is invalid uiUnitNum = 3000.\n"},
        {"unit num 3136 accepted", [] { return DF_SetMsgUnitNum(3136); }, 0, [] { return u64{g_uiMsgUnitNum}; }, 3136, ""},
        {"unit num 0 refused", [] { return DF_SetMsgUnitNum(0); }, -1, [] { return u64{g_uiMsgUnitNum}; }, 3072,
         "DF_SetMsgUnitNum parameters is invalid uiUnitNum = 0.\n"},
        {"log buff 16383 refused", [] { return DF_SetLogBuffLen(16383); }, -1, [] { return u64{g_uiLogBuffLen}; },
         131072, "DF_SetLogBuffLen parameters is invalid uiLogLen = 16383.\n"},
        {"log buff 16384 accepted", [] { return DF_SetLogBuffLen(16384); }, 0, [] { return u64{g_uiLogBuffLen}; }, 16384, ""},
        {"write interval 49 refused", [] { return DF_SetLogWTFileInterval(49); }, -1,
         [] { return u64{g_uiLogWtFileInterval}; }, 500,
         "DF_SetLogWTFileInterval parameters is invalid uiTnterval = 49.\n"},
        {"write interval 50 accepted", [] { return DF_SetLogWTFileInterval(50); }, 0,
         [] { return u64{g_uiLogWtFileInterval}; }, 50, ""},
        {"q922 32768 accepted", [] { return DF_SetMaxQ922Links(32768); }, 0, [] { return u64{g_uiMaxQ922Links}; }, 32768, ""},
        {"q922 32769 refused", [] { return DF_SetMaxQ922Links(32769); }, -1, [] { return u64{g_uiMaxQ922Links}; }, 0,
         "DF_SetMaxQ922Links parameters is invalid uiMaxQ922Links = 32769.\n"},
        {"archive size 4097 keeps 1 MiB", [] { return DF_SetLogArchiveSize(4097); }, 0,
         [] { return g_tLogArchiveSize; }, 1u << 20, ""},
        {"archive size 10 is 10 MiB", [] { return DF_SetLogArchiveSize(10); }, 0, [] { return g_tLogArchiveSize; },
         10u << 20, ""},
        {"archive policy 2 refused", [] { return DF_SetLogArchivePolicy(2); }, -1,
         [] { return u64{g_uiLogArchivePolicy}; }, 0,
         "DF_SetLogArchivePolicy parameters is invalid!uiLogArchivePolicy = 2.\n"},
        {"archive interval takes anything", [] { return DF_SetLogArchiveInterval(1); }, 0,
         [] { return u64{DF_GetLogArchiveInterval()}; }, 1, ""},
        {"syslog takes anything", [] { return DF_SetLogWriteSyslog(7); }, 0, [] { return u64{DF_GetLogWriteSyslog()}; }, 7, ""},
        {"core count 0 refused", [] { return DF_SetBboxCoreFileCount(0); }, -1,
         [] { return u64(DF_GetBboxCoreFileCount()); }, 8,
         "DF_SetBboxCoreFileCount parameters is invalid iCoreFileCount = 0.\n"},
        {"mon flag 2 refused", [] { return DF_SetTaskMonFlag(2); }, -1, [] { return u64(g_iTaskMonFlag); }, 0,
         "DF_SetTaskMonFlag parameters is invalid uiTsakMonFlag = 2.\n"},
        {"mon timeout 0 refused", [] { return DF_SetTaskMonTimeOut(0); }, -1, [] { return u64(g_iTaskMonTimeOut); }, 10,
         "DF_SetTaskMonTimeOut parameters is invalid uiTaskMonTimeOut = 0.\n"},
        {"prefix 0 refused", [] { return DF_SetLogPrefixLen(0); }, -1, [] { return u64{g_uiLogPrefixLen}; }, 256,
         "DF_SetLogPrefixLen parameters is invalid uiPrefixLen = 0.\n"},
        {"sta mem 0 refused", [] { return DF_SetUserStaMemSize(0); }, -1, [] { return u64{DF_GetStaMemSize()}; },
         20971520, "DF_SetUserStaMemSize parameters is invalid uiMemSize = 0.\n"},
        {"rel times 0 refused", [] { return DF_SetMaxRelTimes(0); }, -1, [] { return u64{DF_GetMaxRelTimes()}; }, 2000,
         "DF_SetMaxRelTimes parameters is invalid uiMaxRelTime = 0.\n"},
    };
    for (const SetterCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, since an accepted case such as lock 10 storing 20 would otherwise change
        // the next case's starting value.
        BOOT_ResetConfig();
        testing::internal::CaptureStdout();
        i32 ret = c.set();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.expectRet);
        EXPECT_EQ(c.stored(), c.expectStored);
        // Output is compared exactly, so an accepted value must print nothing at all.
        EXPECT_EQ(out, c.expectLine);
    }
}

// Counts that with the framework's share, or sizes that with the other settings, no longer fit
// 32 bits are refused like any invalid value; the largest that fit are taken.
TEST_F(ConfigTest, SettingsWhoseSizesDoNotFitAreRefused)
{
    // Worked bounds: a task count gains 32, so 0xFFFFFFDF gives exactly 0xFFFFFFFF while
    // 0xFFFFFFF0 wraps. A lock count gains 10, so 0xFFFFFFFA wraps. A partition count gains 2, so
    // 253 gives 255 and 254 would give 256, past a byte. Timer counts up to 0x4000000 - 257 are
    // taken.
    const SetterCase cases[] = {
        {"task count wrapping past the no-task id", [] { return DF_SetMaxTaskNum(0xFFFFFFF0u); }, -1,
         [] { return u64{g_uiMaxTaskNum}; }, 128, "DF_SetMaxTaskNum parameters is invalid uiTaskNum = 4294967280.\n"},
        {"largest task count", [] { return DF_SetMaxTaskNum(0xFFFFFFDFu); }, 0, [] { return u64{g_uiMaxTaskNum}; },
         0xFFFFFFFFu, ""},
        {"lock count wrapping", [] { return DF_SetMaxLockNum(0xFFFFFFFAu); }, -1, [] { return u64{g_uiMaxLockNum}; },
         100, "DF_SetMaxLockNum parameters is invalid uiLockNum = 4294967290.\n"},
        {"partition count wrapping to a table of none", [] { return DF_SetMaxUserMemPtNum(0xFFFFFFFFu); }, -1,
         [] { return u64{g_uiMaxMemPtNum}; }, 8, "DF_SetMaxUserMemPtNum parameters is invalid uiMemPtNum = 4294967295.\n"},
        {"partition numbers are bytes, 255 none", [] { return DF_SetMaxUserMemPtNum(254); }, -1,
         [] { return u64{g_uiMaxMemPtNum}; }, 8, "DF_SetMaxUserMemPtNum parameters is invalid uiMemPtNum = 254.\n"},
        {"largest partition count", [] { return DF_SetMaxUserMemPtNum(253); }, 0, [] { return u64{g_uiMaxMemPtNum}; },
         255, ""},
        {"unit size whose pool does not fit", [] { return DF_SetMsgUnitSize(1u << 21); }, -1,
         [] { return u64{g_uiMsgUnitSize}; }, 1024, "DF_SetMsgUnitSize parameters is invalid uiUnitSize = 2097152.\n"},
        {"unit count whose pool does not fit", [] { return DF_SetMsgUnitNum(64u << 16); }, -1,
         [] { return u64{g_uiMsgUnitNum}; }, 3072, "DF_SetMsgUnitNum parameters is invalid uiUnitNum = 4194304.\n"},
        {"timer count whose nodes do not fit", [] { return DF_SetMaxRelTimes(0x4000000u); }, -1,
         [] { return u64{g_uiMaxRelTimes}; }, 2000, "DF_SetMaxRelTimes parameters is invalid uiMaxRelTime = 67108864.\n"},
        {"largest timer count", [] { return DF_SetMaxRelTimes(0x4000000u - 257); }, 0,
         [] { return u64{g_uiMaxRelTimes}; }, 0x4000000u - 257, ""},
    };
    for (const SetterCase &c : cases) {
        SCOPED_TRACE(c.name);
        BOOT_ResetConfig();
        testing::internal::CaptureStdout();
        i32 ret = c.set();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.expectRet);
        EXPECT_EQ(c.stored(), c.expectStored);
        EXPECT_EQ(out, c.expectLine);
    }
}

TEST_F(ConfigTest, StringSettersKeepTheirOwnCopyAndRefuseNull)
{
    // The setter must copy the text, since changing the caller's buffer afterward leaves the
    // stored path as it was.
    char text[] = "/var/tmp/logs";
    ASSERT_EQ(DF_SetLogFilePath(text), 0);
    text[1] = 'X';
    EXPECT_STREQ(DF_GetLogFilePath(), "/var/tmp/logs");

    testing::internal::CaptureStdout();
    EXPECT_EQ(DF_SetLogFileName(nullptr), -1);
    EXPECT_EQ(DF_SetModuleName(nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DF_SetLogFileName parameters is invalid pszFileName = (nil)."), std::string::npos) << out;
    EXPECT_NE(out.find("DF_SetModulePath parameters is invalid pszModuleName = (nil)."), std::string::npos) << out;
    // The failed calls leave the earlier path in place.
    EXPECT_STREQ(DF_GetLogFilePath(), "/var/tmp/logs");
}

TEST_F(ConfigTest, GetConfigRangeAndNullRules)
{
    ASSERT_EQ(_BOOT_InitOptTable(), 0);
    // Preset to a nonzero pointer, so the test can tell that the call overwrote it with nullptr.
    char *value = reinterpret_cast<char *>(0x1);
    // Indexes 1000 and 1015 fall outside the accepted range and 1009 falls inside it; a null out
    // pointer is refused even for a valid index.
    EXPECT_EQ(BOOT_GetConfig(1000, &value), -1);
    EXPECT_EQ(BOOT_GetConfig(1015, &value), -1);
    EXPECT_EQ(BOOT_GetConfig(1009, nullptr), -1);
    // After _BOOT_InitOptTable, an unset option reads back as nullptr and the call still succeeds.
    EXPECT_EQ(BOOT_GetConfig(1009, &value), 0);
    EXPECT_EQ(value, nullptr);
    char arg[] = "/core";
    ASSERT_EQ(_BOOT_SetOpt(1009, arg), 0);
    EXPECT_EQ(BOOT_GetConfig(1009, &value), 0);
    // The check is pointer equality: the option table keeps the caller's pointer itself, not a
    // copy of the text, so arg must stay alive while it is read.
    EXPECT_EQ(value, arg);
}

TEST_F(ConfigTest, ShowConfigPrintsTwentyOneLinesInOrder)
{
    testing::internal::CaptureStdout();
    BOOT_ShowConfig();
    std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (char ch : out) {
        lines += ch == '\n' ? 1 : 0;
    }
    EXPECT_EQ(lines, 21u);
    // rfind with position 0 matches only at the start, so the task count line must be printed
    // first.
    EXPECT_EQ(out.rfind("g_uiMaxTaskNum = 128 .\n", 0), 0u);
    EXPECT_NE(out.find("g_iBboxCoreFileCount = 8 .\n"), std::string::npos);
    // g_uiMaxQ922Links defaults to 0, which matches the stored value in the refused q922 case.
    EXPECT_NE(out.find("g_uiMaxQ922Links = 0 .\n"), std::string::npos);
}

} // namespace
