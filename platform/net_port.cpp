// The network port: connection, Telnet/COM-PORT negotiation, line settings, reads under the
// communications timeouts, writes, purge and close, over the socket calls of net_socket.h.
#include "platform/net_port.h"

#include <cstring>

#include "platform/net_socket.h"
#include "platform/read_timeouts.h"
#include "platform/telnet.h"

namespace {

constexpr std::size_t kPendingSize = 8192;  // data that came while nobody was reading
constexpr std::size_t kChunk = 4096;        // bytes taken from the socket at a time

// An open network port. Handles point at these records; a fixed table keeps the ports free of
// heap allocation (the program holds one port at a time).
struct NetPort {
    bool used;
    bool comPort;
    bool closed;  // the server closed or reset the connection
    NetSocket socket;
    telnet::Session session{false};
    COMMTIMEOUTS timeouts;
    std::uint8_t pending[kPendingSize];
    std::size_t pendingStart;
    std::size_t pendingCount;
};

constexpr int kNetSlots = 4;
NetPort g_netPorts[kNetSlots];

NetPort* NetPortOf(HANDLE handle) {
    for (NetPort& port : g_netPorts) {
        if (port.used && static_cast<HANDLE>(&port) == handle) return &port;
    }
    return nullptr;
}

// Sends all bytes; waits for room at most timeoutMs each time (-1: no limit). False when the
// connection has failed.
bool SendAll(NetPort& port, const std::uint8_t* bytes, std::size_t count, int timeoutMs) {
    std::size_t done = 0;
    while (done < count) {
        const long n = NetSend(port.socket, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == kNetWouldBlock) {
            if (!NetWait(port.socket, true, timeoutMs)) return false;
        } else {
            port.closed = true;
            return false;
        }
    }
    return true;
}

// Results of Receive besides a count of data bytes (which may be 0: only Telnet commands came).
constexpr long kNothingYet = -1;
constexpr long kConnectionEnded = -2;

// Takes what the server has sent, at most room bytes of it, without waiting: its data bytes go
// to data, its negotiations are answered at once.
long Receive(NetPort& port, std::uint8_t* data, std::size_t room) {
    if (port.closed) return kConnectionEnded;
    std::uint8_t raw[kChunk];
    const long n = NetReceive(port.socket, raw, room < kChunk ? room : kChunk);
    if (n == kNetWouldBlock) return kNothingYet;
    if (n <= 0) {
        port.closed = true;
        return kConnectionEnded;
    }
    if (!port.comPort) {
        std::memcpy(data, raw, static_cast<std::size_t>(n));
        return n;
    }
    std::uint8_t reply[kChunk + 2];
    std::size_t dataCount = 0;
    std::size_t replyCount = 0;
    port.session.Receive(raw, static_cast<std::size_t>(n), data, &dataCount, reply, &replyCount);
    if (replyCount != 0) (void)SendAll(port, reply, replyCount, kNetNegotiationTimeoutMs);
    return static_cast<long>(dataCount);
}

// Takes what the server has sent into the pending data, without waiting. False once the
// connection has ended, or when the pending data are full.
bool ReceivePending(NetPort& port) {
    if (port.pendingCount == 0) port.pendingStart = 0;
    if (port.pendingStart + port.pendingCount == kPendingSize && port.pendingStart != 0) {
        std::memmove(port.pending, port.pending + port.pendingStart, port.pendingCount);
        port.pendingStart = 0;
    }
    const std::size_t end = port.pendingStart + port.pendingCount;
    if (end == kPendingSize) return false;
    const long n = Receive(port, port.pending + end, kPendingSize - end);
    if (n == kNothingYet) return true;
    if (n < 0) return false;
    port.pendingCount += static_cast<std::size_t>(n);
    return true;
}

// Waits until done(port) holds, taking the server's bytes into the pending data, until deadline.
// False when the time runs out, or the connection ends first.
template <typename Done>
bool AwaitServer(NetPort& port, std::int64_t deadline, Done done) {
    for (;;) {
        if (done(port)) return true;
        const int waitMs = NetMsUntil(deadline);
        if (waitMs == 0 || !NetWait(port.socket, false, waitMs)) return false;
        if (!ReceivePending(port)) return false;
    }
}

void Release(NetPort& port) {
    if (port.socket != kNoSocket) NetClose(port.socket);
    port.socket = kNoSocket;
    port.used = false;
}

}  // namespace

bool NetIsHandle(HANDLE handle) { return NetPortOf(handle) != nullptr; }

HANDLE NetCreate(LPCSTR fileName) {
    NetName name;
    if (!ParseNetName(fileName, &name)) return INVALID_HANDLE_VALUE;
    NetPort* port = nullptr;
    for (NetPort& candidate : g_netPorts) {
        if (!candidate.used) {
            port = &candidate;
            break;
        }
    }
    if (port == nullptr) return INVALID_HANDLE_VALUE;

    const NetSocket socket = NetConnect(name.host, name.port, kNetConnectTimeoutMs);
    if (socket == kNoSocket) return INVALID_HANDLE_VALUE;
    port->used = true;
    port->comPort = name.comPort;
    port->closed = false;
    port->socket = socket;
    port->session = telnet::Session(name.comPort);
    std::memset(&port->timeouts, 0, sizeof port->timeouts);
    port->pendingStart = 0;
    port->pendingCount = 0;

    if (port->comPort) {
        std::uint8_t start[16];
        if (!SendAll(*port, start, port->session.Start(start), kNetNegotiationTimeoutMs)) {
            Release(*port);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        // A server that refuses the client accepts it, sends one line of text and closes: an
        // opening closed within the grace period failed, and its text is no data.
        const std::int64_t graceEnd = NetNowMicros() + static_cast<std::int64_t>(kNetRefusalGraceMs) * 1000;
        (void)AwaitServer(*port, graceEnd, [](const NetPort&) { return false; });
        if (port->closed) {
            Release(*port);
            return INVALID_HANDLE_VALUE;
        }
    }
    return static_cast<HANDLE>(port);
}

BOOL NetSetupComm(HANDLE file) {
    const NetPort* port = NetPortOf(file);
    return port != nullptr && !port->closed ? TRUE : FALSE;
}

BOOL NetSetCommState(HANDLE file, const DCB* dcb) {
    NetPort* port = NetPortOf(file);
    if (port == nullptr || dcb == nullptr || port->closed) return FALSE;
    if (!port->comPort) return TRUE;

    const std::int64_t deadline = NetNowMicros() + static_cast<std::int64_t>(kNetNegotiationTimeoutMs) * 1000;
    telnet::Session& session = port->session;
    // The settings go out once the server has agreed to the COM-PORT option.
    if (!AwaitServer(*port, deadline, [](const NetPort& p) { return p.session.ComPortAgreed() || p.session.ComPortRefused(); }) ||
        session.ComPortRefused()) {
        return FALSE;
    }

    std::uint8_t parity = 1;  // NONE
    if (dcb->Parity == ODDPARITY) parity = 2;
    if (dcb->Parity == EVENPARITY) parity = 3;
    std::uint8_t stopSize = 1;
    if (dcb->StopBits == TWOSTOPBITS) stopSize = 2;
    if (dcb->StopBits == ONE5STOPBITS) stopSize = 3;
    std::uint8_t flow = telnet::kControlNoFlow;
    if (dcb->fOutX) flow = telnet::kControlXonXoff;
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) flow = telnet::kControlHardware;
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(dcb->BaudRate >> 24), static_cast<std::uint8_t>(dcb->BaudRate >> 16),
                                  static_cast<std::uint8_t>(dcb->BaudRate >> 8), static_cast<std::uint8_t>(dcb->BaudRate)};
    const std::uint8_t dataSize = dcb->ByteSize;
    const std::uint8_t dtr = dcb->fDtrControl == DTR_CONTROL_DISABLE ? telnet::kControlDtrOff : telnet::kControlDtrOn;
    const std::uint8_t rts = dcb->fRtsControl == RTS_CONTROL_DISABLE ? telnet::kControlRtsOff : telnet::kControlRtsOn;

    std::uint8_t commands[128];
    std::size_t n = 0;
    n += telnet::EncodeComPort(telnet::kSetBaudRate, baud, sizeof baud, commands + n);
    n += telnet::EncodeComPort(telnet::kSetDataSize, &dataSize, 1, commands + n);
    n += telnet::EncodeComPort(telnet::kSetParity, &parity, 1, commands + n);
    n += telnet::EncodeComPort(telnet::kSetStopSize, &stopSize, 1, commands + n);
    n += telnet::EncodeComPort(telnet::kSetControl, &flow, 1, commands + n);
    n += telnet::EncodeComPort(telnet::kSetControl, &dtr, 1, commands + n);
    n += telnet::EncodeComPort(telnet::kSetControl, &rts, 1, commands + n);
    session.ClearAnswers();
    if (!SendAll(*port, commands, n, kNetNegotiationTimeoutMs)) return FALSE;

    // The opening holds once the server has answered the settings: a server that could not
    // open its device closes first. The modem lines go unanswered on a device without them.
    constexpr std::uint32_t kAnswers = 1u << telnet::kSetBaudRate | 1u << telnet::kSetDataSize |
                                       1u << telnet::kSetParity | 1u << telnet::kSetStopSize |
                                       1u << telnet::kSetControl;
    return AwaitServer(*port, deadline, [](const NetPort& p) { return (p.session.Answers() & kAnswers) == kAnswers; })
               ? TRUE
               : FALSE;
}

BOOL NetSetCommTimeouts(HANDLE file, const COMMTIMEOUTS* timeouts) {
    NetPort* port = NetPortOf(file);
    if (port == nullptr || timeouts == nullptr) return FALSE;
    port->timeouts = *timeouts;
    return TRUE;
}

// Reads under the stored timeouts as a serial port does: the total timeout (multiplier x n +
// constant) runs from the start of the read, the interval timeout between bytes once the first
// has come; a read that ends by a timeout succeeds with what came. A connection that the server
// closed or reset fails the read at once, after the data that came before the end.
BOOL NetReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read) {
    if (read != nullptr) *read = 0;
    NetPort* port = NetPortOf(file);
    if (port == nullptr || buffer == nullptr) return FALSE;
    if (toRead == 0) return TRUE;

    const std::int64_t start = NetNowMicros();
    const read_timeouts::Plan plan = read_timeouts::PlanFor(port->timeouts, toRead, start);

    auto* bytes = static_cast<std::uint8_t*>(buffer);
    DWORD got = port->pendingCount < toRead ? static_cast<DWORD>(port->pendingCount) : toRead;
    std::memcpy(bytes, port->pending + port->pendingStart, got);
    port->pendingStart += got;
    port->pendingCount -= got;
    if (read != nullptr) *read = got;
    std::int64_t lastByte = start;
    for (;;) {
        if (got == toRead || (got > 0 && (plan.anyByte || plan.immediate))) return TRUE;
        const long n = Receive(*port, bytes + got, toRead - got);
        if (n == kConnectionEnded) return got > 0 ? TRUE : FALSE;
        if (n > 0) {
            got += static_cast<DWORD>(n);
            if (read != nullptr) *read = got;
            lastByte = NetNowMicros();
            continue;
        }
        if (n == 0) continue;  // Telnet commands only
        const std::int64_t until = read_timeouts::EndOf(plan, got, lastByte);
        const int waitMs = until < 0 ? -1 : NetMsUntil(until);
        if (waitMs == 0) return TRUE;  // timed out
        (void)NetWait(port->socket, false, waitMs);
    }
}

// Hands every byte to the connection (doubling 0xFF on rfc2217://); no timeout, as on a serial
// port. Fails once the connection has ended.
BOOL NetWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written) {
    if (written != nullptr) *written = 0;
    NetPort* port = NetPortOf(file);
    if (port == nullptr || (buffer == nullptr && toWrite != 0) || port->closed) return FALSE;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    DWORD done = 0;
    while (done < toWrite) {
        const DWORD count = toWrite - done < kChunk / 2 ? toWrite - done : static_cast<DWORD>(kChunk / 2);
        if (port->comPort) {
            std::uint8_t encoded[kChunk];
            if (!SendAll(*port, encoded, telnet::EncodeData(bytes + done, count, encoded), -1)) return FALSE;
        } else if (!SendAll(*port, bytes + done, count, -1)) {
            return FALSE;
        }
        done += count;
        if (written != nullptr) *written = done;
    }
    return TRUE;
}

// Drops what waits here (the pending data and what the socket holds) and, on rfc2217://, asks
// the server to purge its buffers.
BOOL NetPurgeComm(HANDLE file, DWORD flags) {
    NetPort* port = NetPortOf(file);
    if (port == nullptr) return FALSE;
    const bool rx = (flags & PURGE_RXCLEAR) != 0;
    const bool tx = (flags & PURGE_TXCLEAR) != 0;
    if (!rx && !tx) return TRUE;
    if (port->comPort) {
        const std::uint8_t which = rx && tx ? telnet::kPurgeBoth : (rx ? 1 : 2);
        std::uint8_t command[8];
        if (!SendAll(*port, command, telnet::EncodeComPort(telnet::kPurgeData, &which, 1, command),
                     kNetNegotiationTimeoutMs)) {
            return FALSE;
        }
    }
    if (rx) {
        std::uint8_t scratch[kChunk];
        while (Receive(*port, scratch, sizeof scratch) >= 0) {
        }
        port->pendingStart = 0;
        port->pendingCount = 0;
    }
    return port->closed ? FALSE : TRUE;
}

BOOL NetCloseHandle(HANDLE file) {
    NetPort* port = NetPortOf(file);
    if (port == nullptr) return FALSE;
    Release(*port);
    return TRUE;
}
