// Fuzz target: the receiving side of the Telnet layer of network ports.
//
// The first input byte sets the size of the pieces in which the rest reaches the session (1 to
// 256 bytes), as a server's bytes arrive split anywhere. Checked: the data bytes are exactly
// those that a separate reading of the whole stream finds (IAC IAC one 0xFF; negotiations,
// subnegotiations and commands carry none), nothing more; the replies are whole negotiations
// (IAC WILL/WONT/DO/DONT option); and neither output grows past its room (data n, replies n + 2
// for a piece of n), each an allocation of its exact size so that AddressSanitizer shows a
// byte written past it; and on a COM-PORT session, which asks for 115200 8N1 without flow
// control before the stream, where the line stands at the end (held, failed, still awaited)
// is what the negotiations and answers of the whole stream give.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/telnet.h"

namespace {

constexpr std::uint8_t kIac = 0xFF;

void Fail(const char* what) {
    std::fprintf(stderr, "telnet: %s\n", what);
    std::abort();
}

// The data bytes and the Telnet negotiations and subnegotiations of a whole stream, read by
// index.
struct Reference {
    std::vector<std::uint8_t> data;
    struct Negotiation {
        std::uint8_t verb;
        std::uint8_t option;
    };
    // In stream order: a negotiation (verb, option) or a subnegotiation (its payload).
    struct Item {
        bool negotiation;
        Negotiation n;
        std::vector<std::uint8_t> payload;
    };
    std::vector<Item> items;
};

Reference Read(const std::uint8_t* in, std::size_t n) {
    Reference r;
    std::size_t i = 0;
    while (i < n) {
        if (in[i] != kIac) {
            r.data.push_back(in[i++]);
            continue;
        }
        if (i + 1 >= n) break;  // IAC at the end: waits for its pair
        const std::uint8_t c = in[i + 1];
        if (c == kIac) {
            r.data.push_back(kIac);
            i += 2;
        } else if (c >= 251) {  // WILL, WONT, DO, DONT and an option
            if (i + 2 < n) r.items.push_back({true, {c, in[i + 2]}, {}});
            i += 3;
        } else if (c == 250) {  // SB ... IAC SE
            std::size_t j = i + 2;
            bool brokenOff = false;
            bool ended = false;
            std::vector<std::uint8_t> payload;
            const auto keep = [&](std::uint8_t b) {
                if (payload.size() < telnet::kSubnegotiationMax) payload.push_back(b);
            };
            for (;;) {
                if (j >= n) break;
                if (in[j] != kIac) {
                    keep(in[j++]);
                } else if (j + 1 >= n) {
                    j = n;
                    break;
                } else if (in[j + 1] == kIac) {
                    keep(kIac);
                    j += 2;
                } else if (in[j + 1] == 240) {
                    j += 2;
                    ended = true;
                    break;
                } else {
                    brokenOff = true;  // the IAC at j starts a command of its own
                    break;
                }
            }
            if (ended) r.items.push_back({false, {0, 0}, payload});
            i = brokenOff ? j : (j > n ? n : j);
        } else {
            i += 2;  // a command
        }
    }
    return r;
}

// Where the line stands after the items, for a session that asked for `line` first (or, with
// asked false, asked for nothing).
telnet::Line ExpectedLine(const Reference& r, bool comPort, bool asked, const telnet::LineRequest& line) {
    bool local = false, remote = false, binaryRefused = false, comPortRefused = false, wrong = false;
    unsigned answered = 0;
    for (const Reference::Item& item : r.items) {
        if (item.negotiation) {
            const Reference::Negotiation& g = item.n;
            if (g.option == telnet::kOptionBinary) {
                if (g.verb == telnet::kDo) local = true;
                if (g.verb == telnet::kWill) remote = true;
                if (g.verb == telnet::kDont) local = false, binaryRefused = true;
                if (g.verb == telnet::kWont) remote = false, binaryRefused = true;
            }
            if (comPort && g.option == telnet::kOptionComPort && g.verb == telnet::kDont) comPortRefused = true;
            continue;
        }
        const std::vector<std::uint8_t>& p = item.payload;
        if (!asked || p.size() < 2 || p[0] != telnet::kOptionComPort || p[1] < 101 || p[1] > 105) continue;
        const unsigned command = p[1] - 100u;
        const std::size_t size = p.size() - 2;
        if (command == 5 && (size != 1 || p[2] < 1 || p[2] > 3)) continue;  // DTR, RTS: no answer wanted
        answered |= 1u << command;
        std::uint32_t want = 0;
        std::size_t wantSize = 1;
        switch (command) {
            case 1: want = line.baud, wantSize = 4; break;
            case 2: want = line.dataSize; break;
            case 3: want = line.parity; break;
            case 4: want = line.stopSize; break;
            default: want = line.flow; break;
        }
        std::uint32_t got = 0;
        for (std::size_t k = 0; k < size && k < 4; ++k) got = got << 8 | p[2 + k];
        if (size != wantSize || got != want) wrong = true;
    }
    if (comPortRefused || binaryRefused || wrong) return telnet::Line::kFailed;
    if (!asked || answered != 0x3E || !local || !remote) return telnet::Line::kPending;
    return telnet::Line::kHeld;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = static_cast<std::size_t>(input[0]) + 1;
    const std::uint8_t* stream = input + 1;
    const std::size_t n = size - 1;

    const bool comPort = (input[0] & 1) == 0;
    telnet::Session session(comPort);
    std::uint8_t start[16];
    (void)session.Start(start);
    const telnet::LineRequest line = {115200, 8, 1, 1, telnet::kControlNoFlow};
    if (comPort) {
        std::uint8_t commands[telnet::kLineRequestMax];
        if (session.RequestLine(line, telnet::kControlDtrOn, telnet::kControlRtsOn, commands) > sizeof commands) {
            Fail("line request beyond its room");
        }
    }
    std::vector<std::uint8_t> data;
    for (std::size_t at = 0; at < n; at += piece) {
        const std::size_t count = piece < n - at ? piece : n - at;
        auto* chunk = static_cast<std::uint8_t*>(std::malloc(count));
        auto* out = static_cast<std::uint8_t*>(std::malloc(count));
        auto* reply = static_cast<std::uint8_t*>(std::malloc(count + 2));
        std::memcpy(chunk, stream + at, count);
        std::size_t dataCount = 0;
        std::size_t replyCount = 0;
        session.Receive(chunk, count, out, &dataCount, reply, &replyCount);
        if (dataCount > count) Fail("more data than input");
        if (replyCount > count + 2) Fail("replies beyond their room");
        if (replyCount % 3 != 0) Fail("a reply that is no whole negotiation");
        for (std::size_t r = 0; r < replyCount; r += 3) {
            if (reply[r] != kIac || reply[r + 1] < 251) Fail("a reply that is no negotiation");
        }
        data.insert(data.end(), out, out + dataCount);
        std::free(chunk);
        std::free(out);
        std::free(reply);
    }
    const Reference reference = Read(stream, n);
    if (data != reference.data) Fail("data bytes differ from the stream's own");
    const telnet::Line state = session.LineState();
    if (state != ExpectedLine(reference, comPort, comPort, line)) Fail("line state differs from the stream's answers");
    if (state == telnet::Line::kHeld && !session.BinaryBothWays()) Fail("line held without binary both ways");
    return 0;
}
