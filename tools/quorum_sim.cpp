// arb_quorum_sim: stands in for a quorum server. It accepts TLS links only from clients whose
// certificate its CA vouches for, and answers every arbitration data message with a reply that
// the agent accepts (or, when told, with one it must drop, or with the request's own bytes).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ossl_ptr.h"
#include "sim_common.h"
#include "tool_args.h"

namespace {

using sim::Bytes;
using sim::Out;

// Beyond what either side of the agent ever frames (a 64 KiB header plus a 1 KiB area); larger
// lengths are a broken peer and would only make the buffer grow.
constexpr u64 kMaxFrame = 128u * 1024u;
// At this many clients, Run gives the listener fd -1 in the poll set and AcceptAll stops
// accepting, so further connections wait until a client leaves.
constexpr size_t kMaxClients = 512;
// A client that does not read its replies stops being read once this much waits for it.
constexpr size_t kOutLimit = 1u << 20;
// Size of the stack buffer that each SSL_read in ReadSome fills.
constexpr size_t kReadChunk = 16 * 1024;
// Rounds of read-then-write per wake-up, so one busy client cannot starve the others.
constexpr int kServiceRounds = 32;
// Default for --reply-size, which Answer passes to BuildValidDataMsg.
constexpr u32 kDefaultReplySize = 80;

constexpr const char *kUsage =
    "usage: arb_quorum_sim --cert FILE --key FILE --ca FILE [--key-pass TEXT] [--port N]\n"
    "                      [--bind ADDR] [--invalid] [--echo] [--reply-size N] [--quiet]\n"
    "                      [--stdin-eof-exit] [-h]\n"
    "  TLS (1.2 or later) server with mutual authentication: a client must present a certificate\n"
    "  that --ca verifies. Prints \"LISTENING PORT n\" (--port 0, the default, picks a free port)\n"
    "  and \"READY\". Every arbitration data message (24-byte header, then hdrLen + dataLen - 24\n"
    "  bytes) is answered: by default with a valid reply (same msgSn, result 0, about --reply-size\n"
    "  bytes, default 80); with --invalid by a reply whose item fails validation; with --echo by\n"
    "  the received bytes unchanged. --quiet drops the line printed per message.\n"
    "  Commands on stdin: invalid on|off, echo on|off, quiet on|off, close-all, status, help, quit\n";

// Filled by ApplyOption; ParseArgs then requires cert, key and ca to be non-empty.
struct Options {
    std::string cert;
    std::string key;
    std::string ca;
    std::string keyPass;
    std::string bind = "127.0.0.1";
    u16 port = 0;
    bool invalid = false;
    bool echo = false;
    bool quiet = false;
    bool stdinEofExit = false;
    u32 replySize = kDefaultReplySize;
};

// These values are indices into kOptions, and ApplyOption switches on them, so the enum and the
// table must keep the same order.
enum QuorumSimOption : size_t { kOptCert, kOptKey, kOptCa, kOptKeyPass, kOptPort, kOptBind, kOptReplySize,
                                 kOptInvalid, kOptEcho, kOptQuiet, kOptStdinEofExit };
constexpr toolargs::Option kOptions[] = {
    {"cert", 0, true},         {"key", 0, true},        {"ca", 0, true},     {"key-pass", 0, true},
    {"port", 'p', true},       {"bind", 'b', true},     {"reply-size", 0, true},
    {"invalid", 0, false},     {"echo", 0, false},      {"quiet", 0, false}, {"stdin-eof-exit", 0, false},
};

// Returns false for an unparsable number, a port above 65535 or an unknown index. Port 0 is
// accepted, and any u32 is taken as the reply size.
bool ApplyOption(size_t index, const char *value, Options *opt)
{
    u32 v = 0;
    switch (index) {
    case kOptCert:
        opt->cert = value;
        return true;
    case kOptKey:
        opt->key = value;
        return true;
    case kOptCa:
        opt->ca = value;
        return true;
    case kOptKeyPass:
        opt->keyPass = value;
        return true;
    case kOptPort:
        if (!sim::ParseU32(value, &v) || v > 65535) {
            return false;
        }
        opt->port = static_cast<u16>(v);
        return true;
    case kOptBind:
        opt->bind = value;
        return true;
    case kOptReplySize:
        return sim::ParseU32(value, &opt->replySize);
    case kOptInvalid:
        opt->invalid = true;
        return true;
    case kOptEcho:
        opt->echo = true;
        return true;
    case kOptQuiet:
        opt->quiet = true;
        return true;
    case kOptStdinEofExit:
        opt->stdinEofExit = true;
        return true;
    default:
        return false;
    }
}

// The options in opt, then the three files the server cannot do without.
toolargs::Result ParseArgs(int argc, char **argv, Options *opt)
{
    const toolargs::Result parsed = toolargs::Parse(
        argc, argv, kOptions, [opt](size_t index, const char *value) { return ApplyOption(index, value, opt); });
    // The required files are checked only after a clean parse, so a help request still returns
    // kHelp without them.
    if (parsed == toolargs::Result::kOk && (opt->cert.empty() || opt->key.empty() || opt->ca.empty())) {
        return toolargs::Result::kBad;
    }
    return parsed;
}

using SslCtxPtr = OsslSslCtxPtr;
using SslPtr = OsslSslPtr;
using X509Ptr = OsslCertPtr;

// The text of the oldest queued OpenSSL error, or fallback; empties the queue.
std::string TakeSslError(const char *fallback)
{
    // ERR_get_error takes the oldest entry. ERR_clear_error then drops the rest, so the next
    // OpenSSL call starts with an empty queue.
    const unsigned long code = ERR_get_error();
    std::string text = fallback;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        text = buf;
    }
    ERR_clear_error();
    return text;
}

// The outcome of one handshake, read or write call, reduced to what the poll loop needs.
enum class Io { Ok, WantRead, WantWrite, Closed, Error };

// The one place where OpenSSL's results are interpreted.
Io Classify(SSL *ssl, int ret)
{
    // A positive result means success for SSL_do_handshake, SSL_read and SSL_write alike.
    if (ret > 0) {
        return Io::Ok;
    }
    switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
        return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return Io::Closed;
    case SSL_ERROR_SYSCALL:
        // A syscall error with no queued OpenSSL error and errno 0, ECONNRESET or EPIPE is treated
        // as the peer going away. This only holds because Handshake, ReadSome and Flush clear the
        // queue and errno before each call.
        return ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET || errno == EPIPE) ? Io::Closed
                                                                                            : Io::Error;
    default:
        return Io::Error;
    }
}

SslCtxPtr MakeServerCtx(const Options &opt, std::string *err)
{
    // The queue is cleared so that TakeSslError reports only errors from the calls below.
    ERR_clear_error();
    // On every early return the smart pointer frees the context.
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        *err = "SSL_CTX_new() failed: " + TakeSslError("?");
        return nullptr;
    }
    SSL_CTX *c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
        *err = "SSL_CTX_set_min_proto_version() failed: " + TakeSslError("?");
        return nullptr;
    }
    if (!opt.keyPass.empty()) {
        // The default password callback takes the user data as the password.
        SSL_CTX_set_default_passwd_cb_userdata(c, const_cast<char *>(opt.keyPass.c_str()));
    }
    // The chain file gives the server certificate followed by any intermediates sent to clients.
    if (SSL_CTX_use_certificate_chain_file(c, opt.cert.c_str()) != 1) {
        *err = "cannot load certificate " + opt.cert + ": " + TakeSslError("?");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(c, opt.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        *err = "cannot load key " + opt.key + ": " + TakeSslError("?");
        return nullptr;
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        *err = "key does not match the certificate: " + TakeSslError("?");
        return nullptr;
    }
    if (SSL_CTX_load_verify_locations(c, opt.ca.c_str(), nullptr) != 1) {
        *err = "cannot load CA " + opt.ca + ": " + TakeSslError("?");
        return nullptr;
    }
    // These CA names go into the certificate request. If the file yields none, no list is set, and
    // verification still uses the CA loaded above.
    if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(opt.ca.c_str()); names != nullptr) {
        SSL_CTX_set_client_CA_list(c, names);
    }
    // With these flags a handshake fails when the client sends no certificate or one the CA does
    // not verify. No callback is given, so OpenSSL's default verification decides.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Partial writes let SSL_write return after part of the queued data, which Flush consumes
    // piece by piece. Moving-buffer mode lets a retried write pass a different address than the
    // attempt that asked to be retried.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ERR_clear_error();
    return ctx;
}

// The server name the client's hello carried, "-" for none; anything but printable ASCII is
// shown as '?', so that a hostile name cannot forge output lines.
std::string ServerName(SSL *ssl)
{
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr || *name == '\0') {
        return "-";
    }
    std::string out;
    // The name is capped at 255 characters. Space, control characters and bytes from 0x7F up
    // (negative when char is signed) all become '?'.
    for (const char *p = name; *p != '\0' && out.size() < 255; ++p) {
        out.push_back(*p > ' ' && *p < 0x7F ? *p : '?');
    }
    return out;
}

std::string PeerCommonName(SSL *ssl)
{
    // get1 returns a counted reference, which X509Ptr releases.
    X509Ptr cert(SSL_get1_peer_certificate(ssl));
    if (!cert) {
        return "-";
    }
    char cn[256] = {};
    // Returns "?" when the subject has no common name; a longer name is cut to fit the buffer.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof(cn)) < 0) {
        return "?";
    }
    return cn;
}

// Per-connection state, owned by clients_ through unique_ptr, so references such as Service's
// Client& do not depend on where the vector keeps its elements.
struct Client {
    u32 id = 0;
    sim::UniqueFd fd;
    SslPtr ssl;
    std::string peer;
    // Set by Handshake on success; EventsOf and Service branch on it.
    bool up = false;
    bool readWantsWrite = false;  // the last read or handshake step waits for the socket to drain
    bool writeWantsWrite = false; // the last write could not finish
    bool again = false;           // decrypted bytes are left that no socket event will announce
    // Set by Close. The entry stays in clients_ until the erase_if in Run or the clear in
    // close-all.
    bool closed = false;
    // Decrypted bytes not yet forming a complete frame; ParseFrames removes the frames it answers.
    Bytes in;
    // Replies waiting for Flush. ReadSome stops reading once this holds kOutLimit bytes.
    sim::SendQueue out{kOutLimit * 2};
    // Frames answered on this connection, reported when it closes.
    u64 messages = 0;
};

// A single-threaded poll server. Run waits on the signal descriptor, the listener, stdin and every
// client. Service drives each client through Handshake, then ReadSome, where ParseFrames hands
// each complete frame to Answer, which queues the reply. Flush then writes the queued replies.
class QuorumSim {
public:
    explicit QuorumSim(const Options &opt) : opt_(opt), invalid_(opt.invalid), echo_(opt.echo), quiet_(opt.quiet) {}
    int Run();

private:
    void AcceptAll();
    void Service(Client &c);
    bool Handshake(Client &c);
    void ReadSome(Client &c, bool *progress);
    void Flush(Client &c);
    void ParseFrames(Client &c);
    void Answer(Client &c, const u8 *msg, size_t len);
    void Close(Client &c, const std::string &reason, bool notify);
    void ReadStdin();
    void Execute(const std::vector<std::string> &w);
    short EventsOf(const Client &c) const;

    Options opt_;
    // Copies of the option flags that the stdin commands toggle at run time; opt_ keeps the values
    // given at start.
    bool invalid_;
    bool echo_;
    bool quiet_;
    SslCtxPtr ctx_;
    sim::UniqueFd listener_;
    sim::UniqueFd signals_;
    bool stdinOpen_ = true;
    sim::LineReader stdinLines_;
    // Complete stdin lines waiting to run; lines after a quit stay here unexecuted.
    std::deque<std::string> commands_;
    std::vector<std::unique_ptr<Client>> clients_;
    // Client ids start at 1 and rise with each accepted connection, including refused ones.
    u32 nextId_ = 1;
    u64 answered_ = 0;
    bool quit_ = false;
};

int QuorumSim::Run()
{
    std::string err;
    ctx_ = MakeServerCtx(opt_, &err);
    if (!ctx_) {
        sim::Err("arb_quorum_sim: %s", err.c_str());
        return sim::kExitRuntime;
    }
    // The stop signals arrive as a readable descriptor, polled at fds[0] together with everything
    // else.
    signals_.Reset(sim::InstallStopSignals());
    if (!signals_.Valid()) {
        sim::Err("arb_quorum_sim: cannot take the stop signals: %s", std::strerror(errno));
        return sim::kExitRuntime;
    }
    u16 bound = 0;
    // bound receives the port actually taken, which differs from opt_.port when that is 0.
    listener_ = sim::Listen(opt_.bind, opt_.port, &bound, &err);
    if (!listener_.Valid()) {
        sim::Err("arb_quorum_sim: %s", err.c_str());
        return sim::kExitRuntime;
    }
    // Printed only once the socket listens, so a reader waiting for this line can connect at once.
    Out("LISTENING PORT %u", static_cast<unsigned>(bound));
    Out("READY %s:%u mode=%s", opt_.bind.c_str(), static_cast<unsigned>(bound),
        echo_ ? "echo" : (invalid_ ? "invalid" : "valid"));

    std::vector<pollfd> fds;
    // Layout of fds: 0 is the signals, 1 the listener, 2 stdin, then one entry per client in
    // clients_ order, so fds[kFixed + i] belongs to clients_[i].
    constexpr size_t kFixed = 3;
    while (!quit_) {
        if (!stdinOpen_ && opt_.stdinEofExit) {
            break;
        }
        fds.clear();
        fds.push_back({signals_.Get(), POLLIN, 0});
        // An fd of -1 makes poll ignore the entry, so nothing is accepted while kMaxClients are
        // connected.
        fds.push_back({clients_.size() < kMaxClients ? listener_.Get() : -1, POLLIN, 0});
        fds.push_back({stdinOpen_ ? STDIN_FILENO : -1, POLLIN, 0});
        bool again = false;
        for (const auto &c : clients_) {
            fds.push_back({c->fd.Get(), EventsOf(*c), 0});
            again = again || c->again;
        }
        // A client with decrypted bytes still inside OpenSSL makes poll return at once, since no
        // socket event would report data already read from the socket.
        const int n = poll(fds.data(), fds.size(), again ? 0 : -1);
        if (n < 0 && errno != EINTR) {
            sim::Err("arb_quorum_sim: poll() failed: %s", std::strerror(errno));
            return sim::kExitRuntime;
        }
        // After EINTR no revents are valid, so the loop starts over and rebuilds fds.
        if (n < 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0 && sim::DrainStopSignals(signals_.Get())) {
            Out("SIGNAL stopping");
            break;
        }
        // Clients first: the ones accepted below have no slot in fds yet.
        const size_t polled = fds.size() - kFixed;
        // polled is taken before any accept, and nothing is added or removed until the erase_if
        // below, so the indices stay aligned.
        for (size_t i = 0; i < polled; ++i) {
            Client &c = *clients_[i];
            if (fds[kFixed + i].revents != 0 || c.again) {
                Service(c);
            }
        }
        // Closed clients are removed only after the loop, so a Close inside Service never shifts
        // the indices being walked.
        std::erase_if(clients_, [](const std::unique_ptr<Client> &c) { return c->closed; });
        if ((fds[1].revents & POLLIN) != 0) {
            AcceptAll();
        }
        // Hang-up and error events also go to ReadStdin. Its read then returns 0 or fails, and
        // stdin is marked closed and leaves the poll set.
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            ReadStdin();
        }
    }
    for (auto &c : clients_) {
        // Every client still listed gets a close_notify attempt if its handshake completed.
        Close(*c, "server stopping", true);
    }
    Out("BYE answered=%llu", static_cast<unsigned long long>(answered_));
    return sim::kExitOk;
}

short QuorumSim::EventsOf(const Client &c) const
{
    short ev = 0;
    if (!c.up) {
        // During the handshake, poll asks for the one direction OpenSSL last wanted; false covers
        // both a fresh connection and a WantRead.
        return c.readWantsWrite ? POLLOUT : POLLIN;
    }
    // Reading stops while the client leaves its replies unread; a write blocked on a read (the
    // peer's key update) still needs POLLIN.
    if (c.out.Size() < kOutLimit || !c.writeWantsWrite) {
        // Example: with 1 MiB or more queued and the last write blocked on WANT_WRITE, only
        // POLLOUT is asked. When the write waits on WANT_READ, writeWantsWrite is false and POLLIN
        // stays on.
        ev |= POLLIN;
    }
    if (c.readWantsWrite || c.writeWantsWrite) {
        ev |= POLLOUT;
    }
    return ev;
}

void QuorumSim::AcceptAll()
{
    // At most 32 accepts per wake-up. The first failing accept4, including the nonblocking
    // listener having nothing left, ends the loop.
    for (int i = 0; i < 32 && clients_.size() < kMaxClients; ++i) {
        sim::UniqueFd fd(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.Valid()) {
            return;
        }
        auto c = std::make_unique<Client>();
        c->id = nextId_++;
        c->peer = sim::PeerName(fd.Get());
        c->ssl.reset(SSL_new(ctx_.get()));
        // On failure the new client is dropped at the continue and its id is used up.
        if (!c->ssl || SSL_set_fd(c->ssl.get(), fd.Get()) != 1) {
            Out("CLIENT %u REFUSED peer=%s reason=%s", c->id, c->peer.c_str(), TakeSslError("SSL_new failed").c_str());
            continue;
        }
        // Makes SSL_do_handshake run the server side of the handshake.
        SSL_set_accept_state(c->ssl.get());
        // The SSL object keeps the descriptor number taken from fd.Get(); moving its owner does
        // not change that number.
        c->fd = std::move(fd);
        Out("CLIENT %u CONNECTED peer=%s", c->id, c->peer.c_str());
        clients_.push_back(std::move(c));
    }
}

void QuorumSim::Service(Client &c)
{
    // Cleared first; it is set again only when the rounds run out.
    c.again = false;
    // A handshake that completes here falls through to reading in the same call.
    if (!c.up && !Handshake(c)) {
        return;
    }
    // Each round reads until blocked or until the reply queue is full, then writes. The loop ends
    // as soon as a round reads nothing new.
    for (int round = 0; round < kServiceRounds && !c.closed; ++round) {
        bool progress = false;
        ReadSome(c, &progress);
        if (c.closed) {
            return;
        }
        Flush(c);
        if (!progress || c.closed) {
            return;
        }
    }
    // Out of rounds with more to do: come back without waiting for the socket.
    c.again = !c.closed && SSL_has_pending(c.ssl.get()) == 1;
}

// True once the handshake is complete.
bool QuorumSim::Handshake(Client &c)
{
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_do_handshake(c.ssl.get());
    switch (Classify(c.ssl.get(), ret)) {
    case Io::Ok:
        c.up = true;
        c.readWantsWrite = false;
        Out("CLIENT %u TLS UP version=%s cn=%s sni=%s", c.id, SSL_get_version(c.ssl.get()),
            PeerCommonName(c.ssl.get()).c_str(), ServerName(c.ssl.get()).c_str());
        return true;
    case Io::WantRead:
        c.readWantsWrite = false;
        return false;
    case Io::WantWrite:
        c.readWantsWrite = true;
        return false;
    case Io::Closed:
    case Io::Error:
        break;
    }
    // The reason is the queued OpenSSL error if there is one, else the errno text, else
    // "connection closed".
    std::string reason = TakeSslError(errno != 0 ? std::strerror(errno) : "connection closed");
    const long verify = SSL_get_verify_result(c.ssl.get());
    // Adds why the client certificate failed verification, for example when it is not signed by
    // --ca.
    if (verify != X509_V_OK) {
        reason += std::string(" (verify: ") + X509_verify_cert_error_string(verify) + ")";
    }
    Out("CLIENT %u TLS FAIL reason=%s", c.id, reason.c_str());
    // No close_notify for a connection whose handshake never completed; Close would skip it
    // anyway, since up is false.
    Close(c, "TLS failure", false);
    return false;
}

void QuorumSim::ReadSome(Client &c, bool *progress)
{
    // Reset so that a stale WANT_WRITE from an earlier read does not keep POLLOUT on.
    c.readWantsWrite = false;
    // Reading stops while kOutLimit bytes wait. If that already holds on entry, nothing is read,
    // progress stays false and Service returns after one Flush.
    while (c.out.Size() < kOutLimit) {
        u8 buf[kReadChunk];
        ERR_clear_error();
        errno = 0;
        const int ret = SSL_read(c.ssl.get(), buf, static_cast<int>(sizeof(buf)));
        switch (Classify(c.ssl.get(), ret)) {
        case Io::Ok:
            c.in.insert(c.in.end(), buf, buf + ret);
            *progress = true;
            // Frames are parsed after every chunk, so replies queue at once and can reach the
            // limit that ends this loop.
            ParseFrames(c);
            if (c.closed) {
                return;
            }
            continue;
        case Io::WantRead:
            return;
        case Io::WantWrite:
            c.readWantsWrite = true;
            return;
        case Io::Closed:
            Close(c, "closed by peer", false);
            return;
        case Io::Error:
            Close(c, "read failed: " + TakeSslError(std::strerror(errno)), false);
            return;
        }
    }
}

void QuorumSim::Flush(Client &c)
{
    c.writeWantsWrite = false;
    while (!c.out.Empty()) {
        ERR_clear_error();
        errno = 0;
        // SSL_write takes an int length, so the length is capped at INT_MAX.
        const int len = static_cast<int>(std::min<size_t>(c.out.Size(), INT_MAX));
        const int ret = SSL_write(c.ssl.get(), c.out.Front(), len);
        switch (Classify(c.ssl.get(), ret)) {
        case Io::Ok:
            c.out.Consume(static_cast<size_t>(ret));
            continue;
        case Io::WantRead:
            // writeWantsWrite stays false here, so EventsOf keeps POLLIN for the read this write
            // waits on.
            return;
        case Io::WantWrite:
            c.writeWantsWrite = true;
            return;
        case Io::Closed:
            Close(c, "closed by peer", false);
            return;
        case Io::Error:
            Close(c, "write failed: " + TakeSslError(std::strerror(errno)), false);
            return;
        }
    }
}

void QuorumSim::ParseFrames(Client &c)
{
    size_t pos = 0;
    // A full header must be buffered before the two lengths can be read.
    while (c.in.size() - pos >= ARB_DATA_HDR_LEN) {
        const ArbDataMsgHdr hdr = sim::LoadDataHdr(c.in.data() + pos, c.in.size() - pos);
        // The sum is taken as u64 so it cannot wrap. Example: hdrLen 24 and dataLen 56 give 80;
        // with only 60 bytes buffered, the loop breaks and waits for more.
        const u64 total = u64{hdr.hdrLen} + hdr.dataLen;
        // A total below the header length would never move pos forward; a total above kMaxFrame
        // closes the whole connection.
        if (total < ARB_DATA_HDR_LEN || total > kMaxFrame) {
            Out("CLIENT %u BAD LENGTH hdrLen=%u dataLen=%u limit=%llu", c.id, static_cast<unsigned>(hdr.hdrLen),
                hdr.dataLen, static_cast<unsigned long long>(kMaxFrame));
            Close(c, "bad length", false);
            return;
        }
        if (c.in.size() - pos < total) {
            break;
        }
        Answer(c, c.in.data() + pos, static_cast<size_t>(total));
        pos += static_cast<size_t>(total);
    }
    // All answered frames are removed in one erase; a partial frame stays at the front for the
    // next chunk.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
}

void QuorumSim::Answer(Client &c, const u8 *msg, size_t len)
{
    const ArbDataMsgHdr req = sim::LoadDataHdr(msg, len);
    Bytes reply;
    const char *kind = "valid";
    // Echo is checked first, so it wins over invalid, matching the order in the printed mode
    // strings.
    if (echo_) {
        reply.assign(msg, msg + len);
        kind = "echo";
    } else {
        sim::DataMsgFields fields;
        fields.ver = req.ver;
        fields.cmdType = req.cmdType;
        // An operation the agent does not know would make even a well-formed reply invalid.
        fields.op = req.op <= ARB_DATA_OP_MAX ? req.op : ARB_OP_DATA_TO_QUORUM;
        fields.msgSn = req.msgSn;
        // Every non-echo reply carries result 0, including the invalid one.
        fields.result = 0;
        if (invalid_) {
            reply = sim::BuildInvalidDataMsg(fields);
            kind = "invalid";
        } else {
            reply = sim::BuildValidDataMsg(fields, opt_.replySize);
        }
    }
    // Only queued here; Flush writes it later in the same Service call.
    c.out.Push(reply);
    ++c.messages;
    ++answered_;
    if (!quiet_) {
        Out("CLIENT %u MSG %s len=%zu reply=%s replyLen=%zu", c.id, sim::DescribeDataHdr(req).c_str(), len, kind,
            reply.size());
    }
}

void QuorumSim::Close(Client &c, const std::string &reason, bool notify)
{
    // Repeated calls do nothing, so the first reason is the one printed.
    if (c.closed) {
        return;
    }
    // Only after a completed handshake, since before that no TLS session exists to notify.
    if (notify && c.up) {
        // One attempt at close_notify; a peer that does not read it learns from the FIN.
        ERR_clear_error();
        (void)SSL_shutdown(c.ssl.get());
        // Clears anything SSL_shutdown queued, so that it is not reported for another client.
        ERR_clear_error();
    }
    c.closed = true;
    // The SSL object is freed before the descriptor closes, while the number it holds still
    // belongs to this connection.
    c.ssl.reset();
    c.fd.Reset();
    Out("CLIENT %u CLOSED reason=%s messages=%llu", c.id, reason.c_str(), static_cast<unsigned long long>(c.messages));
}

void QuorumSim::ReadStdin()
{
    // stdin stays blocking (its mode is shared with whoever started us); poll reported it
    // readable, so one read returns at once.
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    // n == 0 is end of file; any read error other than those above is treated the same way.
    if (n > 0) {
        stdinLines_.Feed(buf, static_cast<size_t>(n), &commands_);
    } else {
        std::string rest;
        // A final line without a newline still runs as a command.
        if (stdinLines_.TakeRest(&rest)) {
            commands_.push_back(rest);
        }
        // Taken out of the poll set from now on; with --stdin-eof-exit, Run leaves its loop on the
        // next turn.
        stdinOpen_ = false;
        Out("STDIN EOF%s", opt_.stdinEofExit ? " exiting" : "");
    }
    // Stops at quit, so later lines are not run.
    while (!commands_.empty() && !quit_) {
        const std::vector<std::string> words = sim::SplitWords(commands_.front());
        commands_.pop_front();
        // Lines whose first word starts with '#' are skipped as comments; blank lines give no
        // words.
        if (!words.empty() && words[0][0] != '#') {
            Execute(words);
        }
    }
}

void QuorumSim::Execute(const std::vector<std::string> &w)
{
    const std::string &cmd = w[0];
    const bool toggle = cmd == "invalid" || cmd == "echo" || cmd == "quiet";
    if (toggle) {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
            Out("ERR usage: %s on|off", cmd.c_str());
            return;
        }
        // The reference selects the member that the command names.
        bool &flag = cmd == "invalid" ? invalid_ : (cmd == "echo" ? echo_ : quiet_);
        flag = w[1] == "on";
        Out("OK %s %s", cmd.c_str(), w[1].c_str());
        return;
    }
    if (cmd == "close-all") {
        const size_t count = clients_.size();
        for (auto &c : clients_) {
            // Clearing the vector right after is possible because ReadStdin runs after Run's
            // service loop, and fds is rebuilt on the next turn.
            Close(*c, "closed by command", true);
        }
        clients_.clear();
        Out("OK close-all clients=%zu", count);
        return;
    }
    if (cmd == "status") {
        size_t up = 0;
        for (const auto &c : clients_) {
            up += c->up ? 1 : 0;
        }
        Out("STATUS clients=%zu tls-up=%zu answered=%llu mode=%s", clients_.size(), up,
            static_cast<unsigned long long>(answered_), echo_ ? "echo" : (invalid_ ? "invalid" : "valid"));
        return;
    }
    if (cmd == "help") {
        std::fputs(kUsage, stdout);
        std::fflush(stdout);
        return;
    }
    // Both "quit" and "exit" end the loop in Run, which then closes the remaining clients.
    if (cmd == "quit" || cmd == "exit") {
        quit_ = true;
        return;
    }
    Out("ERR unknown command: %s", cmd.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    const toolargs::Result parsed = ParseArgs(argc, argv, &opt);
    if (parsed != toolargs::Result::kOk) {
        // A help request prints the usage to stdout and exits with kExitOk; any other failure
        // prints it to stderr with kExitUsage.
        const bool help = parsed == toolargs::Result::kHelp;
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? sim::kExitOk : sim::kExitUsage;
    }
    QuorumSim simulator(opt);
    return simulator.Run();
}
