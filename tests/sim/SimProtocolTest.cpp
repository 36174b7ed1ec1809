// The daemon's FTP side: start-up, log-in, the file area, listings over active and passive data connections on
// IPv4 and IPv6 (with our own client and with curl and lftp), the command log, hostile input and the fault
// injection the console's tests rely on.

#include "sim/SimHarness.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace simtest;

namespace {

class SimProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        logPath = dir.filePath(QStringLiteral("commands.log"));
        ASSERT_TRUE(sim.start({QStringLiteral("--log"), logPath})) << qPrintable(sim.error());
    }

    Lines logLines()
    {
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        Lines out = f.readAll().split('\n');
        if (!out.isEmpty() && out.last().isEmpty())
            out.removeLast();
        return out;
    }

    QTemporaryDir dir;
    QString logPath;
    SimProcess sim;
};

} // namespace

TEST(SimStartup, RefusesBadOptionsAndExplainsItself)
{
    const RunResult help = runSim({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option :
         {"--host", "--listen", "--port", "--state", "--log", "--drop-on", "--stall-on", "--tls", "--implicit-tls",
          "--cert", "--key", "--cert-out", "--require-tls", "--pasv-address", "--refuse-passive", "--stall-handshake",
          "--no-close-notify", "--require-resume", "--version"})
        EXPECT_TRUE(help.out.contains(option)) << option;
    const RunResult version = runSim({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^quillon-sim \\d+\\.\\d+\n$"))
                    .match(QString::fromLatin1(version.out))
                    .hasMatch())
        << version.out.constData();

    // TLS options make sense only with TLS, and once each.
    for (const QStringList& args :
         {QStringList{QStringLiteral("--require-tls")},
          QStringList{QStringLiteral("--tls"), QStringLiteral("--implicit-tls")},
          QStringList{QStringLiteral("--tls"), QStringLiteral("--cert"), QStringLiteral("/nonexistent.pem")},
          QStringList{QStringLiteral("--tls"), QStringLiteral("--cert"), QStringLiteral("/nonexistent.pem"),
                      QStringLiteral("--key"), QStringLiteral("/nonexistent.key")},
          QStringList{QStringLiteral("--pasv-address"), QStringLiteral("::1")}})
        EXPECT_EQ(runSim(args).exitCode, 2) << qPrintable(args.join(' '));

    EXPECT_EQ(runSim({QStringLiteral("--bogus")}).exitCode, 2);
    const RunResult badAddress = runSim({QStringLiteral("--listen"), QStringLiteral("not-an-address")});
    EXPECT_EQ(badAddress.exitCode, 2);
    EXPECT_TRUE(badAddress.err.contains("--listen"));
    EXPECT_EQ(runSim({QStringLiteral("--port"), QStringLiteral("70000")}).exitCode, 2);
}

TEST(SimStartup, EndsCleanlyOnSigterm)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start()) << qPrintable(sim.error());
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(SimProtocol, LogInDialogue)
{
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    const Lines greeting = c.readReply();
    ASSERT_GE(greeting.size(), 3);
    EXPECT_TRUE(wellFormed(greeting));
    EXPECT_TRUE(greeting.first().startsWith("220-"));
    EXPECT_TRUE(greeting.last().startsWith("220 "));

    EXPECT_EQ(c.command("NOOP"), Lines{"530 Please login with USER and PASS."});
    EXPECT_EQ(c.command("SITE USERS"), Lines{"530 Please login with USER and PASS."});
    EXPECT_EQ(c.command("PASS quillon"), Lines{"503 Login with USER first."});
    EXPECT_EQ(c.command("USER nobody"), Lines{"331 Password required for nobody."});
    EXPECT_EQ(c.command("PASS whatever"), Lines{"530 Login incorrect."});
    EXPECT_EQ(c.command("USER siteop"), Lines{"331 Password required for siteop."});
    EXPECT_EQ(c.command("PASS wrong"), Lines{"530 Login incorrect."});
    EXPECT_EQ(code(c.command("USER trial02")), 331); // a disabled account
    EXPECT_EQ(code(c.command("PASS secret")), 530);

    EXPECT_EQ(c.command("USER siteop"), Lines{"331 Password required for siteop."});
    EXPECT_EQ(c.command("PASS quillon"), Lines{"230 User siteop logged in."});
    EXPECT_EQ(c.command("SYST"), Lines{"215 UNIX Type: L8"});
    EXPECT_EQ(c.command("NOOP"), Lines{"200 NOOP command successful."});
    EXPECT_EQ(c.command("FOO bar"), Lines{"500 'FOO bar': command not understood."});
    EXPECT_EQ(code(c.command("SITE FROBNICATE")), 500);
    EXPECT_EQ(c.command("QUIT"), Lines{"221 Goodbye."});
    EXPECT_TRUE(c.waitClosed());
}

TEST_F(SimProtocol, WalksAndPrunesTheFileArea)
{
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());
    auto pwd = [&c] { return c.command("PWD"); };

    EXPECT_EQ(pwd(), Lines{"257 \"/\" is current directory."});
    EXPECT_EQ(c.command("CWD /pub/"), Lines{"250 CWD command successful."}); // trailing slash, as the tree sends
    EXPECT_EQ(pwd(), Lines{"257 \"/pub\" is current directory."});
    EXPECT_EQ(code(c.command("CWD Utils/Docs")), 250);
    EXPECT_EQ(code(c.command("CWD ../..")), 250);
    EXPECT_EQ(pwd(), Lines{"257 \"/pub\" is current directory."});
    EXPECT_EQ(code(c.command("CWD latest")), 250); // a link into /incoming
    EXPECT_EQ(pwd(), Lines{"257 \"/incoming/Some.Tool.v1.2-GRP\" is current directory."});
    EXPECT_EQ(code(c.command("CWD /pub/../archive")), 250); // the path the tree builds for the link ../archive
    EXPECT_EQ(pwd(), Lines{"257 \"/archive\" is current directory."});
    EXPECT_EQ(code(c.command("CWD ../../../..")), 250);
    EXPECT_EQ(pwd(), Lines{"257 \"/\" is current directory."});

    EXPECT_EQ(code(c.command("CWD /no/such/place")), 550);
    EXPECT_EQ(code(c.command("CWD /pub/welcome.msg")), 550);
    EXPECT_EQ(pwd(), Lines{"257 \"/\" is current directory."}); // a refused CWD leaves it where it was

    EXPECT_EQ(code(c.command("RMD /incoming/Nothing.Here")), 550);
    EXPECT_EQ(code(c.command("RMD /incoming/Some.Tool.v1.2-GRP")), 550); // not empty
    EXPECT_EQ(code(c.command("RMD /pub/welcome.msg")), 550);
    EXPECT_EQ(code(c.command("RMD /pub/latest")), 550); // a link is no directory
    EXPECT_EQ(code(c.command("RMD /")), 550);
    EXPECT_EQ(c.command("RMD /incoming/Empty.Dir-GRP"), Lines{"250 RMD command successful."});
    EXPECT_FALSE(c.list("/incoming").data.contains("Empty.Dir-GRP"));
    EXPECT_EQ(code(c.command("CWD /incoming/Empty.Dir-GRP")), 550);
}

TEST_F(SimProtocol, ActiveListingAnnouncesItsExactSize)
{
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());

    qint64 largest = 0;
    bool between2and4GB = false;
    bool sawLink = false;
    for (const QByteArray path : {"/incoming/Huge.Dump.2026-GRP", "/incoming/Game.Name.2026-GRP", "/pub", "/"}) {
        const FtpClient::Listing l = c.list(path);
        ASSERT_EQ(l.portReply, Lines{"200 PORT command successful."});
        ASSERT_EQ(l.opening.size(), 1);
        EXPECT_EQ(l.opening.first(), "150 Opening ASCII mode data connection for /bin/ls (" +
                                         QByteArray::number(l.data.size()) + " bytes).");
        EXPECT_EQ(l.completion, Lines{"226 Transfer complete."});
        EXPECT_TRUE(l.data.endsWith("\r\n"));
        EXPECT_EQ(l.data.count("\n"), l.data.count("\r\n"));
        const Lines lines = listingLines(l.data);
        ASSERT_GE(lines.size(), 2) << path.constData();
        EXPECT_TRUE(lines.first().startsWith("total ")) << lines.first().constData();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> f = fields(lines[i]);
            ASSERT_GE(f.size(), 9) << lines[i].constData();
            EXPECT_EQ(f[0].size(), 10);
            EXPECT_FALSE(lines[i].startsWith(' '));
            const qint64 size = f[4].toLongLong();
            largest = std::max(largest, size);
            between2and4GB |= size > (Q_INT64_C(1) << 31) && size < (Q_INT64_C(1) << 32);
            if (f[0].startsWith('l')) {
                sawLink = true;
                EXPECT_EQ(f[f.size() - 2], "->");
            }
        }
    }
    EXPECT_GT(largest, Q_INT64_C(1) << 32);
    EXPECT_TRUE(between2and4GB);
    EXPECT_TRUE(sawLink);
}

TEST_F(SimProtocol, ListingNeedsAUsableOwnPort)
{
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());

    EXPECT_EQ(code(c.command("LIST")), 503);
    EXPECT_EQ(code(c.command("LPSV")), 502);
    EXPECT_EQ(code(c.command("PORT 127,0,0,1,300,1")), 501);
    EXPECT_EQ(code(c.command("PORT 127,0,0,1,4")), 501);
    EXPECT_EQ(code(c.command("PORT 10,9,8,7,40,1")), 500); // not our address: no bouncing elsewhere
    EXPECT_EQ(code(c.command("PORT 127,0,0,1,0,21")), 500);
    EXPECT_EQ(code(c.command("LIST")), 503);

    // A port that nobody listens on: a single 425, and the session goes on.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 closed = probe.serverPort();
    probe.close();
    EXPECT_EQ(
        code(c.command("PORT 127,0,0,1," + QByteArray::number(closed >> 8) + ',' + QByteArray::number(closed & 0xFF))),
        200);
    EXPECT_EQ(c.command("LIST"), Lines{"425 Can't open data connection."});
    EXPECT_EQ(code(c.command("NOOP")), 200);
    EXPECT_EQ(code(c.list("/no/such").opening), 550);
}

TEST_F(SimProtocol, PassiveAndExtendedModesOverIpv4AndIpv6)
{
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());

    // Every way of setting up the data connection gives the same listing with the same exact byte count.
    const FtpClient::Listing active = c.list("/incoming");
    ASSERT_EQ(active.completion, Lines{"226 Transfer complete."});
    for (const QByteArray setup : {"PASV", "EPSV", "EPRT"}) {
        const FtpClient::Listing l = c.list({setup}, "/incoming");
        EXPECT_EQ(l.opening, active.opening) << setup.constData();
        EXPECT_EQ(l.data, active.data) << setup.constData();
        EXPECT_EQ(l.completion, Lines{"226 Transfer complete."}) << setup.constData();
    }
    static const QRegularExpression pasv(QStringLiteral("^227 Entering Passive Mode \\(127,0,0,1,\\d+,\\d+\\)\\.$"));
    static const QRegularExpression epsv(QStringLiteral("^229 Entering Extended Passive Mode \\(\\|\\|\\|\\d+\\|\\)$"));
    EXPECT_TRUE(pasv.match(QString::fromLatin1(c.command("PASV").value(0))).hasMatch());
    const QByteArray epsvReply = c.command("EPSV").value(0);
    ASSERT_TRUE(epsv.match(QString::fromLatin1(epsvReply)).hasMatch()) << epsvReply.constData();
    const quint16 port = static_cast<quint16>(epsvReply.split('|').value(3).toUInt());

    // Only the client may take the passive port: a connection from another address is closed and the wait
    // goes on.
    QTcpSocket stranger;
    if (stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0)) {
        stranger.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        // Closed at once: Qt may see the connection end before it reports it made.
        if (stranger.waitForConnected(3000))
            stranger.waitForDisconnected(3000);
        EXPECT_EQ(stranger.state(), QAbstractSocket::UnconnectedState);
        EXPECT_TRUE(stranger.readAll().isEmpty());
    }
    QTcpSocket mine;
    mine.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    ASSERT_TRUE(mine.waitForConnected(3000)) << qPrintable(mine.errorString());
    const Lines opening = c.command("NLST /pub/");
    QByteArray names;
    while (mine.state() == QAbstractSocket::ConnectedState && mine.waitForReadyRead(3000))
        names += mine.readAll();
    names += mine.readAll();
    EXPECT_EQ(opening, Lines{"150 Opening ASCII mode data connection for file list (" +
                             QByteArray::number(names.size()) + " bytes)."});
    Lines got = listingLines(names);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Lines{"Utils", "archive", "latest", "welcome.msg"}));
    EXPECT_EQ(c.readReply(), Lines{"226 Transfer complete."});

    // EPRT keeps the rules of PORT.
    EXPECT_EQ(code(c.command("EPRT |1|10.9.8.7|4000|")), 500);
    EXPECT_EQ(code(c.command("EPRT |1|127.0.0.1|80|")), 500);
    EXPECT_EQ(code(c.command("EPRT |3|127.0.0.1|4000|")), 522);
    EXPECT_EQ(code(c.command("EPRT |2|127.0.0.1|4000|")), 501);
    EXPECT_EQ(code(c.command("EPRT |1|127.0.0.1|4000")), 501);
    EXPECT_EQ(code(c.command("EPRT !1!127.0.0.1!4000!")), 200);
    EXPECT_EQ(code(c.command("EPSV 2")), 522);

    if (!hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    SimProcess six;
    ASSERT_TRUE(six.start({QStringLiteral("--host"), QStringLiteral("::1")})) << qPrintable(six.error());
    EXPECT_EQ(six.address(), QHostAddress(QHostAddress::LocalHostIPv6));
    FtpClient d;
    ASSERT_TRUE(d.connectTo(six.port(), QHostAddress(QHostAddress::LocalHostIPv6)));
    d.readReply();
    ASSERT_TRUE(d.login());
    for (const QByteArray setup : {"EPSV", "EPRT"}) {
        const FtpClient::Listing l = d.list({setup}, "/incoming");
        EXPECT_EQ(code(l.portReply), setup == "EPSV" ? 229 : 200) << setup.constData();
        EXPECT_EQ(l.data.size(), active.data.size()) << setup.constData();
        EXPECT_EQ(l.completion, Lines{"226 Transfer complete."}) << setup.constData();
    }
    EXPECT_EQ(code(d.command("PASV")), 522);
    EXPECT_EQ(code(d.command("PORT 127,0,0,1,40,1")), 522);
    EXPECT_EQ(code(d.command("EPRT |1|127.0.0.1|4000|")), 500);
    EXPECT_EQ(code(d.command("EPSV 1")), 522);
}

TEST_F(SimProtocol, PlainFtpClientsListInActiveMode)
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    const QString lftp = QStandardPaths::findExecutable(QStringLiteral("lftp"));
    if (curl.isEmpty() || lftp.isEmpty())
        GTEST_SKIP() << "curl and lftp are needed";
    const QString port = QString::number(sim.port());

    QProcess p;
    p.start(curl, {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10"),
                   QStringLiteral("--ftp-port"), QStringLiteral("127.0.0.1"), QStringLiteral("--disable-eprt"),
                   QStringLiteral("ftp://siteop:quillon@127.0.0.1:%1/incoming/Big.Movie.2026.DVDR-GRP/").arg(port)});
    ASSERT_TRUE(p.waitForFinished(15000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    const QByteArray byCurl = p.readAllStandardOutput();
    EXPECT_TRUE(byCurl.startsWith("total "));
    QList<QByteArray> names; // curl turns the ASCII-mode line ends into its own, so read lines either way
    for (const QByteArray& line : listingLines(byCurl))
        names.append(fields(line).value(8));
    EXPECT_TRUE(names.contains("CD1")) << byCurl.constData();
    EXPECT_TRUE(names.contains("big.movie.2026.dvdr-grp.nfo")) << byCurl.constData();

    p.start(lftp, {QStringLiteral("-u"), QStringLiteral("siteop,quillon"), QStringLiteral("-e"),
                   QStringLiteral("set ftp:passive-mode off; set net:max-retries 1; set net:timeout 5; "
                                  "ls /archive/Games/Retro.Game-GRP/Disk1; quit"),
                   QStringLiteral("127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    const QByteArray byLftp = p.readAllStandardOutput();
    EXPECT_TRUE(byLftp.contains(" retro1.zip")) << byLftp.constData();
    EXPECT_TRUE(byLftp.contains(" file_id.diz")) << byLftp.constData();
    EXPECT_TRUE(logLines().contains("2 LIST /archive/Games/Retro.Game-GRP/Disk1"));
}

TEST_F(SimProtocol, LogsEveryCommandLineAsReceived)
{
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());
    c.command("SITE GIVE 5120 turbo");
    c.command("site   who  ");
    FtpClient d;
    ASSERT_TRUE(d.connectTo(sim.port()));
    d.readReply();
    d.command("NOOP");
    const Lines expected = {"1 USER siteop", "1 PASS ****", "1 SITE GIVE 5120 turbo", "1 site   who  ", "2 NOOP"};
    EXPECT_EQ(logLines(), expected);
}

TEST_F(SimProtocol, HostileInputGetsAnErrorAndServiceGoesOn)
{
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());

    EXPECT_EQ(code(c.command(QByteArray(5000, 'A'))), 500);
    EXPECT_EQ(code(c.command("NOOP")), 200);
    // An endless line: one answer, then the rest is thrown away up to its end.
    c.sendRaw(QByteArray(20000, 'B'));
    EXPECT_EQ(code(c.readReply()), 500);
    c.sendRaw(QByteArray(20000, 'B') + "\r\n");
    EXPECT_EQ(code(c.command("NOOP")), 200);
    EXPECT_EQ(c.command(QByteArray("\x00\xff\x01junk\x1b[2J", 10)),
              Lines{"500 Command line contains control characters; ignored."});
    EXPECT_EQ(code(c.command("")), 500);
    EXPECT_EQ(code(c.command("\xff\xfe\xfd")), 500);
    EXPECT_EQ(code(c.command("SITE")), 501);
    EXPECT_EQ(code(c.command("NOOP")), 200);

    // An idle connection and one that sends half a line hold up nobody.
    FtpClient idle;
    ASSERT_TRUE(idle.connectTo(sim.port()));
    FtpClient half;
    ASSERT_TRUE(half.connectTo(sim.port()));
    half.sendRaw("USER sit");
    FtpClient other;
    ASSERT_TRUE(other.connectTo(sim.port()));
    EXPECT_EQ(code(other.readReply()), 220);
    ASSERT_TRUE(other.login());
    EXPECT_EQ(code(other.list("/pub").completion), 226);
    EXPECT_TRUE(logLines().contains("1 (line over 4096 bytes discarded)"));
}

TEST(SimFaults, DropOnCutsTheReplyAndCloses)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start(
        {QStringLiteral("--drop-on"), QStringLiteral("SITE WHO"), QStringLiteral("--drop-on"), QStringLiteral("NOOP")}))
        << qPrintable(sim.error());
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());
    c.sendRaw("SITE WHO\r\n");
    EXPECT_TRUE(c.waitClosed());
    const Lines got = listingLines(c.pending());
    ASSERT_FALSE(got.isEmpty());
    EXPECT_TRUE(got.first().startsWith("200-"));
    EXPECT_TRUE(got.last().startsWith("200-")); // the reply never reaches its closing line

    FtpClient d;
    ASSERT_TRUE(d.connectTo(sim.port()));
    d.readReply();
    ASSERT_TRUE(d.login());
    EXPECT_EQ(d.command("NOOP"), Lines{"200 NOOP command successful."});
    EXPECT_TRUE(d.waitClosed());
}

TEST(SimFaults, DropOnListSendsHalfTheListingAndNoCompletion)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({QStringLiteral("--drop-on"), QStringLiteral("LIST")})) << qPrintable(sim.error());
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());
    const FtpClient::Listing l = c.list("/incoming");
    ASSERT_EQ(l.opening.size(), 1);
    const QByteArray opening = l.opening.first();
    const qint64 announced = opening.mid(opening.lastIndexOf('(') + 1).split(' ').first().toLongLong();
    EXPECT_GT(announced, 100);
    EXPECT_EQ(l.data.size(), announced / 2) << opening.constData();
    EXPECT_TRUE(l.completion.isEmpty());
    EXPECT_TRUE(c.waitClosed());
}

TEST(SimFaults, StallOnNeverFinishesTheReply)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("commands.log"));
    SimProcess sim;
    ASSERT_TRUE(sim.start({QStringLiteral("--stall-on"), QStringLiteral("SITE USERS"), QStringLiteral("--log"), log}))
        << qPrintable(sim.error());
    FtpClient c;
    ASSERT_TRUE(c.connectTo(sim.port()));
    c.readReply();
    ASSERT_TRUE(c.login());
    c.sendRaw("SITE USERS\r\n");
    const QByteArray got = c.readMore(400);
    EXPECT_EQ(got, "200- User list of site Quillon:\r\n");
    EXPECT_TRUE(c.isOpen());
    c.sendRaw("NOOP\r\n");
    EXPECT_TRUE(c.readMore(200).isEmpty());
    EXPECT_TRUE(c.isOpen());
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().endsWith("1 SITE USERS\n1 NOOP\n")); // heard, though never answered

    // Other logins are served as usual.
    FtpClient d;
    ASSERT_TRUE(d.connectTo(sim.port()));
    d.readReply();
    ASSERT_TRUE(d.login());
    EXPECT_EQ(code(d.command("SITE GROUPS")), 214);
}
