// The update step against a loopback update server: a release is installed only when it is
// the signed, whole, newer release of this platform, and only the bytes that were verified,
// whatever a local user left at the place of the download folder; everything else leaves the
// installed program as it was and starts nothing. A release is given time by its size.
#include "TestFolder.h"
#include "UpdateFixture.h"
#include "platform/Download.h"
#include "signin/SelfUpdate.h"

#include <QMetaEnum>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>
#include <memory>

namespace {

using Server = LoopbackHttpServer;

// The same on whichever system the tests run, so signed comments match the settings everywhere.
const QString kPlatform = "testos-x86_64";
// Releases are signed as this plus one, and several tests write that 42 out as a literal, so
// changing this number means changing them too.
constexpr quint64 kRunningRelease = 41;
// Decoded paths, as the server looks them up; the blank travels as %20.
const QString kSignaturePath = "/zemprogs/ZEM 19.exe.minisig";
const QString kReleasePath = "/zemprogs/ZEM 19.exe";
const QString kElsewherePath = "/zemprogs/elsewhere";
const QByteArray kInstalled = "the installed program";
const QString kProgramFile = ThisPlatformUpdateScript().programFile;
const QString kScriptFile = ThisPlatformUpdateScript().scriptFile;
const QByteArray kAttackersBytes = "#!/bin/sh\necho the attacker's program\n";
constexpr int kInstalledWithinMs = 20000;

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Serves both exception types by taking the enum from whatever reason() returns. The enum must be
// known to Qt's meta-object system; a value without a key gives an empty array, which matches no
// expected outcome.
template <typename Failure> QByteArray reasonOf(const Failure& failure)
{
    using Reason = decltype(failure.reason());
    return QMetaEnum::fromType<Reason>().valueToKey(int(failure.reason()));
}

// What the update step does, named as the tests name it.
QByteArray outcomeOf(SelfUpdate& update)
{
    // "installed" means that neither step threw; it does not wait for the update script's work.
    // Exception types not listed here pass through and fail the test.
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
    // The settings accept the first two keys; the third signs correctly but is unknown to them.
    std::unique_ptr<MinisignKey> active_;
    std::unique_ptr<MinisignKey> backup_;
    std::unique_ptr<MinisignKey> stranger_;
    QByteArray release_;
    std::unique_ptr<TestFolder> program_;
    std::unique_ptr<Server> server_;

    // Tests that expect a deadline to expire pass a short one; the others pass seconds, so that a
    // slow machine does not fail them.
    UpdateSettings settings(std::chrono::milliseconds signatureDeadline,
                            qint64 minimumBytesPerSecond = 1024 * 1024) const
    {
        return {server_->authority(),
                {active_->releaseKey(), backup_->releaseKey()},
                kPlatform,
                kRunningRelease,
                signatureDeadline,
                minimumBytesPerSecond,
                std::chrono::minutes(1)};
    }
    // Signed with the active key as release 42 for kPlatform, thus a release that the update step
    // should accept.
    void serveRelease(const QByteArray& body)
    {
        server_->answer(kSignaturePath, Server::reply(200, signature(body)));
        server_->answer(kReleasePath, Server::reply(200, body));
    }
    // The process the update script waits for, already ended.
    static qint64 endedProcess()
    {
        QProcess ended;
        ended.start("true");
        ended.waitForStarted();
        // Read while the process is still known to QProcess; after waitForFinished() it would be
        // 0.
        const qint64 pid = ended.processId();
        ended.waitForFinished();
        return pid;
    }
    // The signed size is taken from `body`, so a row about a wrong size has to serve other bytes
    // than it signed.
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

    // Most rows spoil one thing in an otherwise acceptable pair of answers. The expected outcome
    // names the check that must catch it, so a refusal for some other reason fails the row.
    void refusedReleases_data()
    {
        QTest::addColumn<Server::Answer>("signature");
        QTest::addColumn<Server::Answer>("release");
        QTest::addColumn<QByteArray>("outcome");
        QTest::addColumn<bool>("readOnlyFolder");

        const auto ok = [](const QByteArray& body) { return Server::reply(200, body); };
        const QByteArray valid = signature(release_);
        QByteArray flipped = release_;
        // Changes a single bit and keeps the length, so the size check passes and the content has
        // to give it away.
        flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
        QByteArray edited = valid;
        // The text searched for must be what signature() writes, kRunningRelease + 1. Release 50
        // would still be newer, so the number itself is no ground for refusal, only the signature
        // over the comment is.
        edited.replace("release=42", "release=50");
        const QByteArray html = "<html><body>Site under maintenance</body></html>";

        QTest::newRow("a flipped byte")
            << ok(valid) << ok(flipped) << QByteArray("ForgedBody") << false;
        // Random bytes of the release's own length, so the signed size fits and only the content
        // differs.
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
        // The key, platform, release number and size are all acceptable here; only the kind of
        // signature is not.
        QTest::newRow("the legacy signature")
            << ok(active_->sign(release_, ReleaseComment(kPlatform, 42, release_.size()), true))
            << ok(release_) << QByteArray("LegacySignature") << false;
        // The transfer itself is complete, as Content-Length counts the shortened body, so only
        // the signed size shows the missing byte. In the next row Content-Length promises the
        // whole release and the connection closes after half of it.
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
        // The body that follows has the right bytes; the announced 10^12 bytes are what must be
        // refused.
        QTest::newRow("a huge Content-Length")
            << ok(valid)
            << Server::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + release_)
            << QByteArray("TooLarge") << false;
        // The valid signature comes first and only line breaks follow, so the length of the file
        // is the one thing wrong.
        QTest::newRow("a 20 KiB signature file") << ok(valid + QByteArray(20 * 1024, '\n'))
                                                 << ok(release_) << QByteArray("TooLarge") << false;
        QTest::newRow("a redirect")
            << Server::reply(302, {}, "Location: " + kElsewherePath.toUtf8() + "\r\n")
            << ok(release_) << QByteArray("Redirect") << false;
        // The body is not really compressed: the header alone must lead to the refusal.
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
        // Ends when the signature deadline of 1500 ms set in refusedReleases() runs out.
        QTest::newRow("a server that never answers")
            << Server::silent() << ok(release_) << QByteArray("DeadlineExpired") << false;
        QTest::newRow("a server that hangs up")
            << Server::hangup() << ok(release_) << QByteArray("Unreachable") << false;
        QTest::newRow("a read-only program folder")
            << ok(valid) << ok(release_) << QByteArray("InputOutputError") << true;
    }
    void refusedReleases()
    {
        QFETCH(Server::Answer, signature);
        QFETCH(Server::Answer, release);
        QFETCH(QByteArray, outcome);
        QFETCH(bool, readOnlyFolder);
        server_->answer(kSignaturePath, signature);
        server_->answer(kReleasePath, release);
        // A valid signature waits at the redirect's target, so an update step that followed the
        // redirect would succeed and fail the row. The loop at the end also checks that this path
        // was not even asked for.
        server_->answer(kElsewherePath, Server::reply(200, this->signature(release_)));
        std::unique_ptr<ImmutableFolder> readOnly;
        if (readOnlyFolder) {
            const QString why = ImmutableFolder::unavailableBecause(program_->path());
            if (!why.isEmpty())
                QSKIP(qPrintable(why));
            // Made only now, because afterwards nothing can be created in the folder, not even the
            // probe above.
            readOnly = std::make_unique<ImmutableFolder>(program_->path());
        }

        SelfUpdate update(program_->path(), settings(std::chrono::milliseconds(1500)));
        QCOMPARE(outcomeOf(update), outcome);
        readOnly.reset();

        QCOMPARE(FileBytes(program_->file(kProgramFile)), kInstalled);
        // Neither the update script nor the trace of a started release may be there.
        QVERIFY(!QFile::exists(program_->file(kScriptFile)));
        QVERIFY(!QFile::exists(program_->file("started")));
        for (const Server::Request& request : server_->requests())
            QVERIFY(request.path != kElsewherePath);
    }

    // What a local user may have left at the place of the download folder, beforehand: the
    // folder is made anew, private, so that the verified release is what the script installs,
    // and nothing is written through a link.
    void aLocalUserCannotSwapTheRelease_data()
    {
        QTest::addColumn<QString>("left");
        QTest::newRow("tempZEM a link to the user's own folder") << "folder link";
        QTest::newRow("tempZEM a world-writable folder") << "open folder";
        QTest::newRow("tempZEM/ZEM 19 a link to the user's own writable file") << "file link";
        QTest::newRow("tempZEM a file") << "file";
        QTest::newRow("tempZEM another user's folder") << "foreign folder";
    }
    void aLocalUserCannotSwapTheRelease()
    {
#ifdef Q_OS_WIN
        QSKIP("POSIX folders and links");
#endif
        QFETCH(QString, left);
        const QString otherUser = OtherUserUnavailableBecause();
        // Only this row needs root, for chown. The other rows run without it and merely leave out
        // the swap attempt further down.
        if (left == "foreign folder" && !otherUser.isEmpty())
            QSKIP(qPrintable(otherUser));
        // The program's folder as it is installed: others may read it, not write it.
        QFile::setPermissions(program_->path(), QFile::permissions(program_->path()) |
                                                    QFile::ReadOther | QFile::ExeOther |
                                                    QFile::ReadGroup | QFile::ExeGroup);
        const TestFolder attacker;
        // The hex digits of Qt's permissions stand for owner, current user, group and others, so
        // 0x7777 lets everyone read, write and enter, and 0x6666 below lets everyone read and
        // write.
        QFile::setPermissions(attacker.path(), QFileDevice::Permissions(0x7777));
        const QString attackersFile = attacker.write("evil", kAttackersBytes);
        QFile::setPermissions(attackersFile, QFileDevice::Permissions(0x6666));
        const QString temp = program_->file("tempZEM");
        const auto openFolder = [&] {
            QVERIFY(QDir().mkpath(temp));
            QFile::setPermissions(temp, QFileDevice::Permissions(0x7777));
        };
        if (left == "folder link") {
            QVERIFY(QFile::link(attacker.path(), temp));
        } else if (left == "open folder") {
            openFolder();
            program_->write("tempZEM/" + kProgramFile, kAttackersBytes);
            // Nested folders, so that clearing tempZEM has to work recursively.
            QVERIFY(QDir().mkpath(temp + "/left/behind"));
        } else if (left == "file link") {
            openFolder();
            QVERIFY(QFile::link(attackersFile, temp + '/' + kProgramFile));
        } else if (left == "file") {
            program_->write("tempZEM", kAttackersBytes);
        } else {
            openFolder();
            program_->write("tempZEM/" + kProgramFile, kAttackersBytes);
            // The same id that RunAsOtherUser takes on, so the folder really belongs to the user
            // who later tries the swap.
            QCOMPARE(QProcess::execute("chown", {"-R", "65534:65534", temp}), 0);
        }
        serveRelease(release_);

        // The script waits for this process to end before it installs; an id that has already
        // ended lets it go on at once.
        SelfUpdate update(program_->path(), settings(std::chrono::seconds(20)), endedProcess());
        update.fetchRelease();

        // Had a link been followed, the release would have overwritten this file or appeared
        // beside it in the linked folder.
        QCOMPARE(FileBytes(attackersFile), kAttackersBytes);
        QCOMPARE(QDir(attacker.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList{"evil"});
        const QFileInfo folder(temp);
        // isDir() is also true for a link to a folder, hence the second condition.
        QVERIFY(folder.isDir() && !folder.isSymLink());
        // The other user's folder must have been replaced, not taken over: its owner could change
        // the permissions back at will.
        QCOMPARE(folder.ownerId(), QFileInfo(program_->path()).ownerId());
        // The mask selects the digits for group and others, which must have no rights at all.
        QCOMPARE(int(folder.permissions() & 0x0077), 0);
        // QDir::System adds broken links and special files to the list, so these leftovers would
        // be noticed too.
        QCOMPARE(QDir(temp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
                 QStringList{kProgramFile});
        // The command tries in turn to add a file, to remove the release and to put a link in its
        // place. It exits with 1 only when all three fail; one success ends the chain with 0.
        if (otherUser.isEmpty()) {
            // The other user, trying to put their program in place of the verified one.
            const int swapped = RunAsOtherUser(
                "cp \"$1\" \"$2/x\" || rm -rf \"$2/$3\" || ln -sf \"$1\" \"$2/$3\" || exit 1",
                {attackersFile, temp, kProgramFile});
            QCOMPARE(swapped, 1);
        }

        update.install();
        // The script works in a process of its own, so the result is polled for. "started" is
        // written by the release itself, which shows that it was installed and also run.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program_->file("started")), kInstalledWithinMs);
        const QFileInfo installed(program_->file(kProgramFile));
        QVERIFY(!installed.isSymLink());
        QCOMPARE(FileBytes(installed.filePath()), release_);
        QCOMPARE(FileBytes(attackersFile), kAttackersBytes);
    }

    // An old download folder that cannot be cleared, like one holding another user's folder,
    // is refused, named for the administrator; nothing is downloaded into it.
    void aFolderThatCannotBeClearedIsRefused()
    {
        const QString temp = program_->file("tempZEM");
        program_->write("tempZEM/locked/" + kProgramFile, kAttackersBytes);
        const QString why = ImmutableFolder::unavailableBecause(temp);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        // Nothing inside can be removed now, not even by root, so clearing tempZEM must fail. The
        // file had to be written before this, and the attribute is dropped at the end of the test,
        // before the program folder is deleted.
        const ImmutableFolder locked(temp + "/locked");
        serveRelease(release_);

        try {
            SelfUpdate(program_->path(), settings(std::chrono::seconds(20))).fetchRelease();
            QFAIL("a release fetched into a folder that was not made anew");
        } catch (const InputOutputError& e) {
            // The message must name tempZEM itself, the folder to be cleared, and say that it
            // could not be deleted.
            QVERIFY2(
                e.message().contains(
                    QString("папку «%1» не удаётся удалить").arg(QDir::toNativeSeparators(temp))),
                qPrintable(e.message()));
        }
        // The signature is the only thing asked for: the folder is prepared after it has been
        // checked and before the release is requested.
        QCOMPARE(server_->requests().size(), 1);
        QCOMPARE(FileBytes(temp + "/locked/" + kProgramFile), kAttackersBytes);
        QCOMPARE(FileBytes(program_->file(kProgramFile)), kInstalled);
    }

    // A disk that fills up while the release arrives: the clerk is told which folder's disk
    // and what to do, and the program stays as it was.
    void aFullDiskIsNamed()
    {
        const QString why = SmallDisk::unavailableBecause(program_->path());
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        // 64 KiB hold the short installed program but not the 512 KiB release, so space runs out
        // during the download. The disk is unmounted at the end of the test, before the folder
        // around it is removed.
        const SmallDisk disk(program_->file("disk"), 64 * 1024);
        const QString folder = program_->file("disk");
        // The program on the small disk, as installed.
        QFile::copy(program_->file(kProgramFile), folder + '/' + kProgramFile);
        // Random bytes will do, as this release is never meant to run.
        serveRelease(randomBytes(512 * 1024));

        try {
            SelfUpdate(folder, settings(std::chrono::seconds(20))).fetchRelease();
            QFAIL("a release fetched onto a full disk");
        } catch (const InputOutputError& e) {
            // Three things are required of the text: that space is lacking, the full path of the
            // download folder, and the advice to free some space.
            QVERIFY2(e.message().contains("не хватает места") &&
                         e.message().contains(QDir::toNativeSeparators(folder + "/tempZEM")) &&
                         e.message().contains("Освободите место"),
                     qPrintable(e.message()));
        }
        QCOMPARE(FileBytes(folder + '/' + kProgramFile), kInstalled);
    }

    // The signature gets a short, fixed time; the release as long as its signed size takes at
    // the minimum rate.
    void aReleaseIsGivenTimeByItsSize_data()
    {
        QTest::addColumn<qint64>("bytesPerSecond");
        QTest::addColumn<QByteArray>("outcome");
        // Four times the minimum rate, taking twice the signature's time.
        QTest::newRow("a release outlasting the signature's time, at an adequate rate")
            << qint64(128 * 1024) << QByteArray("installed");
        QTest::newRow("a release dripping under the minimum rate")
            << qint64(8 * 1024) << QByteArray("DeadlineExpired");
    }
    void aReleaseIsGivenTimeByItsSize()
    {
        QFETCH(qint64, bytesPerSecond);
        QFETCH(QByteArray, outcome);
        const QByteArray body = randomBytes(128 * 1024);
        server_->answer(kSignaturePath, Server::reply(200, signature(body)));
        server_->answer(kReleasePath, Server::dripping(body, bytesPerSecond));
        QList<qint64> progress;
        // The release may take 500 ms plus 131072 / 32768 = 4 s, about 4.5 s in all. The fast row
        // sends 6553 bytes every 50 ms and is done after 21 pieces, about 1.05 s. The slow row
        // sends 409 bytes at a time and would need some 16 s, so it is cut off with roughly 36 KB
        // received.
        SelfUpdate update(program_->path(), settings(std::chrono::milliseconds(500), 32 * 1024));
        // `size` must be the signed size from the first call on, not a count that grows with the
        // download.
        update.setProgressHandler([&progress, &body](qint64 received, qint64 size) {
            QCOMPARE(size, body.size());
            progress << received;
        });

        try {
            update.fetchRelease();
            // Reached when the fetch succeeded, so the slow row fails here. install() is not
            // called, which is why the old program is still expected at the end.
            QCOMPARE(QByteArray("installed"), outcome);
            QCOMPARE(progress.last(), body.size());
        } catch (const DownloadError& e) {
            QCOMPARE(reasonOf(e), outcome);
            // Some bytes must have come, but not all: the deadline ended a download that was still
            // moving, not one that had stalled.
            QVERIFY(!progress.isEmpty() && progress.last() < body.size());
        }
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(FileBytes(program_->file(kProgramFile)), kInstalled);
    }

    void theLongestDownloadBoundsAnySize_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("deadlineMs");
        // 16,000,000 / 4096 = 3906.25 s for the body, added to the 30 s of the signature's
        // deadline.
        QTest::newRow("16 MB at 4 KiB/s") << qint64(16'000'000) << qint64(30'000 + 3'906'250);
        // 40,000,000 / 4096 is about 9766 s, well over the longest download of 90 minutes, or 5400
        // s, which then applies alone.
        QTest::newRow("past the longest") << qint64(40'000'000) << qint64(90 * 60'000);
        // Turning this size into milliseconds by multiplying first would overflow qint64; the
        // limit must come out all the same.
        QTest::newRow("the largest signed size")
            << std::numeric_limits<qint64>::max() << qint64(90 * 60'000);
    }
    void theLongestDownloadBoundsAnySize()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, deadlineMs);
        // Only the three values that the deadline is reckoned from are set; no server or key takes
        // part.
        UpdateSettings settings;
        settings.signatureDeadline = std::chrono::seconds(30);
        settings.minimumBytesPerSecond = 4096;
        settings.longestDownload = std::chrono::minutes(90);
        QCOMPARE(qint64(settings.releaseDeadline(size).count()), deadlineMs);
    }

    void aSignedReleaseArrivesWhole_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("byBackupKey");
        QTest::addColumn<bool>("leftover");
        QTest::newRow("exactly 1024 bytes") << randomBytes(1024) << false << false;
        // One byte past a multiple of 1024, so the last piece is not a whole block.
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
        // Three times as long as the new release, so bytes left over from the old file would show
        // as a tail in the comparison below.
        if (leftover)
            program_->write("tempZEM/" + kProgramFile, randomBytes(body.size() * 3));

        SelfUpdate(program_->path(), settings(std::chrono::seconds(20))).fetchRelease();

        QCOMPARE(FileBytes(downloaded()), body);
        QCOMPARE(FileBytes(program_->file(kProgramFile)), kInstalled);
        const QList<Server::Request>& requests = server_->requests();
        // Exactly two requests, the signature before the release: nothing is fetched twice and
        // nothing else is asked for.
        QCOMPARE(requests.size(), 2);
        // The server decodes paths before it looks them up, so the encoding of the blank can only
        // be checked on the raw path.
        QCOMPARE(requests[0].rawPath, QByteArray("/zemprogs/ZEM%2019.exe.minisig"));
        QCOMPARE(requests[1].rawPath, QByteArray("/zemprogs/ZEM%2019.exe"));
        for (const Server::Request& request : requests) {
            // The agent is the running executable's own file name.
            QCOMPARE(request.headers.value("user-agent"),
                     QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8());
            // Asks for the bytes as they are; a compressed answer is refused, as the gzip row of
            // refusedReleases() checks.
            QCOMPARE(request.headers.value("accept-encoding"), QByteArray("identity"));
        }
    }
};

// Creates a QCoreApplication, which the sockets, timers and applicationFilePath() need, but no
// GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestSelfUpdate)

#include "tst_selfupdate.moc"
