// Provisional stand-in for the link operations' deletion of every TLS link, so that the context
// pool builds and runs before those operations exist. It deletes nothing: until it is replaced,
// withdrawing a slot waits only for the links that give their contexts back by themselves.
#include "tls_link_comm.h"

void tcpTlsLinkDelAll(void)
{
}
