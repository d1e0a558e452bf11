// The management service (PID 270) played inside a test process: it answers the certificate
// fetch (20495) with the string items the test sets and the delete (20496), puts the test's result
// code (item 4095) into every answer, can stay silent, and keeps every request it was sent. Its
// handler runs on the message library's receive thread for PID 270.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arb_user_omm_adapter.h"
#include "msg_agent.h"

namespace agenttest {

struct ServiceRequest {
    MSG_INFO_S info;
    u64 opcode;
    u32 item0; // 0xFFFFFFFF when absent
    u32 item1;
};

class FakeMgmtService {
public:
    static FakeMgmtService &Get()
    {
        static FakeMgmtService service;
        return service;
    }

    // Answers on, no result, no strings, no requests.
    void Reset() { Set({}, std::nullopt); }

    // Later answers carry these items and result; the requests seen so far are forgotten.
    void Set(const std::map<u32, std::string> &names, std::optional<u32> res, bool answering = true)
    {
        std::lock_guard<std::mutex> lock(mu_);
        strings_ = names;
        result_ = res;
        answer_ = answering;
        requests_.clear();
    }

    std::vector<ServiceRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    size_t Count(u64 opcode)
    {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const ServiceRequest &r : requests_) {
            n += r.opcode == opcode ? 1 : 0;
        }
        return n;
    }

    size_t Fetches() { return Count(ARB_OMM_OP_GET_CERT); }
    size_t Deletes() { return Count(ARB_OMM_OP_DEL_CERT); }

    static i32 Handler(void *msg)
    {
        MSG_INFO_S info{};
        if (MSG_GetMsgInfoSub(msg, &info, __func__, __LINE__) != MSG_OK || info.msgType != MSG_TYPE_REQUEST) {
            return -1;
        }
        MSGOBJ_S *req = MSGOBJ_DecodeSub(msg, info.bodySize, ARB_OMM_SERVICE_PID, __func__, __LINE__);
        if (req == nullptr) {
            return -1;
        }
        ServiceRequest seen{info, 0, kAbsent, kAbsent};
        (void)MSGOBJ_GetRecordOpcodeSub(req, 0, &seen.opcode, __func__, __LINE__);
        (void)MSGOBJ_GetItemUnsignedSub(req, 0, ARB_OMM_ITEM_CERT_KIND, &seen.item0, 4, __func__, __LINE__);
        (void)MSGOBJ_GetItemUnsignedSub(req, 0, ARB_OMM_ITEM_CERT_SUB, &seen.item1, 4, __func__, __LINE__);
        MSGOBJ_DestroySub(req, __func__, __LINE__);
        return Get().Answer(msg, seen);
    }

private:
    static constexpr u32 kAbsent = 0xFFFFFFFFu;

    i32 Answer(void *msg, const ServiceRequest &seen)
    {
        MSGOBJ_S *ans = MSGOBJ_CreateSub(1, ARB_OMM_OBJ_TYPE, ARB_OMM_SERVICE_PID, __func__, __LINE__);
        if (ans == nullptr) {
            return -1;
        }
        (void)MSGOBJ_SetRecordOpcodeSub(ans, 0, seen.opcode, __func__, __LINE__);
        bool answering = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(seen);
            answering = answer_;
            if (seen.opcode == ARB_OMM_OP_GET_CERT) {
                for (const auto &[id, text] : strings_) {
                    (void)MSGOBJ_SetItemStringSub(ans, 0, id, text.c_str(), __func__, __LINE__);
                }
            }
            if (result_) {
                (void)MSGOBJ_SetItemUnsignedSub(ans, 0, ARB_OMM_ITEM_RESULT, *result_, 4, MSGOBJ_ITEM_UNSIGNED,
                                                __func__, __LINE__);
            }
        }
        u32 size = 0;
        void *ack = nullptr;
        if (answering && MSGOBJ_GetObjInfoSub(ans, &size, nullptr, nullptr, __func__, __LINE__) == MSG_OK) {
            ack = MSG_AllocMsgSub(size, ARB_OMM_SERVICE_PID, __func__, __LINE__);
        }
        if (ack != nullptr && MSGOBJ_EncodeSub(ans, ack, size, __func__, __LINE__) == MSG_OK) {
            MSG_INFO_S ackInfo{};
            ackInfo.opcode = ARB_OMM_HDR_OPCODE;
            ackInfo.bodySize = size;
            (void)MSG_SendAckMsg(msg, ack, &ackInfo);
        } else if (ack != nullptr) {
            (void)MSG_FreeMsg(ack);
        }
        MSGOBJ_DestroySub(ans, __func__, __LINE__);
        return 0;
    }

    std::mutex mu_;
    bool answer_ = true;
    std::optional<u32> result_;
    std::map<u32, std::string> strings_;
    std::vector<ServiceRequest> requests_;
};

} // namespace agenttest
