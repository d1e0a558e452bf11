/*
 * Test access to an engine's link table: LinkOf bounds a link number to the table, opening fills a
 * free block as adding a link would, and removing only changes the marker of a used block.
 */
#include "q922/df_q922_proc_testing.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

LC_LINK_CB_S *LinkOf(LC_CORE_S *core, u32 linkNo)
{
    // Number 0 is refused, as is any number at or past uiMaxLinks, so valid numbers run
    // 1..uiMaxLinks-1.
    if (core == nullptr || core->pstLinks == nullptr || linkNo == 0 || linkNo >= core->uiMaxLinks) {
        return nullptr;
    }
    return &core->pstLinks[linkNo];
}

} // namespace

LC_LINK_CB_S *_LC_ProcLinkForTest(LC_CORE_S *core, u16 linkNo)
{
    return LinkOf(core, linkNo);
}

i32 _LC_ProcLinkOpenForTest(LC_CORE_S *core, u16 linkNo, u16 localEthType, u16 peerEthType)
{
    LC_LINK_CB_S *lk = LinkOf(core, linkNo);
    if (lk == nullptr || lk->uiMarker != LC_CB_FREE) {
        return DF_ERR;
    }
    std::memset(lk, 0, sizeof(*lk));
    lk->usTrace = LC_TRACE_EVENT;
    lk->usLocalEthType = localEthType;
    if (peerEthType != 0) {
        lk->stPeer.ucType = DF_Q922_ADDR_ETH_PEER;
        // The peer's EtherType is stored in network byte order, while usLocalEthType keeps host
        // order.
        lk->stPeer.unVal.stEthPeer.usEthType = htons(peerEthType);
    }
    lk->usLocalLink = linkNo;
    lk->ucState = LC_ST_UNASSIGNED;
    lk->uiMarker = LC_CB_USED;
    core->puiMsgId[linkNo] = 0;
    return DF_OK;
}

i32 _LC_ProcLinkRemoveForTest(LC_CORE_S *core, u16 linkNo)
{
    LC_LINK_CB_S *lk = LinkOf(core, linkNo);
    if (lk == nullptr || lk->uiMarker != LC_CB_USED) {
        return DF_ERR;
    }
    lk->uiMarker = LC_CB_REMOVED;
    return DF_OK;
}
