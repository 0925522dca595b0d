// The walk over the addresses of one name, the same for every backend: each backend gives the
// start of one attempt and the wait for the attempts in flight (net_socket.h).
#include "platform/net_socket.h"

NetSocket NetConnectAddresses(const NetAddress* addresses, std::size_t count, int timeoutMs) {
    const std::int64_t deadline = NetNowMicros() + static_cast<std::int64_t>(timeoutMs) * 1000;
    if (count > kNetMaxAddresses) count = kNetMaxAddresses;
    NetSocket attempts[kNetMaxAddresses];
    int outcome[kNetMaxAddresses];
    std::size_t inFlight = 0;
    std::size_t next = 0;
    std::int64_t nextStart = NetNowMicros();
    NetSocket winner = kNoSocket;
    while (winner == kNoSocket && NetMsUntil(deadline) > 0) {
        // The next address starts when the latest attempt has had its head start, or at once
        // when none is in flight.
        if (next < count && (inFlight == 0 || NetNowMicros() >= nextStart)) {
            bool pending = false;
            const NetSocket s = NetStartConnect(addresses[next++], &pending);
            nextStart = NetNowMicros() + static_cast<std::int64_t>(kNetAttemptHeadStartMs) * 1000;
            if (s == kNoSocket) {
                nextStart = NetNowMicros();  // failed at once: holds nothing back
            } else if (!pending) {
                winner = s;
            } else {
                attempts[inFlight++] = s;
            }
            continue;
        }
        if (inFlight == 0) break;  // every address failed
        int waitMs = NetMsUntil(deadline);
        if (next < count) {
            const int untilNext = NetMsUntil(nextStart);
            if (untilNext < waitMs) waitMs = untilNext;
        }
        if (!NetAwaitConnects(attempts, inFlight, waitMs, outcome)) continue;  // the loop looks at the clock again
        // Ended attempts leave the list in address order; the last one in flight takes each
        // one's place.
        for (std::size_t i = 0; i < inFlight && winner == kNoSocket;) {
            if (outcome[i] == 0) {
                ++i;
                continue;
            }
            if (outcome[i] == kNetConnected) {
                winner = attempts[i];
            } else {
                NetClose(attempts[i]);
                nextStart = NetNowMicros();  // the failed attempt no longer holds the next one back
            }
            --inFlight;
            attempts[i] = attempts[inFlight];
            outcome[i] = outcome[inFlight];
        }
    }
    for (std::size_t i = 0; i < inFlight; ++i) NetClose(attempts[i]);
    return winner;
}
