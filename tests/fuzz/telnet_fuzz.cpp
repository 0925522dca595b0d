// Fuzz target: the receiving side of the Telnet layer of network ports.
//
// The first input byte sets the size of the pieces in which the rest reaches the session (1 to
// 256 bytes), as a server's bytes arrive split anywhere. Checked: the data bytes are exactly
// those that a separate reading of the whole stream finds (IAC IAC one 0xFF; negotiations,
// subnegotiations and commands carry none), nothing more; the replies are whole negotiations
// (IAC WILL/WONT/DO/DONT option); and neither output grows past its room (data n, replies n + 2
// for a piece of n), each an allocation of its exact size so that AddressSanitizer shows a
// byte written past it.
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

// The data bytes of a whole stream, read by index.
std::vector<std::uint8_t> ReferenceData(const std::uint8_t* in, std::size_t n) {
    std::vector<std::uint8_t> data;
    std::size_t i = 0;
    while (i < n) {
        if (in[i] != kIac) {
            data.push_back(in[i++]);
            continue;
        }
        if (i + 1 >= n) break;  // IAC at the end: waits for its pair
        const std::uint8_t c = in[i + 1];
        if (c == kIac) {
            data.push_back(kIac);
            i += 2;
        } else if (c >= 251) {  // WILL, WONT, DO, DONT and an option
            i += 3;
        } else if (c == 250) {  // SB ... IAC SE
            std::size_t j = i + 2;
            bool brokenOff = false;
            for (;;) {
                if (j >= n) break;
                if (in[j] != kIac) {
                    ++j;
                } else if (j + 1 >= n) {
                    j = n;
                    break;
                } else if (in[j + 1] == kIac) {
                    j += 2;
                } else if (in[j + 1] == 240) {
                    j += 2;
                    break;
                } else {
                    brokenOff = true;  // the IAC at j starts a command of its own
                    break;
                }
            }
            i = brokenOff ? j : (j > n ? n : j);
        } else {
            i += 2;  // a command
        }
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = static_cast<std::size_t>(input[0]) + 1;
    const std::uint8_t* stream = input + 1;
    const std::size_t n = size - 1;

    telnet::Session session((input[0] & 1) == 0);
    std::uint8_t start[16];
    (void)session.Start(start);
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
    if (data != ReferenceData(stream, n)) Fail("data bytes differ from the stream's own");
    return 0;
}
