// The fuzz targets' rounds over their kept corpora (fuzz/corpus/<target>) and over every input a
// fuzzer once found (fuzz/regressions/<target>), so that a fixed finding stays fixed in every
// build; and the structure-aware mutators, which must keep most of what they make past the outer
// checks or the fuzzer never reaches what lies behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "agent_test_util.h"
#include "arb_msg_model.h"
#include "arb_user_bridge_msg.h"
#include "fuzz/arb_fuzz_bodies.h"
#include "msg_internal.h"

namespace {

using agenttest::AgentTest;
using Bytes = std::vector<u8>;

// One fuzz target as both tests drive it. The name is also the directory name under corpus and
// regressions. run feeds one input through the target's round. mutate rewrites the first argument
// in place, within a buffer of the given maximum size, and returns the new size; it also takes an
// unsigned that the test fills with the round number, and a fallback byte mutator.
struct Target {
    const char *name;
    void (*run)(const std::uint8_t *, std::size_t);
    std::size_t (*mutate)(std::uint8_t *, std::size_t, std::size_t, unsigned, arbfuzz::ByteMutator);
};

// Both tests walk these three targets in this order. A name with no directory of inputs is
// reported by the first test and stops the second one at its ASSERT.
constexpr Target kTargets[] = {
    {"arb_bridge_fuzz", arbfuzz::RunBridgeStream, arbfuzz::MutateBridgeStream},
    {"arb_quorum_fuzz", arbfuzz::RunQuorumStream, arbfuzz::MutateQuorumStream},
    {"arb_mgmt_fuzz", arbfuzz::RunMgmtDatagram, arbfuzz::MutateMgmtDatagram},
};

// Collects the regular files of both kinds for a target, corpus first and then regressions. Within
// each directory, entries come in directory_iterator order, which is unspecified. A missing
// directory sets ec and yields the end iterator instead of throwing, so it just adds nothing.
std::vector<std::filesystem::path> Inputs(const std::string &target)
{
    std::vector<std::filesystem::path> files;
    for (const char *kind : {"corpus", "regressions"}) {
        const std::filesystem::path dir = std::filesystem::path(ARB_FUZZ_DIR) / kind / target;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    return files;
}

// Reads the whole file as raw bytes. A file that fails to open gives an empty vector.
Bytes ReadAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A plain byte mutator in place of the fuzzer's: a few random bytes changed, sometimes a cut.
std::mt19937 g_bytes(0xF022);
// An empty input is returned untouched. Otherwise three bytes at random indices are overwritten,
// and the same index may be drawn twice. In one draw out of 16 the input is also cut to size minus
// a random amount below size, so at least one byte stays. For example, size 10, a draw of 32 and
// then a draw of 13 give min(maxSize, 10 - 3) = 7. The generator is global, so results depend on
// the order of every call made in the process.
std::size_t FlipBytes(std::uint8_t *data, std::size_t size, std::size_t maxSize)
{
    if (size == 0) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        data[g_bytes() % size] = static_cast<u8>(g_bytes());
    }
    return g_bytes() % 16 == 0 ? std::min(maxSize, size - g_bytes() % size) : size;
}

class ArbFuzzCorpusTest : public AgentTest {
protected:
    // The comm module must be up before the rounds are prepared. TearDown undoes the steps in
    // reverse order: FinishRounds runs before the base teardown.
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(commModuleInit(), 0);
        ASSERT_EQ(DF_SetLogLevel(0, DF_LOG_NOTICE), 0);
        arbfuzz::PrepareRounds();
    }
    void TearDown() override
    {
        arbfuzz::FinishRounds();
        AgentTest::TearDown();
    }
};

// A kept input passes when its round completes without a failure raised inside run. An empty
// listing is reported, but the remaining targets still run.
TEST_F(ArbFuzzCorpusTest, EveryKeptInputPassesItsRound)
{
    for (const Target &target : kTargets) {
        const auto files = Inputs(target.name);
        EXPECT_FALSE(files.empty()) << target.name << ": no corpus under " << ARB_FUZZ_DIR;
        for (const auto &file : files) {
            // Names the file in any failure raised while its bytes run.
            SCOPED_TRACE(file.string());
            const Bytes bytes = ReadAll(file);
            target.run(bytes.data(), bytes.size());
        }
    }
}

// Whether the input gets past the outer checks of its receiver: every message framed and
// accepted (bridge, quorum), or a frame and object that decode (management).
bool PassesOuterChecks(const std::string &target, const Bytes &in)
{
    // A bridge stream is messages back to back, each a header followed by the dataLen read at
    // offset 8. The all-ones magic stands for a placeholder whose body counts as ARB_DATA_HDR_LEN
    // whatever its dataLen says. The walk passes only if it ends exactly at the input's end, so a
    // trailing piece shorter than a header fails.
    if (target == "arb_bridge_fuzz") {
        size_t pos = 0;
        while (pos + ARB_BRIDGE_HDR_LEN <= in.size()) {
            const u32 magic = arbmodel::Load32(in.data() + pos + 4);
            const u64 len = magic == ARB_BRIDGE_MAGIC_ALL_ONES ? ARB_DATA_HDR_LEN : arbmodel::Load32(in.data() + pos + 8);
            if (magic != ARB_BRIDGE_MSG_MAGIC && magic != ARB_BRIDGE_MAGIC_ALL_ONES) {
                return false;
            }
            pos += ARB_BRIDGE_HDR_LEN + len;
        }
        return pos == in.size();
    }
    // Each data message is a header followed by hdrLen - ARB_DATA_HDR_LEN + dataLen further bytes.
    // For example, hdrLen 32 with dataLen 10 gives a body of 18. The sum is taken in 64 bits so it
    // cannot wrap. The conditions are tested left to right, so the body length is compared with
    // the remaining bytes only after hdrLen has proved at least the header length.
    if (target == "arb_quorum_fuzz") {
        size_t pos = 0;
        while (pos + ARB_DATA_HDR_LEN <= in.size()) {
            ArbDataMsgHdr hdr{};
            std::memcpy(&hdr, in.data() + pos, sizeof(hdr));
            const u64 body = u64{hdr.hdrLen} + hdr.dataLen - ARB_DATA_HDR_LEN;
            if (hdr.hdrLen < ARB_DATA_HDR_LEN || hdr.dataLen > ARB_DATA_MAX_LEN || in.size() - pos - ARB_DATA_HDR_LEN < body) {
                return false;
            }
            pos += ARB_DATA_HDR_LEN + body;
        }
        return pos == in.size();
    }
    // Any other target is a management datagram. Its frame must decode within MSG_MAX_BODY_SIZE,
    // and the body after MSG_FRAME_HEAD_LEN must decode as an object, which is destroyed at once.
    MSG_INFO_S info{};
    if (MsgDecodeFrame(in.data(), in.size(), MSG_MAX_BODY_SIZE, &info) != MSG_FRAME_OK) {
        return false;
    }
    MSGOBJ_S *obj = MSGOBJ_DecodeSub(in.data() + MSG_FRAME_HEAD_LEN, info.bodySize, 640, __func__, __LINE__);
    if (obj == nullptr) {
        return false;
    }
    MSGOBJ_DestroySub(obj, __func__, __LINE__);
    return true;
}

// Mutations compound: each round mutates the previous round's output, checks its outer framing and
// runs it. Every 50 rounds the test restarts from a kept input. More than half of the 3000 rounds
// must pass the outer checks.
TEST_F(ArbFuzzCorpusTest, MutatorsKeepMostInputsPastTheOuterChecks)
{
    constexpr int kRounds = 3000;
    constexpr std::size_t kMaxSize = 8192;
    for (const Target &target : kTargets) {
        const auto files = Inputs(target.name);
        ASSERT_FALSE(files.empty()) << target.name;
        Bytes current = ReadAll(files.front());
        int passed = 0;
        for (int round = 0; round < kRounds; ++round) {
            const std::size_t size = current.size();
            // The mutator may grow the input up to kMaxSize, so the buffer is widened before the
            // call and trimmed to the returned size after it.
            current.resize(kMaxSize);
            const std::size_t n =
                target.mutate(current.data(), size, kMaxSize, static_cast<unsigned>(round), FlipBytes);
            current.resize(n);
            passed += PassesOuterChecks(target.name, current) ? 1 : 0;
            target.run(current.data(), current.size());
            // The restart input is picked by round modulo the file count: files[49 % n], then
            // files[99 % n], and so on, so a target with several inputs cycles through them.
            if (round % 50 == 49) {
                current = ReadAll(files[round % files.size()]);
            }
        }
        EXPECT_GT(passed, kRounds / 2) << target.name;
    }
}

} // namespace
