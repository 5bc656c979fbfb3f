// The update step against a loopback update server: a release is installed only when it is
// the signed, whole, newer release of this platform; everything else leaves the installed
// program as it was and starts nothing.
#include "TestFolder.h"
#include "UpdateFixture.h"
#include "platform/Download.h"
#include "signin/SelfUpdate.h"

#include <QMetaEnum>
#include <QRandomGenerator>
#include <QtTest>
#include <memory>

namespace {

using Server = LoopbackHttpServer;

const QString kPlatform = "testos-x86_64";
constexpr quint64 kRunningRelease = 41;
const QString kSignaturePath = "/zemprogs/ZEM 19.exe.minisig";
const QString kReleasePath = "/zemprogs/ZEM 19.exe";
const QString kElsewherePath = "/zemprogs/elsewhere";
const QByteArray kInstalled = "the installed program";
const QString kProgramFile = ThisPlatformUpdateScript(0).programFile;
const QString kScriptFile = ThisPlatformUpdateScript(0).scriptFile;

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

template <typename Failure> QByteArray reasonOf(const Failure& failure)
{
    using Reason = decltype(failure.reason());
    return QMetaEnum::fromType<Reason>().valueToKey(int(failure.reason()));
}

// What the update step does, named as the tests name it.
QByteArray outcomeOf(SelfUpdate& update)
{
    try {
        update.fetchRelease();
        update.install();
        return "installed";
    } catch (const DownloadError& e) {
        return reasonOf(e);
    } catch (const ReleaseRejected& e) {
        return reasonOf(e);
    } catch (const InputOutputError&) {
        return "InputOutputError";
    }
}

} // namespace

class TestSelfUpdate : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MinisignKey> active_;
    std::unique_ptr<MinisignKey> backup_;
    std::unique_ptr<MinisignKey> stranger_;
    QByteArray release_;
    std::unique_ptr<TestFolder> program_;
    std::unique_ptr<Server> server_;

    UpdateSettings settings(std::chrono::milliseconds deadline) const
    {
        return {server_->authority(),
                {active_->releaseKey(), backup_->releaseKey()},
                kPlatform,
                kRunningRelease,
                deadline};
    }
    QByteArray signature(const QByteArray& body, quint64 release = kRunningRelease + 1,
                         const QString& platform = kPlatform) const
    {
        return active_->sign(body, ReleaseComment(platform, release, body.size()));
    }
    QString downloaded() const { return program_->file("tempZEM/" + kProgramFile); }

private slots:
    void initTestCase()
    {
        active_ = std::make_unique<MinisignKey>();
        backup_ = std::make_unique<MinisignKey>();
        stranger_ = std::make_unique<MinisignKey>();
        release_ = FileBytes(ZEM_STANDIN);
        QVERIFY(release_.size() > 1024);
    }

    void init()
    {
        program_ = std::make_unique<TestFolder>();
        program_->write(kProgramFile, kInstalled);
        server_ = std::make_unique<Server>();
    }

    void refusedReleases_data()
    {
        QTest::addColumn<Server::Answer>("signature");
        QTest::addColumn<Server::Answer>("release");
        QTest::addColumn<QByteArray>("outcome");
        QTest::addColumn<bool>("folderBlocked");

        const auto ok = [](const QByteArray& body) { return Server::reply(200, body); };
        const QByteArray valid = signature(release_);
        QByteArray flipped = release_;
        flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
        QByteArray edited = valid;
        edited.replace("release=42", "release=50");
        const QByteArray html = "<html><body>Site under maintenance</body></html>";

        QTest::newRow("a flipped byte")
            << ok(valid) << ok(flipped) << QByteArray("ForgedBody") << false;
        QTest::newRow("the signature of another file")
            << ok(signature(randomBytes(release_.size()))) << ok(release_)
            << QByteArray("ForgedBody") << false;
        QTest::newRow("an edited trusted comment")
            << ok(edited) << ok(release_) << QByteArray("ForgedComment") << false;
        QTest::newRow("an older release") << ok(signature(release_, kRunningRelease - 1))
                                          << ok(release_) << QByteArray("NotNewer") << false;
        QTest::newRow("the running release again")
            << ok(signature(release_, kRunningRelease)) << ok(release_) << QByteArray("NotNewer")
            << false;
        QTest::newRow("another platform's release")
            << ok(signature(release_, kRunningRelease + 1, "otheros-x86_64")) << ok(release_)
            << QByteArray("WrongPlatform") << false;
        QTest::newRow("an unknown key")
            << ok(stranger_->sign(release_, ReleaseComment(kPlatform, 42, release_.size())))
            << ok(release_) << QByteArray("UnknownKey") << false;
        QTest::newRow("the legacy signature")
            << ok(active_->sign(release_, ReleaseComment(kPlatform, 42, release_.size()), true))
            << ok(release_) << QByteArray("LegacySignature") << false;
        QTest::newRow("a truncated body")
            << ok(valid) << ok(release_.chopped(1)) << QByteArray("WrongSize") << false;
        QTest::newRow("a body broken off")
            << ok(valid)
            << Server::raw(
                   "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(release_.size()) +
                   "\r\n\r\n" + release_.left(release_.size() / 2))
            << QByteArray("Incomplete") << false;
        QTest::newRow("an endless body without Content-Length")
            << ok(valid) << Server::endless() << QByteArray("TooLarge") << false;
        QTest::newRow("a huge Content-Length")
            << ok(valid)
            << Server::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + release_)
            << QByteArray("TooLarge") << false;
        QTest::newRow("a 20 KiB signature file") << ok(valid + QByteArray(20 * 1024, '\n'))
                                                 << ok(release_) << QByteArray("TooLarge") << false;
        QTest::newRow("a redirect")
            << Server::reply(302, {}, "Location: " + kElsewherePath.toUtf8() + "\r\n")
            << ok(release_) << QByteArray("Redirect") << false;
        QTest::newRow("a gzip-encoded release")
            << ok(valid) << Server::reply(200, release_, "Content-Encoding: gzip\r\n")
            << QByteArray("Compressed") << false;
        QTest::newRow("no signature (404)")
            << Server::reply(404, html) << ok(release_) << QByteArray("HttpStatus") << false;
        QTest::newRow("no release (404)")
            << ok(valid) << Server::reply(404, html) << QByteArray("HttpStatus") << false;
        QTest::newRow("an HTML page as the signature")
            << ok(html) << ok(release_) << QByteArray("MalformedSignature") << false;
        QTest::newRow("an HTML page as the release")
            << ok(valid) << ok(html) << QByteArray("WrongSize") << false;
        QTest::newRow("a server that never answers")
            << Server::silent() << ok(release_) << QByteArray("DeadlineExpired") << false;
        QTest::newRow("a server that hangs up")
            << Server::hangup() << ok(release_) << QByteArray("Unreachable") << false;
        QTest::newRow("an unwritable download folder")
            << ok(valid) << ok(release_) << QByteArray("InputOutputError") << true;
    }
    void refusedReleases()
    {
        QFETCH(Server::Answer, signature);
        QFETCH(Server::Answer, release);
        QFETCH(QByteArray, outcome);
        QFETCH(bool, folderBlocked);
        server_->answer(kSignaturePath, signature);
        server_->answer(kReleasePath, release);
        server_->answer(kElsewherePath, Server::reply(200, this->signature(release_)));
        if (folderBlocked)
            program_->write("tempZEM", "a file where the download folder belongs");

        SelfUpdate update(program_->path(), settings(std::chrono::milliseconds(1500)));
        QCOMPARE(outcomeOf(update), outcome);

        QCOMPARE(FileBytes(program_->file(kProgramFile)), kInstalled);
        QVERIFY(!QFile::exists(program_->file(kScriptFile)));
        QVERIFY(!QFile::exists(program_->file("started")));
        for (const Server::Request& request : server_->requests())
            QVERIFY(request.path != kElsewherePath);
    }

    void aSignedReleaseArrivesWhole_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("byBackupKey");
        QTest::addColumn<bool>("leftover");
        QTest::newRow("exactly 1024 bytes") << randomBytes(1024) << false << false;
        QTest::newRow("longer than 1024 bytes") << randomBytes(300 * 1024 + 1) << false << false;
        QTest::newRow("signed by the backup key") << randomBytes(5000) << true << false;
        QTest::newRow("over a longer file of an earlier update")
            << randomBytes(2000) << false << true;
    }
    void aSignedReleaseArrivesWhole()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, byBackupKey);
        QFETCH(bool, leftover);
        const MinisignKey& key = byBackupKey ? *backup_ : *active_;
        server_->answer(
            kSignaturePath,
            Server::reply(200, key.sign(body, ReleaseComment(kPlatform, 42, body.size()))));
        server_->answer(kReleasePath, Server::reply(200, body));
        if (leftover)
            program_->write("tempZEM/" + kProgramFile, randomBytes(body.size() * 3));

        SelfUpdate(program_->path(), settings(std::chrono::seconds(20))).fetchRelease();

        QCOMPARE(FileBytes(downloaded()), body);
        QCOMPARE(FileBytes(program_->file(kProgramFile)), kInstalled);
        const QList<Server::Request>& requests = server_->requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].rawPath, QByteArray("/zemprogs/ZEM%2019.exe.minisig"));
        QCOMPARE(requests[1].rawPath, QByteArray("/zemprogs/ZEM%2019.exe"));
        for (const Server::Request& request : requests) {
            // The agent is the running executable's own file name.
            QCOMPARE(request.headers.value("user-agent"),
                     QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8());
            QCOMPARE(request.headers.value("accept-encoding"), QByteArray("identity"));
        }
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdate)

#include "tst_selfupdate.moc"
