#include "arb_user_certificate.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "arb_agent_wire.h"
#include "arb_log_limiter.h"
#include "arb_user_certificate_state.h"
#include "arb_user_dispatch.h"
#include "arb_user_log.h"
#include "arb_user_omm_adapter.h"
#include "lvos.h"
#include "ossl_ptr.h"
#include "tls_link.h"

namespace {

enum : u32 {
    EV_POOL = ARB_LOG_EV_CERT,
    EV_THREAD,
    EV_INIT_TASK,
    EV_ALLOC,
    EV_EVENT_INVALID,
    EV_LIST_NODE_NULL,
    EV_OPCODE_INVALID,
    EV_UPDATE,
    EV_UPDATE_INVALID,
    EV_UPDATE_RETRY,
    EV_UPDATE_OK,
    EV_UPDATE_KIT,
    EV_INVALID,
    EV_REPORT_EVENT,
    EV_REPORT_ALLOC,
    EV_TYPE_NULL,
    EV_TYPE_CONVERT,
    EV_TYPE_LOAD,
    EV_TYPE_NAME,
    EV_TYPE_CN,
    EV_LOAD_BUF,
    EV_LOAD_OPEN,
    EV_LOAD_READ,
    EV_LOAD_DECODE,
    EV_CHECK_INFO,   // the peer check moved to the bridge, which writes these two numbers
    EV_CHECK_OPCODE,
    EV_SUPPRESSED,
    EV_CONTEXT_NULL,
};

struct EventRow {
    u32 event;
    u32 opCode;
};
constexpr EventRow s_eventTable[] = {
    {0, ARB_CERT_OP_UPDATE},
    {1, ARB_CERT_OP_INVALID},
    {2, ARB_CERT_OP_INVALID},
};

ArbCertState s_cert;

// A work record from pool 3, in the state allocArbContext gives pool-0 records.
ArbUserContext *AllocCertContext(u32 opCode)
{
    auto *context = static_cast<ArbUserContext *>(allocRepMem(ARB_MEM_ID_CERT, sizeof(ArbUserContext)));
    if (context == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_ALLOC, "Alloc arb context failed.");
        return nullptr;
    }
    context->listNode.next = reinterpret_cast<ArbListNode *>(ARB_LIST_POISON_NEXT);
    context->listNode.prev = reinterpret_cast<ArbListNode *>(ARB_LIST_POISON_PREV);
    context->opCode = opCode;
    context->msgLen = 0;
    context->reqMsg = nullptr;
    return context;
}

void SetCertType(u32 type)
{
    if (g_arbCertType.exchange(type) != type) {
        tcpTlsSetCertType(type);
    }
}

// The records hold the key's password: nothing of them is kept longer than needed.
void WipeCertInfo(TcpTlsCertInfo *info)
{
    OPENSSL_cleanse(info, sizeof(*info));
}

struct RepMemFree {
    void operator()(u8 *p) const { (void)freeRepMem(p); }
};
using RepBuf = std::unique_ptr<u8, RepMemFree>;
struct FileClose {
    void operator()(std::FILE *f) const { (void)std::fclose(f); }
};
using X509Ptr = OsslCertPtr;

// The first ARB_CERT_FILE_MAX bytes of path in a pool-3 buffer: the buffer and *len, or null
// after an ERROR record.
RepBuf ReadCertFile(const char *path, u32 *len)
{
    RepBuf buf(static_cast<u8 *>(allocRepMem(ARB_MEM_ID_CERT, ARB_CERT_FILE_MAX)));
    if (buf == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_LOAD_BUF, "Failed to alloc certbuff.");
        return nullptr;
    }
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path, "rbe"));
    if (file == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_LOAD_OPEN, "Failed to open certfile(%s).", path);
        return nullptr;
    }
    const size_t got = std::fread(buf.get(), 1, ARB_CERT_FILE_MAX, file.get());
    if (got == 0) {
        ARB_LOG(DF_LOG_ERROR, EV_LOAD_READ, "Failed to read certfile(%s).", path);
        return nullptr;
    }
    *len = static_cast<u32>(got);
    return buf;
}

// Hands the fetched material to the kit: true when it was installed. The kit takes its own copy
// of what it needs; the password goes as soon as it has.
bool InstallFetched()
{
    s_cert.installed = s_cert.fetched;
    WipeCertInfo(&s_cert.fetched);
    const i32 loaded = tlsCertEventHandle(EVENT_TLS_CERT_REPLACE, &s_cert.installed);
    OPENSSL_cleanse(s_cert.installed.keyPasswd, sizeof(s_cert.installed.keyPasswd));
    if (loaded == DF_OK) {
        return true;
    }
    // One record per attempt: attempts are seconds apart.
    ARB_LOG(DF_LOG_ERROR, EV_UPDATE_KIT, "Arb user certificate load failed. result: %d.", loaded);
    return false;
}

// Whether any slot of the kit's context pool still holds contexts new TLS links can take: a
// replacement that could not even build its contexts leaves the previous material in place.
bool KitHoldsMaterial()
{
    for (u32 slot = 0; slot < TCP_TLS_CTX_SLOT_NUM; ++slot) {
        TcpTlsCtxSlotView view{};
        tcpTlsCtxSlotGet(slot, &view);
        if (view.valid != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

ArbUserThread &g_arbCertTaskThread = s_cert.taskThread;
std::atomic<u32> &g_arbCertType = s_cert.certType;

ArbCertState &arbCertState(void)
{
    return s_cert;
}

// ---------------------------------------------------------------------------------------------
// Start and intake

i32 certModuleInit(void)
{
    arbOmmSetCertEventSink(receiveCertificateEvent);
    arbOmmSetRegisteredSink(arbCertOmmRegistered);
    if (createRepMemPartition("ARB_USER_CERT", ARB_MEM_ID_CERT, ARB_MEM_CERT_POOL_SIZE) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_POOL, "Create arb user cert mem pool failed.");
        return DF_ERR;
    }
    s_cert.retryFirstMs.store(arbReadPeriodSetting(ARB_CERT_RETRY_FIRST_ENV, s_cert.retryFirstMs.load(), ARB_CERT_RETRY_MIN_MS,
                                              ARB_CERT_RETRY_FIRST_MS));
    s_cert.retryLaterMs.store(arbReadPeriodSetting(ARB_CERT_RETRY_LATER_ENV, s_cert.retryLaterMs.load(), ARB_CERT_RETRY_MIN_MS,
                                              ARB_CERT_RETRY_LATER_MS));
    initTaskThread(&g_arbCertTaskThread, "ARB_USER_CERT_THREAD", arbCertTaskHandler);
    if (createTaskThread(&g_arbCertTaskThread) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_THREAD, "Create arb user cert task thread failed.");
        return DF_ERR;
    }
    if (createInitCertTask() != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_INIT_TASK, "Create init cert task failed.");
        return DF_ERR;
    }
    return DF_OK;
}

i32 createInitCertTask(void)
{
    ArbUserContext *context = AllocCertContext(ARB_CERT_OP_UPDATE);
    if (context == nullptr) {
        return DF_ERR;
    }
    scheduleTask(context, &g_arbCertTaskThread);
    return DF_OK;
}

i32 convertCertEvent(u32 event)
{
    for (const EventRow &row : s_eventTable) {
        if (row.event == event) {
            return static_cast<i32>(row.opCode);
        }
    }
    return DF_ERR;
}

void receiveCertificateEvent(u32 event)
{
    const i32 opCode = convertCertEvent(event);
    if (opCode < 0) {
        ARB_LOG(DF_LOG_ERROR, EV_EVENT_INVALID, "Invalid certificate event: %u.", event);
        return;
    }
    ArbUserContext *context = AllocCertContext(static_cast<u32>(opCode));
    if (context == nullptr) {
        return;
    }
    scheduleTask(context, &g_arbCertTaskThread);
}

void arbCertOmmRegistered(void)
{
    wakeTaskThreadPause(&g_arbCertTaskThread);
}

// ---------------------------------------------------------------------------------------------
// The certificate thread

void arbCertTaskHandler(ArbUserContext *listNode)
{
    ARB_CHECK_RET_VOID(listNode != nullptr, "((void *)0) != listNode", EV_LIST_NODE_NULL);
    switch (listNode->opCode) {
    case ARB_CERT_OP_UPDATE:
        handleCertificateUpdate(listNode);
        return;
    case ARB_CERT_OP_INVALID:
        handleCertificateInvalid(listNode);
        return;
    default:
        ARB_LOG(DF_LOG_ERROR, EV_OPCODE_INVALID, "Invalid arb cert task opcode: %u.", listNode->opCode);
        releaseArbContext(listNode);
        return;
    }
}

void handleCertificateUpdate(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_CONTEXT_NULL);
    ARB_LOG(DF_LOG_INFO, EV_UPDATE, "Arb agent handle certificate update event.");
    releaseArbContext(context);
    WipeCertInfo(&s_cert.fetched);
    WipeCertInfo(&s_cert.installed);
    u32 count = 0;
    bool toldInvalid = false;
    for (;;) {
        // Read before the attempt: a registration that comes while it runs still ends the pause.
        const u64 wakes = taskThreadPauseWakes(&g_arbCertTaskThread);
        const u32 result = getCertificateInfo(&s_cert.fetched);
        if (result == 0) {
            ARB_LOG(DF_LOG_INFO, EV_UPDATE_OK, "Get arb user certificate succeed.");
            if (InstallFetched()) {
                // Only material the kit holds lets the service drop its copy.
                getCertificatType(&s_cert.installed);
                reportCertEventToKernel(ARB_OP_CERT_LOADED);
                deleteCertificate();
                s_cert.isInitialized = 1;
                return;
            }
            // The copy stays with the service for the next attempt. When the kit was left
            // without material (the old one withdrawn, the new one not installed), no quorum
            // link can be set up: the kernel is told once per update.
            if (!toldInvalid && !KitHoldsMaterial()) {
                reportCertEventToKernel(ARB_OP_CERT_INVALID);
                toldInvalid = true;
            }
        } else if (result == ARB_CERT_RESULT_INVALID || result == ARB_CERT_RESULT_INVALID_2) {
            ARB_LOG(DF_LOG_INFO, EV_UPDATE_INVALID, "Arb user certificate is invalid.");
            (void)tlsCertEventHandle(EVENT_TLS_CERT_INVALID, nullptr);
            reportCertEventToKernel(ARB_OP_CERT_INVALID);
            s_cert.isInitialized = 1;
            ARB_LOG(DF_LOG_INFO, EV_UPDATE_INVALID,
                    "Get arb user certificate failed, not try again. result: %u, count: %u.", result, count);
            return;
        } else if (arbLogLimiterAllow(&s_cert.retryLimiter, DF_LOG_WARN, EV_SUPPRESSED)) {
            ARB_LOG(DF_LOG_WARN, EV_UPDATE_RETRY, "Get arb user certificate failed, try again. result: %u, count: %u.",
                    result, count);
        }
        if (!pauseTaskThread(&g_arbCertTaskThread,
                             s_cert.isInitialized != 0 ? s_cert.retryLaterMs.load() : s_cert.retryFirstMs.load(),
                             wakes)) {
            return;
        }
        if (count >= ARB_CERT_RETRY_LATER_MAX && s_cert.isInitialized != 0) {
            return;
        }
        ++count;
    }
}

void handleCertificateInvalid(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_CONTEXT_NULL);
    ARB_LOG(DF_LOG_INFO, EV_INVALID, "Arb agent handle certificate invalid event.");
    releaseArbContext(context);
    (void)tlsCertEventHandle(EVENT_TLS_CERT_INVALID, nullptr);
    reportCertEventToKernel(ARB_OP_CERT_INVALID);
}

void reportCertEventToKernel(u32 event)
{
    if (event != ARB_OP_CERT_LOADED && event != ARB_OP_CERT_INVALID) {
        ARB_LOG(DF_LOG_ERROR, EV_REPORT_EVENT, "Invalid cert event: %u.", event);
        return;
    }
    // No link: the kernel has always read 0 there.
    if (arbPostReportToKernel(event, 0, nullptr) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_REPORT_ALLOC, "Alloc arb event context failed.");
    }
}

// ---------------------------------------------------------------------------------------------
// Certificate type

void getCertificatType(const TcpTlsCertInfo *certInfo)
{
    ARB_CHECK_RET_VOID(certInfo != nullptr, "((void *)0) != certInfo", EV_TYPE_NULL);
    const char *certFile = certInfo->certFile;
    u32 len = 0;
    RepBuf buf = ReadCertFile(certFile, &len);
    if (buf == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_TYPE_LOAD, "Failed to load certificate(%s).", certFile);
        return;
    }
    // Read in process: no temporary file and no shell. The first certificate of the file is
    // the own one; a chain may follow it.
    OsslBioPtr bio(BIO_new_mem_buf(buf.get(), static_cast<int>(len)));
    X509Ptr cert(bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (cert == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_TYPE_CONVERT, "Change cert format PEM to DER failed. infile:%s, outfile:%s", certFile,
                "(in memory)");
        return;
    }
    const X509_NAME *issuer = X509_get_issuer_name(cert.get());
    OsslStrPtr line(issuer != nullptr ? X509_NAME_oneline(issuer, nullptr, 0) : nullptr);
    if (line == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_TYPE_NAME, "Failed to get common name from certificate(%s).", certFile);
        return;
    }
    ARB_LOG(DF_LOG_INFO, EV_TYPE_CN, "Cert CN: %s.", line.get());
    SetCertType(std::strstr(line.get(), ARB_CERT_PRODUCT_CA) != nullptr ? ARB_CERT_TYPE_PRODUCT : 0);
}

X509 *tcpTlsLoadCertificate(const char *path)
{
    if (path == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_LOAD_OPEN, "Failed to open certfile(%s).", "");
        return nullptr;
    }
    u32 len = 0;
    RepBuf buf = ReadCertFile(path, &len);
    if (buf == nullptr) {
        return nullptr;
    }
    const unsigned char *cursor = buf.get();
    X509 *cert = d2i_X509(nullptr, &cursor, static_cast<long>(len));
    if (cert == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_LOAD_DECODE, "Failed to read temp certfile(%s).", path);
    }
    return cert;
}
