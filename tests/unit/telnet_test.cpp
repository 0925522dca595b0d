// The network port's plain byte work: the Telnet/COM-PORT coding of the client's side and the
// names of network ports.
#include "platform/net_name.h"
#include "platform/telnet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte becomes two digits and a space, which with the terminator fills the 4 characters of
// digits. The space also follows the last byte, so expected strings in these tests end with one.
// Comparing text makes a failure readable.
std::string Hex(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", b);
        text += digits;
    }
    return text;
}

// strlen ends at the first zero and leaves it out, so data that contains 0x00 has to be written as
// a byte list instead.
Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The two outputs of Session::Receive, gathered over all pieces: data is for the program, reply is
// to be sent back to the server.
struct Received {
    Bytes data;
    Bytes reply;
};

// Feeds `input` to a fresh COM-PORT session after its Start, in pieces of `piece` bytes.
Received Feed(telnet::Session& session, const Bytes& input, std::size_t piece) {
    Received r;
    // piece must be at least 1, or the loop would not move on. A piece longer than the input hands
    // it over in one call.
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        // These sizes are the most that Receive may write for n bytes. The 2 extra are needed when
        // a negotiation is split: fed one byte at a time, the last byte of FF FD 63 alone brings
        // the three-byte reply FF FC 63, which is 1 + 2.
        Bytes data(n), reply(n + 2);
        std::size_t dataCount = 0, replyCount = 0;
        // The session remembers an unfinished sequence between calls, so the same object has to
        // get all the pieces in order.
        session.Receive(input.data() + at, n, data.data(), &dataCount, reply.data(), &replyCount);
        EXPECT_LE(dataCount, n);
        EXPECT_LE(replyCount, n + 2);
        r.data.insert(r.data.end(), data.begin(), data.begin() + static_cast<long>(dataCount));
        r.reply.insert(r.reply.end(), reply.begin(), reply.begin() + static_cast<long>(replyCount));
    }
    return r;
}

// Agrees to binary transmission both ways (option 0x00) and ends by accepting COM-PORT (option
// 0x2C). Tests feed it to bring a session to the agreed state, so that only the line settings
// remain open.
const Bytes kSer2netOpening = {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE, 0x01,
                               0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C};

// In order: speed, data bits, parity, stop bits, flow control. Parity and stop bits are protocol
// codes, so the first 1 means no parity and the second one stop bit.
const telnet::LineRequest k115200N81 = {115200, 8, 1, 1, telnet::kControlNoFlow};

// ser2net's answers to k115200N81: the settings and the flow control, not the modem lines.
const Bytes kAnswers = {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0,
                        0xFF, 0xFA, 0x2C, 0x67, 0x01, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0,
                        0xFF, 0xFA, 0x2C, 0x69, 0x01, 0xFF, 0xF0};

TEST(TelnetSession, StartAsksForBinaryBothWaysAndOffersComPort) {
    telnet::Session comPort(true);
    std::uint8_t out[16];
    // Start fills out and returns the length. Both happen while the arguments are worked out, so
    // Bytes copies a buffer that is already filled.
    EXPECT_EQ(Hex(Bytes(out, out + comPort.Start(out))), "FF FB 00 FF FD 00 FF FB 2C ");
    telnet::Session plain(false);
    EXPECT_EQ(Hex(Bytes(out, out + plain.Start(out))), "FF FB 00 FF FD 00 ");
}

// Expected replies leave out the bytes from Start. Because Start has already asked for binary and
// offered COM-PORT, the server's agreement to these gets no reply. In its opening only option 3 is
// accepted both ways and option 1 refused, which makes three replies to seven negotiations.
TEST(TelnetSession, ServerBytesTable) {
    const struct {
        const char* name;
        Bytes input;
        Bytes data;
        Bytes reply;
    } cases[] = {
        {"plain data", Text("OK\r\n"), Text("OK\r\n"), {}},
        {"IAC IAC is one 0xFF", {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x42}, {0x41, 0xFF, 0xFF, 0x42}, {}},
        // ser2net's own opening: answers only where a state changes.
        {"ser2net opening, then data", Join({kSer2netOpening, Text("hi")}), Text("hi"),
         {0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03, 0xFF, 0xFE, 0x01}},
        {"modem state notification", {0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0, 0x2B}, {0x2B}, {}},
        {"line state with a doubled 0xFF", {0xFF, 0xFA, 0x2C, 0x6A, 0xFF, 0xFF, 0xFF, 0xF0, 0x00}, {0x00}, {}},
        {"flow-control suspend and resume", {0xFF, 0xFA, 0x2C, 0x6C, 0xFF, 0xF0, 0x01, 0xFF, 0xFA, 0x2C, 0x6D, 0xFF, 0xF0}, {0x01}, {}},
        {"unknown subnegotiation", {0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 0x02}, {0x02}, {}},
        {"long subnegotiation", Join({{0xFF, 0xFA, 0x2C}, Bytes(300, 0x55), {0xFF, 0xF0, 0x03}}), {0x03}, {}},
        {"commands NOP, GA, BRK, DM", {0xFF, 0xF1, 0x04, 0xFF, 0xF9, 0xFF, 0xF3, 0xFF, 0xF2, 0x05}, {0x04, 0x05}, {}},
        {"unknown options refused", {0xFF, 0xFD, 0x63, 0xFF, 0xFB, 0x18}, {}, {0xFF, 0xFC, 0x63, 0xFF, 0xFE, 0x18}},
        {"echo offered and refused again", {0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x01}, {}, {0xFF, 0xFE, 0x01, 0xFF, 0xFE, 0x01}},
        {"binary withdrawn", {0xFF, 0xFD, 0x00, 0xFF, 0xFE, 0x00, 0xFF, 0xFE, 0x00}, {}, {0xFF, 0xFC, 0x00}},
        {"subnegotiation broken off by IAC and a command", {0xFF, 0xFA, 0x2C, 0x01, 0xFF, 0xF1, 0x06}, {0x06}, {}},
        {"subnegotiation broken off by a negotiation", {0xFF, 0xFA, 0x2C, 0xFF, 0xFD, 0x63, 0x07}, {0x07}, {0xFF, 0xFC, 0x63}},
        {"IAC at the end waits for its pair", {0x08, 0xFF}, {0x08}, {}},
    };
    for (const auto& c : cases) {
        // Whole, and one byte at a time: the split never changes the outcome.
        for (std::size_t piece : {c.input.size() + 1, std::size_t{1}, std::size_t{2}}) {
            // A new session for each split, because option states persist and decide whether a
            // reply is sent. A reused one would answer the same input differently. Start comes
            // first, since it records what the client has asked for.
            telnet::Session session(true);
            std::uint8_t start[16];
            (void)session.Start(start);
            const Received r = Feed(session, c.input, piece);
            // With pieces of 2, the input 41 FF FF FF FF 42 arrives as 41 FF, FF FF, FF 42. Both
            // escaped pairs are split across calls and must still give two single 0xFF bytes.
            EXPECT_EQ(Hex(r.data), Hex(c.data)) << c.name << ", pieces of " << piece;
            EXPECT_EQ(Hex(r.reply), Hex(c.reply)) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(TelnetSession, ComPortAgreementRefusalAndAnswers) {
    telnet::Session session(true);
    std::uint8_t start[16];
    (void)session.Start(start);
    // Start has only offered COM-PORT, and an offer is not yet an agreement. That takes the
    // server's answer at the end of its opening.
    EXPECT_FALSE(session.ComPortAgreed());
    (void)Feed(session, kSer2netOpening, 64);
    EXPECT_TRUE(session.ComPortAgreed());
    EXPECT_FALSE(session.ComPortRefused());

    const struct {
        Bytes input;
        // Bit n stands for an answer to command n. The server's code is the command plus 100, so
        // 0x65 = 101 sets bit 1 and 0x70 = 112 sets bit 12.
        std::uint32_t answers;
    } cases[] = {
        {{0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0}, 1u << 1},
        {{0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01, 0xFF, 0xF0}, 1u << 2 | 1u << 3},
        {{0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0}, 1u << 4},
        {{0xFF, 0xFA, 0x2C, 0x69, 0x01, 0xFF, 0xF0}, 1u << 5},  // flow control none
        {{0xFF, 0xFA, 0x2C, 0x69, 0x08, 0xFF, 0xF0}, 0},        // DTR: no answer to the flow control
        {{0xFF, 0xFA, 0x2C, 0x70, 0x03, 0xFF, 0xF0}, 1u << 12},  // purge
        {{0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0}, 0},        // a notification answers nothing
        {{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0xFF, 0xF0}, 0},        // a client's command answers nothing
    };
    for (const auto& c : cases) {
        // The commands themselves are not looked at here. RequestLine is called because it starts
        // a round of answers, and kLineRequestMax gives it room for the longest request.
        std::uint8_t commands[telnet::kLineRequestMax];
        (void)session.RequestLine(k115200N81, telnet::kControlDtrOn, telnet::kControlRtsOn, commands);
        (void)Feed(session, c.input, 64);
        // One session serves all cases, yet each mask holds its own case's answers only. Case two
        // expects bits 2 and 3 without bit 1 from case one, so nothing may carry over into a new
        // round.
        EXPECT_EQ(session.Answers(), c.answers) << Hex(c.input);
    }

    // Needs a session of its own, because the first one has already agreed to COM-PORT.
    telnet::Session refused(true);
    (void)refused.Start(start);
    (void)Feed(refused, {0xFF, 0xFE, 0x2C}, 64);
    EXPECT_TRUE(refused.ComPortRefused());
    EXPECT_FALSE(refused.ComPortAgreed());
}

// The line holds only with binary transmission both ways and every setting answered with the
// value asked for; a refusal or another value fails it; an answer missing keeps it pending.
TEST(TelnetSession, LineStateTable) {
    // The bare agreement to binary both ways, without ser2net's other options. Kept apart from
    // comPort so that rows can change the order or leave one direction out.
    const Bytes binaryBoth = {0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00};
    const Bytes comPort = {0xFF, 0xFD, 0x2C};
    // kAnswers with the bytes from `at` on replaced by `with`.
    const auto answersWith = [](std::size_t at, const Bytes& with) {
        Bytes a = kAnswers;
        // Overwrites in place and does not lengthen the vector, so at + with.size() must stay
        // within the 38 bytes of kAnswers. The speed starts at 4, and the one-byte values for data
        // bits, parity, stop bits and flow control are at 14, 21, 28 and 35. 9600 is 0x2580, hence
        // 00 00 25 80.
        std::copy(with.begin(), with.end(), a.begin() + static_cast<long>(at));
        return a;
    };
    // A failure is final in these rows: a malformed speed or an empty parity followed by the
    // complete right answers still gives kFailed, and a binary withdrawal undoes a line that was
    // held. In the unanswered row, end() - 7 drops exactly the last answer, the one for flow
    // control.
    const struct {
        const char* name;
        Bytes input;
        telnet::Line line;
    } cases[] = {
        {"ser2net", Join({kSer2netOpening, kAnswers}), telnet::Line::kHeld},
        {"answers before binary", Join({comPort, kAnswers, binaryBoth}), telnet::Line::kHeld},
        {"DTR and RTS answered too", Join({kSer2netOpening, kAnswers, {0xFF, 0xFA, 0x2C, 0x69, 0x08, 0xFF, 0xF0}}), telnet::Line::kHeld},
        {"no answers", kSer2netOpening, telnet::Line::kPending},
        {"flow control unanswered", Join({kSer2netOpening, Bytes(kAnswers.begin(), kAnswers.end() - 7)}), telnet::Line::kPending},
        {"binary one way only", Join({comPort, {0xFF, 0xFD, 0x00}, kAnswers}), telnet::Line::kPending},
        {"binary refused (DONT)", Join({comPort, {0xFF, 0xFE, 0x00, 0xFF, 0xFB, 0x00}, kAnswers}), telnet::Line::kFailed},
        {"binary refused (WONT)", Join({comPort, {0xFF, 0xFD, 0x00, 0xFF, 0xFC, 0x00}, kAnswers}), telnet::Line::kFailed},
        {"binary withdrawn", Join({kSer2netOpening, kAnswers, {0xFF, 0xFC, 0x00}}), telnet::Line::kFailed},
        {"COM-PORT refused", {0xFF, 0xFE, 0x2C}, telnet::Line::kFailed},
        {"9600 baud", Join({kSer2netOpening, answersWith(4, {0x00, 0x00, 0x25, 0x80})}), telnet::Line::kFailed},
        {"baud in three bytes", Join({kSer2netOpening, {0xFF, 0xFA, 0x2C, 0x65, 0x01, 0xC2, 0x00, 0xFF, 0xF0}, kAnswers}),
         telnet::Line::kFailed},
        {"7 data bits", Join({kSer2netOpening, answersWith(14, {0x07})}), telnet::Line::kFailed},
        {"even parity", Join({kSer2netOpening, answersWith(21, {0x03})}), telnet::Line::kFailed},
        {"2 stop bits", Join({kSer2netOpening, answersWith(28, {0x02})}), telnet::Line::kFailed},
        {"hardware flow control", Join({kSer2netOpening, answersWith(35, {0x03})}), telnet::Line::kFailed},
        {"parity answered empty", Join({kSer2netOpening, {0xFF, 0xFA, 0x2C, 0x67, 0xFF, 0xF0}, kAnswers}), telnet::Line::kFailed},
    };
    for (const auto& c : cases) {
        // One call and single bytes are enough to show that the verdict does not depend on how the
        // network splits the stream.
        for (std::size_t piece : {c.input.size() + 1, std::size_t{1}}) {
            telnet::Session session(true);
            std::uint8_t start[16];
            (void)session.Start(start);
            // The request has to come before the server's bytes are fed, because answers are
            // judged against the values asked for. Without it even the right answers leave the
            // line pending.
            std::uint8_t commands[telnet::kLineRequestMax];
            (void)session.RequestLine(k115200N81, telnet::kControlDtrOn, telnet::kControlRtsOn, commands);
            (void)Feed(session, c.input, piece);
            // The cast makes a failed comparison print plain numbers for the scoped enum.
            EXPECT_EQ(static_cast<int>(session.LineState()), static_cast<int>(c.line)) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(TelnetSession, RequestLineCommands) {
    telnet::Session session(true);
    std::uint8_t out[telnet::kLineRequestMax];
    // The speed is picked for its last byte: 0xFF inside a command must be doubled, so 00 01 C2 FF
    // goes out as 00 01 C2 FF FF. The other fields all differ from k115200N81, so a fixed value in
    // the encoder would show.
    const telnet::LineRequest line = {0x0001C2FF, 7, 3, 2, telnet::kControlHardware};
    // Seven commands come out in a fixed order: speed, data bits, parity, stop bits, flow control,
    // DTR, RTS. The last three share command 05 and differ in their value. The speed takes 11
    // bytes here and the other six 7 each, 53 in all.
    const Bytes commands(out, out + session.RequestLine(line, telnet::kControlDtrOff, telnet::kControlRtsOn, out));
    EXPECT_EQ(Hex(commands), "FF FA 2C 01 00 01 C2 FF FF FF F0 FF FA 2C 02 07 FF F0 FF FA 2C 03 03 FF F0 "
                             "FF FA 2C 04 02 FF F0 FF FA 2C 05 03 FF F0 FF FA 2C 05 09 FF F0 FF FA 2C 05 0B FF F0 ");
    // Before the request nothing is held, whatever the server said.
    telnet::Session early(true);
    (void)Feed(early, Join({kSer2netOpening, kAnswers}), 64);
    // This session got a full set of matching answers but never made a request, so there is
    // nothing that they could confirm.
    EXPECT_EQ(static_cast<int>(early.LineState()), static_cast<int>(telnet::Line::kPending));
}

TEST(TelnetEncoder, DataAndComPortCommands) {
    const struct {
        Bytes in;
        Bytes out;
    } data[] = {
        {{}, {}},
        {{0x41}, {0x41}},
        {{0xFF}, {0xFF, 0xFF}},
        {{0xFF, 0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0xFE, 0xF0, 0xFA}, {0xFE, 0xF0, 0xFA}},
    };
    for (const auto& c : data) {
        // In the worst case every byte is 0xFF and doubles, hence 2 * size. The extra 1 keeps the
        // buffer from being empty for the row without input.
        Bytes out(2 * c.in.size() + 1);
        // The encoder writes first and resize then cuts the buffer to the returned length. FF 00
        // FF FF fills 7 of the 9 bytes, since its three 0xFF double and the zero does not.
        out.resize(telnet::EncodeData(c.in.data(), c.in.size(), out.data()));
        EXPECT_EQ(Hex(out), Hex(c.out));
    }
    // COM-PORT sends the speed with its highest byte first: 115200 is 0x0001C200. This is the
    // reverse of the byte order in the DCB.
    const Bytes baud = {0x00, 0x01, 0xC2, 0x00};
    Bytes out(16);
    out.resize(telnet::EncodeComPort(telnet::kSetBaudRate, baud.data(), baud.size(), out.data()));
    EXPECT_EQ(Hex(out), "FF FA 2C 01 00 01 C2 00 FF F0 ");
    const Bytes ff = {0x00, 0x00, 0xFF, 0xFF};
    // The resize above left 10 bytes, but the next command needs 12, so the buffer is brought back
    // to 16 first. Four value bytes take at most 4 + 8 + 2 = 14.
    out.assign(16, 0);
    out.resize(telnet::EncodeComPort(telnet::kSetBaudRate, ff.data(), ff.size(), out.data()));
    // Only the value bytes are doubled. The 0xFF that opens the command and the one before F0 stay
    // single, or the server could not find its bounds.
    EXPECT_EQ(Hex(out), "FF FA 2C 01 00 00 FF FF FF FF FF F0 ");
}

TEST(NetName, Table) {
    const struct {
        const char* name;
        bool network;
        bool valid;
        bool comPort;
        const char* host;
        const char* port;
    } cases[] = {
        {"\\\\.\\rfc2217://127.0.0.1:4000", true, true, true, "127.0.0.1", "4000"},
        {"\\\\.\\socket://localhost:1", true, true, false, "localhost", "1"},
        {"rfc2217://[::1]:65535", true, true, true, "::1", "65535"},
        {"socket://[fe80::1%eth0]:23", true, true, false, "fe80::1%eth0", "23"},
        {"rfc2217://board-7.lab.example:2001", true, true, true, "board-7.lab.example", "2001"},
        {"rfc2217://127.0.0.1", true, false, false, "", ""},
        {"rfc2217://127.0.0.1:", true, false, false, "", ""},
        {"rfc2217://127.0.0.1:0", true, false, false, "", ""},
        {"rfc2217://127.0.0.1:65536", true, false, false, "", ""},
        {"rfc2217://127.0.0.1:99999999", true, false, false, "", ""},
        {"rfc2217://127.0.0.1:04000", true, false, false, "", ""},
        {"rfc2217://127.0.0.1:40x", true, false, false, "", ""},
        {"rfc2217://127.0.0.1:4000/", true, false, false, "", ""},
        {"rfc2217://:4000", true, false, false, "", ""},
        {"socket://[]:4000", true, false, false, "", ""},
        {"socket://[::1:4000", true, false, false, "", ""},
        {"socket://::1:4000", true, false, false, "", ""},
        {"socket://user@host:4000", true, false, false, "", ""},
        {"socket://a b:4000", true, false, false, "", ""},
        {"rfc2217://", true, false, false, "", ""},
        {"\\\\.\\COM3", false, false, false, "", ""},
        {"\\\\.\\RFC2217://h:1", false, false, false, "", ""},
        {"/dev/ttyUSB0", false, false, false, "", ""},
        {"\\\\.\\ rfc2217://h:1", false, false, false, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetIsName(c.name), c.network) << c.name;
        // A new object for each row, so that values from the row before cannot make a check pass.
        NetName parsed;
        EXPECT_EQ(ParseNetName(c.name, &parsed), c.valid) << c.name;
        // host and port mean something only after a successful parse, so the empty strings in the
        // refused rows are fillers and are not compared.
        if (!c.valid) continue;
        EXPECT_EQ(parsed.comPort, c.comPort) << c.name;
        EXPECT_STREQ(parsed.host, c.host) << c.name;
        EXPECT_STREQ(parsed.port, c.port) << c.name;
    }
    // Scheme and port are fine here, so the refusal can only come from the 256-character host,
    // which must be rejected and not cut short.
    const std::string longHost = "rfc2217://" + std::string(256, 'h') + ":1";
    NetName parsed;
    EXPECT_FALSE(ParseNetName(longHost.c_str(), &parsed));
    // A null name is an ordinary "no", so callers may ask without checking the pointer first.
    EXPECT_FALSE(NetIsName(nullptr));
}

}  // namespace
