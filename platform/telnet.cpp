/*
 * Separates Telnet protocol from program data, settles options, and asks the server for serial
 * line settings through the com-port option. Receive feeds Decoder::Take byte by byte and hands
 * finished events to Negotiate and Subnegotiation, which record results in the session's flags;
 * LineState turns those into pending, held or failed. Start writes the opening offers, and
 * RequestLine must come before the answers it is to judge. Output goes to buffers that the caller
 * must make large enough.
 */
#include "platform/telnet.h"

namespace telnet {

// The state lives in the decoder between calls, so a sequence may be split across receives at any
// byte. A byte that only advances a sequence returns the event unfilled.
Event Decoder::Take(std::uint8_t byte) {
    Event event;
    switch (state_) {
        case State::kData:
            if (byte == kIac) {
                state_ = State::kIac;
            } else {
                event.kind = Event::kData;
                event.byte = byte;
            }
            return event;
        case State::kIac:
            break;  // below: the byte after IAC, outside a subnegotiation
        case State::kVerb:
            // The option byte is taken as it stands, even 255; no doubling applies here.
            state_ = State::kData;
            event.kind = Event::kNegotiation;
            event.byte = verb_;
            event.option = byte;
            return event;
        case State::kSub:
            if (byte == kIac) {
                state_ = State::kSubIac;
            } else if (subLength_ < kSubnegotiationMax) {
                // Payload beyond the maximum is dropped, but parsing goes on to IAC SE, so the
                // stream stays in step and the event carries the truncated payload.
                sub_[subLength_++] = byte;
            }
            return event;
        case State::kSubIac:
            if (byte == kIac) {
                if (subLength_ < kSubnegotiationMax) sub_[subLength_++] = byte;
                state_ = State::kSub;
                return event;
            }
            if (byte == kSe) {
                state_ = State::kData;
                event.kind = Event::kSubnegotiation;
                // Points into the decoder's own buffer, which the next subnegotiation overwrites;
                // the event must be used before more bytes are taken.
                event.payload = sub_;
                event.length = subLength_;
                return event;
            }
            break;  // broken off: the pair IAC byte counts as outside a subnegotiation
    }
    // The byte after IAC.
    state_ = State::kData;
    if (byte == kIac) {
        event.kind = Event::kData;
        event.byte = byte;
    } else if (byte == kSb) {
        state_ = State::kSub;
        subLength_ = 0;
    } else if (byte >= kWill) {  // WILL, WONT, DO, DONT
        // IAC itself (255) was handled above, so only the four verbs 251 to 254 get here.
        state_ = State::kVerb;
        verb_ = byte;
    } else {
        event.kind = Event::kCommand;
        event.byte = byte;
    }
    return event;
}

// Writes three bytes per offer: 6, or 9 with the com-port option. Each offer is marked as asked,
// so that Negotiate takes the server's agreement as an answer and does not reply to it.
std::size_t Session::Start(std::uint8_t* out) {
    std::size_t n = 0;
    const auto put = [&](std::uint8_t verb, std::uint8_t option) {
        out[n++] = kIac;
        out[n++] = verb;
        out[n++] = option;
    };
    put(kWill, kOptionBinary);
    localAsked_[kOptionBinary] = true;
    put(kDo, kOptionBinary);
    remoteAsked_[kOptionBinary] = true;
    if (comPort_) {
        put(kWill, kOptionComPort);
        localAsked_[kOptionComPort] = true;
    }
    return n;
}

// Replies only to a change of state or to an option it refuses, which keeps two ends from
// acknowledging each other forever. After Start, DO BINARY turns the option on silently, and a
// repeat changes nothing; an unasked DO SUPPRESS-GO-AHEAD gets WILL. Returns 0 or 3 bytes.
std::size_t Session::Negotiate(std::uint8_t verb, std::uint8_t option, std::uint8_t* reply) {
    const bool localOk = option == kOptionBinary || option == kOptionSuppressGoAhead ||
                         (comPort_ && option == kOptionComPort);
    const bool remoteOk = option == kOptionBinary || option == kOptionSuppressGoAhead;
    std::uint8_t answer = 0;
    switch (verb) {
        case kDo:
            if (!local_[option]) {
                if (localOk) {
                    local_[option] = true;
                    if (!localAsked_[option]) answer = kWill;
                } else {
                    answer = kWont;
                }
            }
            // The offer is now settled. If the server later sends DONT and then DO again, that DO
            // is a new request and gets a WILL.
            localAsked_[option] = false;
            break;
        case kDont:
            // Remembered even if the server agrees later: LineState then keeps reporting failure.
            if (option == kOptionBinary) binaryRefused_ = true;
            if (local_[option]) {
                local_[option] = false;
                answer = kWont;
            }
            if (option == kOptionComPort && comPort_) comPortRefused_ = true;
            localAsked_[option] = false;
            break;
        case kWill:
            if (!remote_[option]) {
                if (remoteOk) {
                    remote_[option] = true;
                    if (!remoteAsked_[option]) answer = kDo;
                } else {
                    answer = kDont;
                }
            }
            remoteAsked_[option] = false;
            break;
        default:  // kWont
            if (option == kOptionBinary) binaryRefused_ = true;
            if (remote_[option]) {
                remote_[option] = false;
                answer = kDont;
            }
            remoteAsked_[option] = false;
            break;
    }
    if (answer == 0) return 0;
    reply[0] = kIac;
    reply[1] = answer;
    reply[2] = option;
    return 3;
}

void Session::Subnegotiation(const std::uint8_t* payload, std::size_t length) {
    if (length < 2 || payload[0] != kOptionComPort) return;
    const unsigned code = payload[1];
    // Leaves a command of 1 to 15, so the shift into answers_ below stays within the low 16 bits.
    if (code <= kServerOffset || code > kServerOffset + 15) return;
    const unsigned command = code - kServerOffset;
    // 6 to 9 from the server are its notifications (line state, modem state, flow control
    // suspend and resume), no answers.
    if (command >= 6 && command <= 9) return;
    const std::uint8_t* value = payload + 2;
    const std::size_t valueLength = length - 2;
    // Only the flow-control values of SET-CONTROL answer the flow-control request; a server may
    // also answer the modem lines, or not (a device without them).
    if (command == kSetControl && (valueLength != 1 || value[0] < kControlNoFlow || value[0] > kControlHardware)) return;
    // Marks the command as answered even if the value is wrong; lineWrong_ records that
    // separately.
    answers_ |= 1u << command;
    if (!lineRequested_ || command > kSetControl) return;
    bool right = false;
    switch (command) {
        case kSetBaudRate:
            // Most significant byte first: 00 01 C2 00 is 115200. The length test comes first, so
            // a short value is never indexed.
            right = valueLength == 4 && (static_cast<std::uint32_t>(value[0]) << 24 | static_cast<std::uint32_t>(value[1]) << 16 |
                                         static_cast<std::uint32_t>(value[2]) << 8 | value[3]) == line_.baud;
            break;
        case kSetDataSize: right = valueLength == 1 && value[0] == line_.dataSize; break;
        case kSetParity: right = valueLength == 1 && value[0] == line_.parity; break;
        case kSetStopSize: right = valueLength == 1 && value[0] == line_.stopSize; break;
        default: right = value[0] == line_.flow; break;  // kSetControl, checked above
    }
    // A later correct answer does not clear this; RequestLine does.
    if (!right) lineWrong_ = true;
}

// Writes seven requests, 52 bytes in all: 10 for the baud rate and 7 for each of the others.
// Doubled IAC bytes in the values can raise that to 62.
std::size_t Session::RequestLine(const LineRequest& line, std::uint8_t dtr, std::uint8_t rts, std::uint8_t* out) {
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(line.baud >> 24), static_cast<std::uint8_t>(line.baud >> 16),
                                  static_cast<std::uint8_t>(line.baud >> 8), static_cast<std::uint8_t>(line.baud)};
    std::size_t n = 0;
    n += EncodeComPort(kSetBaudRate, baud, sizeof baud, out + n);
    n += EncodeComPort(kSetDataSize, &line.dataSize, 1, out + n);
    n += EncodeComPort(kSetParity, &line.parity, 1, out + n);
    n += EncodeComPort(kSetStopSize, &line.stopSize, 1, out + n);
    n += EncodeComPort(kSetControl, &line.flow, 1, out + n);
    n += EncodeComPort(kSetControl, &dtr, 1, out + n);
    n += EncodeComPort(kSetControl, &rts, 1, out + n);
    line_ = line;
    lineRequested_ = true;
    lineWrong_ = false;
    // Answers counted for an earlier request must not confirm this one.
    answers_ = 0;
    return n;
}

Line Session::LineState() const {
    // Tested first, so a refusal or a wrong value ends the wait even while other answers are
    // outstanding.
    if (comPortRefused_ || binaryRefused_ || lineWrong_) return Line::kFailed;
    constexpr std::uint32_t kSettings = 1u << kSetBaudRate | 1u << kSetDataSize | 1u << kSetParity |
                                        1u << kSetStopSize | 1u << kSetControl;
    if (!lineRequested_ || (answers_ & kSettings) != kSettings || !BinaryBothWays()) return Line::kPending;
    return Line::kHeld;
}

// data needs room for n bytes, reply for n + 2: a verb left over from the previous call lets a
// single option byte produce a three-byte reply.
void Session::Receive(const std::uint8_t* in, std::size_t n, std::uint8_t* data, std::size_t* dataCount,
                      std::uint8_t* reply, std::size_t* replyCount) {
    std::size_t d = 0;
    std::size_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Event event = decoder_.Take(in[i]);
        switch (event.kind) {
            case Event::kData: data[d++] = event.byte; break;
            case Event::kNegotiation: r += Negotiate(event.byte, event.option, reply + r); break;
            case Event::kSubnegotiation: Subnegotiation(event.payload, event.length); break;
            default: break;  // commands (NOP, GA, BRK, ...) carry nothing for the program
        }
    }
    *dataCount = d;
    *replyCount = r;
}

// Doubles each IAC so that the receiver reads it as data: 01 FF 02 becomes 01 FF FF 02. out needs
// room for 2n bytes.
std::size_t EncodeData(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[k++] = in[i];
        if (in[i] == kIac) out[k++] = kIac;
    }
    return k;
}

std::size_t EncodeComPort(std::uint8_t command, const std::uint8_t* value, std::size_t n, std::uint8_t* out) {
    std::size_t k = 0;
    out[k++] = kIac;
    out[k++] = kSb;
    out[k++] = kOptionComPort;
    out[k++] = command;
    // Only the value is escaped; the framing IACs must stay single to be recognised. A data size
    // of 8 goes out as FF FA 2C 02 08 FF F0.
    k += EncodeData(value, n, out + k);
    out[k++] = kIac;
    out[k++] = kSe;
    return k;
}

}  // namespace telnet
