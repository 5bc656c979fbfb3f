// What a sign-in sends to GET_USER and how the server's answer decides the attempt: the order
// of the rules and the bounds of each, an answer without rows, and the password digest pinned
// by digests made elsewhere.
#include "SqliteFile.h"
#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Error.h"
#include "signin/PasswordDigest.h"
#include "signin/Verification.h"

#include <QtTest>

// addColumn and QFETCH pass values through Qt's metatype system, so the outcome has to be declared
// there before it can be a column of a data table.
Q_DECLARE_METATYPE(VerificationOutcome)

class TestVerification : public QObject {
    Q_OBJECT

private slots:
    void digestsAreMd5OfTheAnsiBytesInUpperCaseHex_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("digest");
        // Made with Python's hashlib over the text encoded as cp1251.
        QTest::newRow("empty") << ""
                               << "D41D8CD98F00B204E9800998ECF8427E";
        QTest::newRow("Latin") << "clerk1"
                               << "72121C039F48BB6241C94332CADC945E";
        QTest::newRow("Cyrillic") << "пароль"
                                  << "749789E4982B0C563F6729AAC100A614";
        // In cp1251 Ё and № lie outside the unbroken run of letters from А to я (Ё is 0xA8, № is
        // 0xB9). A conversion that handled just that run would pass the row above and fail here.
        QTest::newRow("Ё and №") << "Ёжик №1"
                                 << "1DE82FBD5E998E11E899F34293B31F2E";
        QTest::newRow("blank and signs") << "Pa$$ word"
                                         << "5CA4109977008F38395EBA9A3B611410";
    }
    void digestsAreMd5OfTheAnsiBytesInUpperCaseHex()
    {
        QFETCH(QString, password);
        QFETCH(QString, digest);
        QCOMPARE(PasswordDigest(password), digest);
    }

    void theNineParameters_data()
    {
        QTest::addColumn<QString>("newPassword");
        // A QVariant and not a text, so that the table can tell "no value" from an empty text: a
        // plain sign-in has to send null here.
        QTest::addColumn<QVariant>("third");
        QTest::addColumn<QString>("ninth");
        QTest::newRow("plain sign-in") << QString() << QVariant() << "4";
        QTest::newRow("password change")
            << "newpw_1" << QVariant(PasswordDigest("newpw_1")) << "34";
    }
    void theNineParameters()
    {
        QFETCH(QString, newPassword);
        QFETCH(QVariant, third);
        QFETCH(QString, ninth);
        // Blanks at the ends of the login are sent as typed.
        const VerificationRequest request{" ivanova ", "пароль",   newPassword,
                                          "ZEM 19",    "10.0.0.5", "DEAN-PC"};
        const QList<QVariant> sent = VerificationParameters(request);
        // QCOMPARE leaves the function when it fails, so a shorter list stops here before the
        // indexes below run past its end.
        QCOMPARE(sent.size(), 9);
        QCOMPARE(sent[0], QVariant(" ivanova "));
        QCOMPARE(sent[1], QVariant("749789E4982B0C563F6729AAC100A614"));
        // Null is compared with null first, and the value only when one is expected. A null that
        // carries a type therefore passes too, where comparing it directly with an empty QVariant
        // could fail.
        QCOMPARE(sent[2].isNull(), third.isNull());
        if (!third.isNull())
            QCOMPARE(sent[2], third);
        QCOMPARE(sent[3], QVariant("ZEM 19"));
        QCOMPARE(sent[4], QVariant("10.0.0.5"));
        QCOMPARE(sent[5], QVariant("DEAN-PC"));
        // The login goes out twice, at index 0 and again here, with its blanks both times.
        QCOMPARE(sent[6], QVariant(" ivanova "));
        QCOMPARE(sent[7], QVariant("0"));
        QCOMPARE(sent[8], QVariant(ninth));
    }

    void theFirstRuleThatApplies_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<int>("change");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("updateFlag");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<VerificationOutcome>("outcome");
        using O = VerificationOutcome;
        // Most rows satisfy more than one rule, so the outcome shows which is asked first. This
        // one has flag 2, a message and a change of -1, and the flag decides.
        QTest::newRow("flag 2 wins over a message") << "u" << -1 << "Нет" << 2 << 1 << O::Update;
        QTest::newRow("flag 1 is no update") << "u" << 100 << "" << 1 << 1 << O::Accepted;
        QTest::newRow("message wins over a change") << "u" << -1 << "Нет" << 0 << 1 << O::Refused;
        QTest::newRow("required before requested")
            << "u" << -1 << "" << 0 << 1 << O::ChangeRequired;
        QTest::newRow("required at any attempt") << "u" << -1 << "" << 0 << 7 << O::ChangeRequired;
        QTest::newRow("required without a login") << "" << -1 << "" << 0 << 2 << O::ChangeRequired;
        // 19 and 20 are the two sides of the bound: 19 still asks for a change and 20 no longer
        // does. That holds only with a login and at attempt 1, as the rows below show.
        QTest::newRow("requested: 19") << "u" << 19 << "" << 0 << 1 << O::ChangeRequested;
        QTest::newRow("requested: 0") << "u" << 0 << "" << 0 << 1 << O::ChangeRequested;
        QTest::newRow("not requested: 20") << "u" << 20 << "" << 0 << 1 << O::Accepted;
        QTest::newRow("not requested without a login") << "" << 10 << "" << 0 << 1 << O::Accepted;
        QTest::newRow("not requested at the second attempt")
            << "u" << 10 << "" << 0 << 2 << O::Accepted;
        // The attempt is an eight-bit counter, so 255 + 1 gives 0. That must not count as the
        // first attempt again.
        QTest::newRow("attempt 0 after the counter wrapped")
            << "u" << 10 << "" << 0 << 0 << O::Accepted;
    }
    void theFirstRuleThatApplies()
    {
        QFETCH(QString, login);
        QFETCH(int, change);
        QFETCH(QString, message);
        QFETCH(int, updateFlag);
        QFETCH(int, attempt);
        QFETCH(VerificationOutcome, outcome);
        // The password and the user id are the same in every row, since no expected outcome
        // depends on them.
        const VerificationRow row{login, "p", 7, change, message, updateFlag};
        QCOMPARE(DecideVerification(row, std::uint8_t(attempt)), outcome);
    }

    void anAnswerWithoutRowsReadsAsEmptyTextsAndZeros()
    {
        // Declared before the connection and the queries, so it is destroyed after them. It needs
        // no scripts because the queries below read no table.
        SqliteFile db(QStringList{});
        Connection con;
        con.setFileFolder(db.folder());
        con.setConnectionString(db.connectionString());
        con.open();
        Query answer(con, "answer");
        // WHERE 0 removes the only row but keeps its six columns. Their values are chosen to show
        // up if they were read: a flag of 2 would decide for Update.
        answer.setSql("SELECT 'l' AS a, 'p' AS b, 5 AS c, -1 AS d, 'm' AS e, 2 AS f WHERE 0");
        answer.open();
        const VerificationRow row = ReadVerificationRow(answer);
        QVERIFY(row.login.isEmpty() && row.password.isEmpty() && row.message.isEmpty());
        QCOMPARE(row.userId, 0);
        QCOMPARE(row.passwordChange, 0);
        QCOMPARE(row.updateFlag, 0);
        // The change value of 0 would mean ChangeRequested at attempt 1 if there were a login. The
        // empty login is what makes this Accepted.
        QCOMPARE(DecideVerification(row, 1), VerificationOutcome::Accepted);

        // Five columns instead of six: too few columns is an error even though a row is there,
        // unlike the missing row above.
        Query tooFew(con, "tooFew");
        tooFew.setSql("SELECT 'l', 'p', 5, -1, 'm'");
        tooFew.open();
        QVERIFY_THROWS_EXCEPTION(DatabaseError, ReadVerificationRow(tooFew));
    }
};

// The guiless main makes a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestVerification)
#include "tst_verification.moc"
