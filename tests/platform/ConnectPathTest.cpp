// The connection path's URL reader, from a table of what operators write; and the readers of the proxies' answers,
// from the bytes real and broken proxies send.

#include "platform/ConnectPath.h"
#include "platform/ProxyProtocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ConnectPath, ReadsTheUrlFormsAndRefusesEverythingElseWithAReason)
{
    struct Good {
        const char* text;
        ProxyKind kind;
        const char* host;
        std::uint16_t port;
        const char* user;
        const char* url; // what url() writes back
    };
    const Good good[] = {
        {"", ProxyKind::Direct, "", 0, "", ""},
        {"socks5://127.0.0.1:1080", ProxyKind::Socks5, "127.0.0.1", 1080, "", "socks5://127.0.0.1:1080"},
        {"SOCKS5://Proxy.Example:1080/", ProxyKind::Socks5, "Proxy.Example", 1080, "", "socks5://Proxy.Example:1080"},
        {"http://op@proxy.example:3128", ProxyKind::Http, "proxy.example", 3128, "op", "http://op@proxy.example:3128"},
        {"socks5://a%40b%20c@[::1]:9050", ProxyKind::Socks5, "::1", 9050, "a@b c", "socks5://a%40b%20c@[::1]:9050"},
        {"socks5://x@y@gate:1", ProxyKind::Socks5, "gate", 1, "x@y", "socks5://x%40y@gate:1"},
        {"http://internal_host:65535", ProxyKind::Http, "internal_host", 65535, "", "http://internal_host:65535"},
    };
    for (const Good& row : good) {
        SCOPED_TRACE(row.text);
        std::string error;
        const std::optional<ConnectPath> path = parseConnectPath(row.text, &error);
        ASSERT_TRUE(path) << error;
        EXPECT_EQ(path->kind, row.kind);
        EXPECT_EQ(path->host, row.host);
        EXPECT_EQ(path->port, row.port);
        EXPECT_EQ(path->user, row.user);
        EXPECT_TRUE(path->password.empty());
        EXPECT_EQ(path->url(), row.url);
        EXPECT_EQ(parseConnectPath(path->url()), path);
    }

    struct Bad {
        const char* text;
        const char* says; // a part of the reason
    };
    const Bad bad[] = {
        {"socks4://proxy:1080", "must be empty (a direct connection), socks5://"},
        {"proxy.example:1080", "must be empty"},
        {"socks5://proxy.example", "names no proxy port"},
        {"socks5://proxy.example:", "names no proxy port"},
        {"socks5://proxy.example:0", "from 1 to 65535"},
        {"socks5://proxy.example:65536", "from 1 to 65535"},
        {"socks5://proxy.example:10x", "from 1 to 65535"},
        {"socks5://:1080", "names no proxy host"},
        {"http://op:secret@proxy:3128", "holds a password"},
        {"http://@proxy:3128", "user name before the @ is empty"},
        {"http://a%4@proxy:3128", "not followed by two hex digits"},
        {"http://a%0Ab@proxy:3128", "control character"},
        {"socks5://proxy :1080", "blank or a control character"},
        {"socks5://pro\rxy:1080", "blank or a control character"},
        {"socks5://proxy:1080/path", "more after its host and port"},
        {"socks5://proxy:1080?x", "more after its host and port"},
        {"socks5://[::1:1080", "not an IPv6 address in brackets"},
        {"socks5://[1.2.3.4]:1080", "not an IPv6 address in brackets"},
        {"socks5://[::1]", "names no proxy port"},
        {"socks5://pro$xy:1080", "is not a host name or address"},
        {"socks5://.proxy:1080", "is not a host name or address"},
    };
    for (const Bad& row : bad) {
        SCOPED_TRACE(row.text);
        std::string error;
        EXPECT_FALSE(parseConnectPath(row.text, &error));
        EXPECT_NE(error.find(row.says), std::string::npos) << error;
    }
    const std::string longUser(256, 'u');
    std::string error;
    EXPECT_FALSE(parseConnectPath("socks5://" + longUser + "@proxy:1080", &error));
    EXPECT_NE(error.find("longer than 255 bytes"), std::string::npos) << error;
}

TEST(ProxyProtocol, Socks5RequestsAndAnswersByteForByte)
{
    EXPECT_EQ(Socks5::greeting(false), "\x05\x01\x00"s);
    EXPECT_EQ(Socks5::greeting(true), "\x05\x02\x00\x02"s);
    EXPECT_EQ(Socks5::userPasswordRequest("op", "pw"), "\x01\x02op\x02pw"s);
    // A name goes as a name, for the proxy to look up; address literals go as addresses.
    EXPECT_EQ(Socks5::connectRequest("ftp.example", 21), "\x05\x01\x00\x03\x0b"
                                                         "ftp.example\x00\x15"s);
    EXPECT_EQ(Socks5::connectRequest("10.1.2.3", 2121), "\x05\x01\x00\x01\x0a\x01\x02\x03\x08\x49"s);
    EXPECT_EQ(Socks5::connectRequest("::1", 21), "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x15"s);

    using S = ProxyReply::State;
    struct Row {
        ProxyReply (*read)(std::string_view);
        std::string bytes;
        S state;
        std::size_t length;
        int code;
    };
    const Row rows[] = {
        {Socks5::readMethodChoice, "", S::More, 0, 0},
        {Socks5::readMethodChoice, "\x05"s, S::More, 0, 0},
        {Socks5::readMethodChoice, "\x05\x02"s, S::Done, 2, 2},
        {Socks5::readMethodChoice,
         "\x05\xff"
         "220 ftp"s,
         S::Done, 2, 255},
        {Socks5::readMethodChoice, "HTTP/1.0 400 Bad Request\r\n", S::Bad, 0, 0},
        {Socks5::readUserPasswordStatus, "\x01\x00"s, S::Done, 2, 0},
        {Socks5::readUserPasswordStatus, "\x01\x01"s, S::Done, 2, 1},
        {Socks5::readUserPasswordStatus, "\x07\x00"s, S::Bad, 0, 0},
        {Socks5::readConnectReply, "\x05\x00\x00\x01\x7f\x00\x00\x01\x04"s, S::More, 0, 0},
        {Socks5::readConnectReply,
         "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"
         "220 hi\r\n"s,
         S::Done, 10, 0},
        {Socks5::readConnectReply, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, S::Done, 10, 5},
        {Socks5::readConnectReply, "\x05\x00\x00\x03\x04host\x00\x15"s, S::Done, 11, 0},
        {Socks5::readConnectReply, "\x05\x00\x00\x04"s + std::string(18, '\0'), S::Done, 22, 0},
        {Socks5::readConnectReply, "\x05\x00\x00\x09\x00\x00\x00\x00\x00\x00"s, S::Bad, 0, 0},
        {Socks5::readConnectReply, "\x05\x04\x00\x09"s + "\x00"s, S::Done, 4, 4},
        {Socks5::readConnectReply, "\x04\x5a\x00\x00"s, S::Bad, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shownBytes(row.bytes));
        const ProxyReply reply = row.read(row.bytes);
        EXPECT_EQ(reply.state, row.state) << reply.text;
        if (row.state == S::Done) {
            EXPECT_EQ(reply.length, row.length);
            EXPECT_EQ(reply.code, row.code);
        }
    }
    EXPECT_EQ(Socks5::replyText(5), "connection refused");
    EXPECT_EQ(Socks5::replyText(2), "connection not allowed by its rules");
    EXPECT_EQ(Socks5::replyText(77), "unknown reply 77");
}

TEST(ProxyProtocol, HttpConnectRequestAndTheHeadersOfItsAnswer)
{
    EXPECT_EQ(HttpProxy::connectRequest("ftp.example", 21, "", ""),
              "CONNECT ftp.example:21 HTTP/1.1\r\nHost: ftp.example:21\r\n\r\n");
    // RFC 7617's own example of Basic credentials.
    EXPECT_EQ(HttpProxy::connectRequest("::1", 990, "Aladdin", "open sesame"),
              "CONNECT [::1]:990 HTTP/1.1\r\nHost: [::1]:990\r\nProxy-Authorization: Basic "
              "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    EXPECT_EQ(base64Encode("a"), "YQ==");
    EXPECT_EQ(base64Encode("ab"), "YWI=");
    EXPECT_EQ(base64Encode(""), "");

    using S = ProxyReply::State;
    struct Row {
        std::string bytes;
        S state;
        std::size_t length;
        int code;
        const char* text; // the status line, or a part of why it is bad
    };
    const std::string established = "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n";
    const Row rows[] = {
        {"", S::More, 0, 0, ""},
        {"HTT", S::More, 0, 0, ""},
        {"HTTP/1.1 200", S::More, 0, 0, ""},
        {established, S::Done, established.size(), 200, "HTTP/1.0 200 Connection established"},
        {established + "220 ftp ready\r\n", S::Done, established.size(), 200, "HTTP/1.0 200 Connection established"},
        {"HTTP/1.1 407 Proxy Authentication Required\nProxy-Authenticate: Basic\n\n<html>", S::Done, 70, 407,
         "HTTP/1.1 407 Proxy Authentication Required"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", S::Done, 25, 100, "HTTP/1.1 100 Continue"},
        {"HTTP/1.1 502\r\n\r\n", S::Done, 16, 502, "HTTP/1.1 502"},
        {"220 ftp.example FTP server ready\r\n", S::Bad, 0, 0, "no HTTP reply: 220 ftp"},
        {"\x05\x00"s, S::Bad, 0, 0, "no HTTP reply: \\x05\\x00"},
        {"HTTP/1.1 2OO OK\r\n\r\n", S::Bad, 0, 0, "status line that cannot be read"},
        {"HTTP/1.1\r\n\r\n", S::Bad, 0, 0, "status line that cannot be read"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(HttpProxy::MaxHeaderBytes, 'y'), S::Bad, 0, 0, "longer than 16384"},
        {"HTTP/1.1 200 " + std::string(HttpProxy::MaxHeaderBytes, 'y'), S::Bad, 0, 0, "longer than 16384"},
        {"HTTP/1.1 200 OK\r\nX: 1\r\n", S::More, 0, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shownBytes(row.bytes, 60));
        const ProxyReply reply = HttpProxy::readConnectReply(row.bytes);
        EXPECT_EQ(reply.state, row.state) << reply.text;
        if (row.state == S::Done) {
            EXPECT_EQ(reply.length, row.length);
            EXPECT_EQ(reply.code, row.code);
            EXPECT_EQ(reply.text, row.text);
        } else if (row.state == S::Bad) {
            EXPECT_NE(reply.text.find(row.text), std::string::npos) << reply.text;
        }
    }
}

} // namespace
