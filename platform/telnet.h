// Telnet (RFC 854) with the COM-PORT option (RFC 2217), the client's side, as plain byte work:
// no socket, no clock, no allocation. The network port feeds it what the server sent and gets
// back the data bytes and the replies to send; it encodes outgoing data and commands.
#ifndef UPDATE_PLATFORM_TELNET_H
#define UPDATE_PLATFORM_TELNET_H

#include <cstddef>
#include <cstdint>

namespace telnet {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionEcho = 1;
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptionComPort = 44;

// COM-PORT commands from the client; the server answers each with the command + 100.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerOffset = 100;

// SET-CONTROL values.
inline constexpr std::uint8_t kControlNoFlow = 1;
inline constexpr std::uint8_t kControlXonXoff = 2;
inline constexpr std::uint8_t kControlHardware = 3;
inline constexpr std::uint8_t kControlDtrOn = 8;
inline constexpr std::uint8_t kControlDtrOff = 9;
inline constexpr std::uint8_t kControlRtsOn = 11;
inline constexpr std::uint8_t kControlRtsOff = 12;
// PURGE-DATA value: the server's receive and transmit buffers both.
inline constexpr std::uint8_t kPurgeBoth = 3;

// The longest subnegotiation kept (option byte included); the rest of a longer one is dropped.
inline constexpr std::size_t kSubnegotiationMax = 64;

// What one byte from the server completes.
struct Event {
    enum Kind { kNothing, kData, kCommand, kNegotiation, kSubnegotiation };
    Kind kind = kNothing;
    std::uint8_t byte = 0;            // kData: the byte; kCommand: the command; kNegotiation: the verb
    std::uint8_t option = 0;          // kNegotiation: the option
    const std::uint8_t* payload = nullptr;  // kSubnegotiation: option byte, then its values
    std::size_t length = 0;           // kSubnegotiation: bytes at payload (at most kSubnegotiationMax)
};

// Splits the server's byte stream into data and Telnet commands. IAC IAC is one 0xFF data byte;
// IAC SB ... IAC SE a subnegotiation (IAC IAC inside it one 0xFF); IAC WILL/WONT/DO/DONT x a
// negotiation; IAC and any other byte a command. A subnegotiation broken off by IAC and a byte
// other than IAC or SE ends there, and that pair counts as it would outside one.
class Decoder {
public:
    Event Take(std::uint8_t byte);

private:
    enum class State { kData, kIac, kVerb, kSub, kSubIac };
    State state_ = State::kData;
    std::uint8_t verb_ = 0;
    std::uint8_t sub_[kSubnegotiationMax] = {};
    std::size_t subLength_ = 0;
};

// The line settings that a COM-PORT client asks for, as the server must answer them.
struct LineRequest {
    std::uint32_t baud;
    std::uint8_t dataSize;
    std::uint8_t parity;    // 1 none, 2 odd, 3 even
    std::uint8_t stopSize;  // 1, 2, 3 (1.5)
    std::uint8_t flow;      // kControlNoFlow, kControlXonXoff, kControlHardware
};
// Room that RequestLine needs for its commands.
inline constexpr std::size_t kLineRequestMax = 96;

// Where the line settings stand: still awaited, held (binary transmission agreed both ways and
// every setting answered with the value asked for), or failed (a refusal or another value).
enum class Line { kPending, kHeld, kFailed };

// The client's side of the negotiation: asks for binary transmission both ways and, on a
// COM-PORT connection, offers the COM-PORT option; accepts suppress-go-ahead; refuses everything
// else (echo included). Checks the server's answers to the line settings. Replies go out only
// when a state changes, so two peers never loop.
class Session {
public:
    explicit Session(bool comPort) : comPort_(comPort) {}

    // The client's opening requests, written to out (room for 9 bytes); their count.
    std::size_t Start(std::uint8_t* out);

    // Takes n bytes from the server: writes their data bytes to data (room for n bytes) and the
    // replies to reply (room for n + 2: a negotiation begun in the previous call may end here),
    // and their counts.
    void Receive(const std::uint8_t* in, std::size_t n, std::uint8_t* data, std::size_t* dataCount,
                 std::uint8_t* reply, std::size_t* replyCount);

    // The server has agreed to COM-PORT (DO COM-PORT-OPTION), or refused it.
    bool ComPortAgreed() const { return local_[kOptionComPort]; }
    bool ComPortRefused() const { return comPortRefused_; }
    // Binary transmission is in force both ways; the server has refused or withdrawn it, either
    // way (from then on it may change carriage returns and zero bytes in the data).
    bool BinaryBothWays() const { return local_[kOptionBinary] && remote_[kOptionBinary]; }
    bool BinaryRefused() const { return binaryRefused_; }

    // Writes the commands for the line settings, then the DTR and RTS values (SET-CONTROL), to
    // out (room for kLineRequestMax bytes) and returns their count; from now on the server's
    // answers are checked against them. DTR and RTS need no answer.
    std::size_t RequestLine(const LineRequest& line, std::uint8_t dtr, std::uint8_t rts, std::uint8_t* out);
    Line LineState() const;

    // Bit c set: an answer to COM-PORT command c (1..5, 10..15) has come since the last
    // RequestLine.
    std::uint32_t Answers() const { return answers_; }

private:
    std::size_t Negotiate(std::uint8_t verb, std::uint8_t option, std::uint8_t* reply);
    void Subnegotiation(const std::uint8_t* payload, std::size_t length);

    bool comPort_;
    Decoder decoder_;
    bool local_[256] = {};           // options in force on our side (WILL agreed)
    bool remote_[256] = {};          // options in force on the server's side (DO agreed)
    bool localAsked_[256] = {};      // WILL sent, no answer yet
    bool remoteAsked_[256] = {};     // DO sent, no answer yet
    bool comPortRefused_ = false;
    bool binaryRefused_ = false;
    bool lineRequested_ = false;
    bool lineWrong_ = false;         // an answer with another value than asked, or malformed
    LineRequest line_ = {};
    std::uint32_t answers_ = 0;
};

// Data for the wire: every 0xFF doubled. out has room for 2 x n bytes; returns the count.
std::size_t EncodeData(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

// IAC SB COM-PORT command value... IAC SE, 0xFF in the value doubled. out has room for
// 6 + 2 x n bytes; returns the count.
std::size_t EncodeComPort(std::uint8_t command, const std::uint8_t* value, std::size_t n, std::uint8_t* out);

}  // namespace telnet

#endif  // UPDATE_PLATFORM_TELNET_H
