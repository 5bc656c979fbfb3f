// The trusted comment of a release signature: only the one exact form describes a release.
#include "signin/ReleaseSignature.h"

#include <QtTest>

// Passes comments straight to the parser, with no key, signature or server involved. One
// well-formed comment must be read field by field, and near misses of it must be refused.
class TestReleaseSignature : public QObject {
    Q_OBJECT

private slots:
    void aTrustedCommentDescribesARelease()
    {
        const SignedRelease release = SignedRelease::fromTrustedComment(
            "zem19 platform=linux-x86_64 release=18446744073709551615 size=123456");
        QCOMPARE(release.platform, QString("linux-x86_64"));
        // 2^64 - 1, the largest number the type holds. The row one higher must be refused instead
        // of wrapping round to 0.
        QCOMPARE(release.release, std::numeric_limits<quint64>::max());
        QCOMPARE(release.size, qint64(123456));
    }

    void otherCommentsDescribeNoRelease_data()
    {
        QTest::addColumn<QByteArray>("comment");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("minisign's default") << QByteArray("timestamp:1700000000\tfile:ZEM 19.exe");
        QTest::newRow("another program") << QByteArray("zem20 platform=linux-x86_64 release=2 "
                                                       "size=10");
        QTest::newRow("no size") << QByteArray("zem19 platform=linux-x86_64 release=2");
        QTest::newRow("fields reordered")
            << QByteArray("zem19 release=2 platform=linux-x86_64 size=10");
        QTest::newRow("a field more")
            << QByteArray("zem19 platform=linux-x86_64 release=2 size=10 release=99");
        QTest::newRow("a trailing blank")
            << QByteArray("zem19 platform=linux-x86_64 release=2 size=10 ");
        // A check that stopped at the first line's end would take this for release 2 of size 10.
        QTest::newRow("a line break") << QByteArray("zem19 platform=linux-x86_64 release=2 "
                                                    "size=10\nrelease=99");
        QTest::newRow("a negative size")
            << QByteArray("zem19 platform=linux-x86_64 release=2 size=-10");
        QTest::newRow("a size of nothing")
            << QByteArray("zem19 platform=linux-x86_64 release=2 size=0");
        // Refusing "02" leaves a single spelling for each number.
        QTest::newRow("a leading zero")
            << QByteArray("zem19 platform=linux-x86_64 release=02 size=10");
        QTest::newRow("a release past 64 bits")
            << QByteArray("zem19 platform=linux-x86_64 release=18446744073709551616 size=10");
        // 2^63, one more than the largest qint64; wrapped round, it would be a negative size.
        QTest::newRow("a size past 63 bits")
            << QByteArray("zem19 platform=linux-x86_64 release=2 size=9223372036854775808");
        QTest::newRow("an empty platform") << QByteArray("zem19 platform= release=2 size=10");
    }
    void otherCommentsDescribeNoRelease()
    {
        QFETCH(QByteArray, comment);
        try {
            // The result is of no interest: returning at all is the failure. An exception of
            // another type is not caught here and fails the test as well.
            SignedRelease::fromTrustedComment(comment);
            QFAIL("taken as a release");
        } catch (const ReleaseRejected& e) {
            QCOMPARE(e.reason(), ReleaseRejected::Reason::MalformedComment);
        }
    }
};

QTEST_GUILESS_MAIN(TestReleaseSignature)

#include "tst_releasesignature.moc"
