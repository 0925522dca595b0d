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
constexpr std::size_t kOutSize = 16384;     // bytes for the server that it has not taken yet
constexpr std::size_t kWritePiece = kChunk / 2;  // data bytes encoded at a time (0xFF doubled)
// A purge drops at most this many chunks that the server has sent, so that a server that
// sends without end cannot hold it.
constexpr int kPurgeChunks = 64;

// An open network port. Handles point at these records; a fixed table keeps the ports free of
// heap allocation (the program holds one port at a time).
struct NetPort {
    bool used;
    bool comPort;
    bool closed;  // the server closed or reset the connection, or the program gave it up
    bool held;    // rfc2217://: the server has taken the line settings
    NetSocket socket;
    telnet::Session session{false};
    COMMTIMEOUTS timeouts;
    std::uint8_t pending[kPendingSize];
    std::size_t pendingStart;
    std::size_t pendingCount;
    // Replies, commands and data on their way out, always whole: a reply or command that
    // cannot wait here gives the connection up rather than go out in part.
    std::uint8_t out[kOutSize];
    std::size_t outStart;
    std::size_t outCount;
};

constexpr int kNetSlots = 4;
NetPort g_netPorts[kNetSlots];

NetPort* NetPortOf(HANDLE handle) {
    for (NetPort& port : g_netPorts) {
        if (port.used && static_cast<HANDLE>(&port) == handle) return &port;
    }
    return nullptr;
}

std::int64_t MicrosFromNow(int ms) { return NetNowMicros() + static_cast<std::int64_t>(ms) * 1000; }

// The connection is no longer in step with the server (a reply or the data could not go out
// whole in time, or the server left binary transmission): nothing more is read or written,
// and what was waiting is dropped.
void GiveUp(NetPort& port) {
    port.closed = true;
    port.pendingStart = 0;
    port.pendingCount = 0;
    port.outStart = 0;
    port.outCount = 0;
}

std::size_t OutRoom(NetPort& port) {
    if (port.outStart != 0) {
        std::memmove(port.out, port.out + port.outStart, port.outCount);
        port.outStart = 0;
    }
    return kOutSize - port.outCount;
}

std::uint8_t* OutEnd(NetPort& port) { return port.out + port.outStart + port.outCount; }

// Queues bytes that must go out whole; gives the connection up when there is no room.
bool Queue(NetPort& port, const std::uint8_t* bytes, std::size_t count) {
    if (port.closed) return false;
    if (OutRoom(port) < count) {
        GiveUp(port);
        return false;
    }
    std::memcpy(OutEnd(port), bytes, count);
    port.outCount += count;
    return true;
}

// Hands the socket what it takes of the queue now, without waiting. False once the connection
// has failed.
bool SendQueued(NetPort& port) {
    while (!port.closed && port.outCount > 0) {
        const long n = NetSend(port.socket, port.out + port.outStart, port.outCount);
        if (n == kNetWouldBlock || n == 0) return true;
        if (n < 0) {
            port.closed = true;
            return false;
        }
        port.outStart += static_cast<std::size_t>(n);
        port.outCount -= static_cast<std::size_t>(n);
    }
    return !port.closed;
}

// Results of ReceiveChunk.
enum class Received { kNothing, kSome, kFull, kEnded };

Received ReceiveChunk(NetPort& port);

// Sends the queue until room bytes fit behind it (kOutSize: until it is empty), by deadline,
// taking in what the server sends meanwhile (a server may wait for its own bytes to be read
// before it reads again). False when the connection failed or the time ran out; the caller
// gives the connection up.
bool MakeRoom(NetPort& port, std::size_t room, std::int64_t deadline) {
    const auto enough = [&port, room] { return room >= kOutSize ? port.outCount == 0 : OutRoom(port) >= room; };
    for (;;) {
        if (enough()) return true;
        // Bytes that the server takes only once the time is out do not count: a write that
        // got through at its deadline would let the next record wait its whole bound again.
        if (NetMsUntil(deadline) == 0) return false;
        if (!SendQueued(port)) return false;
        if (enough()) return true;
        const int waitMs = NetMsUntil(deadline);
        if (waitMs == 0) return false;
        const bool canTake = port.pendingCount < kPendingSize;
        const int found = NetWait(port.socket, kNetWritable | (canTake ? kNetReadable : 0), waitMs);
        if (canTake && (found & kNetReadable) != 0 && ReceiveChunk(port) == Received::kEnded) return false;
    }
}

bool Flush(NetPort& port, std::int64_t deadline) {
    if (MakeRoom(port, kOutSize, deadline)) return true;
    GiveUp(port);
    return false;
}

// Takes one chunk of what the server has sent, without waiting: its data bytes go to the
// pending data, its negotiations are answered (queued, and sent as far as the socket takes
// them). kSome also when only Telnet commands came.
Received ReceiveChunk(NetPort& port) {
    if (port.closed) return Received::kEnded;
    if (port.outCount > 0 && !SendQueued(port)) return Received::kEnded;
    if (port.pendingStart != 0) {
        std::memmove(port.pending, port.pending + port.pendingStart, port.pendingCount);
        port.pendingStart = 0;
    }
    std::uint8_t* end = port.pending + port.pendingCount;
    std::size_t room = kPendingSize - port.pendingCount;
    if (room == 0) return Received::kFull;
    if (room > kChunk) room = kChunk;

    std::uint8_t raw[kChunk];
    const long n = NetReceive(port.socket, port.comPort ? raw : end, room);
    if (n == kNetWouldBlock) return Received::kNothing;
    if (n <= 0) {
        port.closed = true;
        return Received::kEnded;
    }
    if (!port.comPort) {
        port.pendingCount += static_cast<std::size_t>(n);
        return Received::kSome;
    }
    std::uint8_t reply[kChunk + 2];
    std::size_t dataCount = 0;
    std::size_t replyCount = 0;
    port.session.Receive(raw, static_cast<std::size_t>(n), end, &dataCount, reply, &replyCount);
    port.pendingCount += dataCount;
    if (port.held && port.session.BinaryRefused()) {
        // From here on the server may change the data: nothing of it can be trusted.
        GiveUp(port);
        return Received::kEnded;
    }
    if (replyCount != 0 && (!Queue(port, reply, replyCount) || !SendQueued(port))) return Received::kEnded;
    return Received::kSome;
}

// Waits until done(port) holds, taking the server's bytes into the pending data, until deadline.
// False when the time runs out, the pending data are full, or the connection ends first.
template <typename Done>
bool AwaitServer(NetPort& port, std::int64_t deadline, Done done) {
    for (;;) {
        if (done(port)) return true;
        if (port.closed || NetMsUntil(deadline) == 0) return false;
        const Received r = ReceiveChunk(port);
        if (r == Received::kFull || r == Received::kEnded) return false;
        if (r == Received::kNothing) {
            (void)NetWait(port.socket, kNetReadable | (port.outCount > 0 ? kNetWritable : 0), NetMsUntil(deadline));
        }
    }
}

void Release(NetPort& port) {
    if (port.socket != kNoSocket) NetClose(port.socket);
    port.socket = kNoSocket;
    port.used = false;
}

// How long a write may take: as long as a one-byte read would wait under the timeouts in
// force (the wait for the status byte that follows a record); the connection bound where
// those give no limit, or none at all.
int WriteBoundMs(const COMMTIMEOUTS& timeouts) {
    const std::int64_t now = NetNowMicros();
    const read_timeouts::Plan plan = read_timeouts::PlanFor(timeouts, 1, now);
    const std::int64_t until = read_timeouts::EndOf(plan, 0, now);
    if (plan.immediate || until <= now) return kNetConnectTimeoutMs;
    return MillisecondsLeft(until, now);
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
    port->held = false;
    port->socket = socket;
    port->session = telnet::Session(name.comPort);
    std::memset(&port->timeouts, 0, sizeof port->timeouts);
    port->pendingStart = 0;
    port->pendingCount = 0;
    port->outStart = 0;
    port->outCount = 0;

    if (port->comPort) {
        std::uint8_t start[16];
        if (!Queue(*port, start, port->session.Start(start)) || !Flush(*port, MicrosFromNow(kNetNegotiationTimeoutMs))) {
            Release(*port);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        // A server that refuses the client accepts it, sends one line of text and closes: an
        // opening closed within the grace period failed, and its text is no data.
        (void)AwaitServer(*port, MicrosFromNow(kNetRefusalGraceMs), [](const NetPort&) { return false; });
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

    const std::int64_t deadline = MicrosFromNow(kNetNegotiationTimeoutMs);
    telnet::Session& session = port->session;
    // The settings go out once the server has agreed to the COM-PORT option.
    if (!AwaitServer(*port, deadline, [](const NetPort& p) { return p.session.ComPortAgreed() || p.session.ComPortRefused(); }) ||
        session.ComPortRefused()) {
        return FALSE;
    }

    telnet::LineRequest line;
    line.baud = dcb->BaudRate;
    line.dataSize = dcb->ByteSize;
    line.parity = 1;  // NONE
    if (dcb->Parity == ODDPARITY) line.parity = 2;
    if (dcb->Parity == EVENPARITY) line.parity = 3;
    line.stopSize = 1;
    if (dcb->StopBits == TWOSTOPBITS) line.stopSize = 2;
    if (dcb->StopBits == ONE5STOPBITS) line.stopSize = 3;
    line.flow = telnet::kControlNoFlow;
    if (dcb->fOutX) line.flow = telnet::kControlXonXoff;
    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) line.flow = telnet::kControlHardware;
    const std::uint8_t dtr = dcb->fDtrControl == DTR_CONTROL_DISABLE ? telnet::kControlDtrOff : telnet::kControlDtrOn;
    const std::uint8_t rts = dcb->fRtsControl == RTS_CONTROL_DISABLE ? telnet::kControlRtsOff : telnet::kControlRtsOn;

    std::uint8_t commands[telnet::kLineRequestMax];
    if (!Queue(*port, commands, session.RequestLine(line, dtr, rts, commands)) || !Flush(*port, deadline)) return FALSE;

    // The opening holds once binary transmission is in force both ways and the server has
    // answered every setting with the value asked for: a server that could not open its device
    // closes first, one that sets another value (or refuses binary transmission, which would
    // let it change the data) fails it. The modem lines go unanswered on a device without them.
    if (!AwaitServer(*port, deadline, [](const NetPort& p) { return p.session.LineState() != telnet::Line::kPending; }) ||
        session.LineState() != telnet::Line::kHeld) {
        return FALSE;
    }
    port->held = true;
    return TRUE;
}

BOOL NetSetCommTimeouts(HANDLE file, const COMMTIMEOUTS* timeouts) {
    NetPort* port = NetPortOf(file);
    if (port == nullptr || timeouts == nullptr) return FALSE;
    port->timeouts = *timeouts;
    return TRUE;
}

// Reads under the stored timeouts as a serial port does: the total timeout (multiplier x n +
// constant) runs from the start of the read, the interval timeout between bytes once the first
// has come; a read that ends by a timeout succeeds with what came. The deadline holds whatever
// the server sends: it is looked at after every chunk, Telnet commands alike. A connection that
// the server closed or reset fails the read at once, after the data that came before the end.
BOOL NetReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read) {
    if (read != nullptr) *read = 0;
    NetPort* port = NetPortOf(file);
    if (port == nullptr || buffer == nullptr) return FALSE;
    if (toRead == 0) return TRUE;

    const std::int64_t start = NetNowMicros();
    const read_timeouts::Plan plan = read_timeouts::PlanFor(port->timeouts, toRead, start);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    DWORD got = 0;
    std::int64_t lastByte = start;
    const auto takePending = [&] {
        const DWORD take = port->pendingCount < toRead - got ? static_cast<DWORD>(port->pendingCount) : toRead - got;
        if (take == 0) return;
        std::memcpy(bytes + got, port->pending + port->pendingStart, take);
        port->pendingStart += take;
        port->pendingCount -= take;
        got += take;
        if (read != nullptr) *read = got;
        lastByte = NetNowMicros();
    };
    takePending();
    for (;;) {
        if (got == toRead || (got > 0 && (plan.anyByte || plan.immediate))) return TRUE;
        if (port->closed) return got > 0 ? TRUE : FALSE;
        // The pending data are empty here, so there is room for a whole chunk.
        const Received r = ReceiveChunk(*port);
        takePending();
        if (r == Received::kEnded || got == toRead) continue;  // the checks above end the read
        const std::int64_t until = read_timeouts::EndOf(plan, got, lastByte);
        const int waitMs = until < 0 ? -1 : NetMsUntil(until);
        if (waitMs == 0) return TRUE;  // timed out
        if (r == Received::kNothing) {
            (void)NetWait(port->socket, kNetReadable | (port->outCount > 0 ? kNetWritable : 0), waitMs);
        }
    }
}

// Hands every byte to the connection (doubling 0xFF on rfc2217://) within the wait for the
// status byte that follows (WriteBoundMs). A server that does not take them in that time, or
// a connection that has ended, fails the write; the connection is then given up, so that the
// reads that follow fail too.
BOOL NetWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written) {
    if (written != nullptr) *written = 0;
    NetPort* port = NetPortOf(file);
    if (port == nullptr || (buffer == nullptr && toWrite != 0) || port->closed) return FALSE;
    const std::int64_t deadline = MicrosFromNow(WriteBoundMs(port->timeouts));
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    DWORD done = 0;
    while (done < toWrite) {
        const DWORD count = toWrite - done < kWritePiece ? toWrite - done : static_cast<DWORD>(kWritePiece);
        if (!MakeRoom(*port, 2 * kWritePiece, deadline)) {
            GiveUp(*port);
            return FALSE;
        }
        if (port->comPort) {
            port->outCount += telnet::EncodeData(bytes + done, count, OutEnd(*port));
        } else {
            std::memcpy(OutEnd(*port), bytes + done, count);
            port->outCount += count;
        }
        done += count;
    }
    if (!Flush(*port, deadline)) return FALSE;
    if (written != nullptr) *written = done;
    return TRUE;
}

// Drops what waits here (the pending data and what the socket holds, up to kPurgeChunks
// chunks of it) and, on rfc2217://, asks the server to purge its buffers.
BOOL NetPurgeComm(HANDLE file, DWORD flags) {
    NetPort* port = NetPortOf(file);
    if (port == nullptr) return FALSE;
    const bool rx = (flags & PURGE_RXCLEAR) != 0;
    const bool tx = (flags & PURGE_TXCLEAR) != 0;
    if (!rx && !tx) return TRUE;
    if (port->comPort) {
        const std::uint8_t which = rx && tx ? telnet::kPurgeBoth : (rx ? 1 : 2);
        std::uint8_t command[8];
        if (!Queue(*port, command, telnet::EncodeComPort(telnet::kPurgeData, &which, 1, command)) ||
            !Flush(*port, MicrosFromNow(kNetNegotiationTimeoutMs))) {
            return FALSE;
        }
    }
    if (rx) {
        for (int i = 0; i < kPurgeChunks; ++i) {
            port->pendingStart = 0;
            port->pendingCount = 0;
            const Received r = ReceiveChunk(*port);
            if (r == Received::kNothing || r == Received::kEnded) break;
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
