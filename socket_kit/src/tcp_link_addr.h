// Binary socket addresses of the kit and their conversions from and to the host's text record.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "tcp_link.h"

// A binary socket address with room for IPv6; compared as a whole record.
union TcpLinkSockAddr {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};

// Conversions between the host's text record and binary socket addresses: 0 or -1.
i32 tcpLinkAddrInfo2Su(const TcpLinkAddr *addr, TcpLinkSockAddr *su);
i32 tcpLinkSu2AddrInfo(TcpLinkAddr *addr, const TcpLinkSockAddr *su);
bool tcpLinkSuEqual(const TcpLinkSockAddr *a, const TcpLinkSockAddr *b);
