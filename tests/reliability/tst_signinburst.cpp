// Wrong passwords sent at the same time from several workstations: GET_USER's limit of five
// wrong passwords of one login within 15 minutes holds for them as for attempts one after
// another. On the embedded engine each workstation is a process of its own on the one
// database file; over the SQL Server test server each is a connection of its own, served on a
// thread of the server's. Another clerk signing in during the burst is let in.
#include "ChildProcesses.h"
#include "ServerAnswers.h"
#include "SqliteFile.h"
#include "Waits.h"
#include "TdsTestServer.h"
#include "data/sqlite/SqliteSecurity.h"

#include <QCryptographicHash>
#include <QtTest>
#include <memory>
#include <vector>

using namespace ServerAnswers;

namespace {

const QString kBootstrapLogin = QStringLiteral("zem_boot");
const QString kBootstrapPassword = QStringLiteral("boot-pass");
constexpr int kWrongAttemptsAllowed = 5;
// Every process connects (a slow hash of the bootstrap password each) and then checks at most
// one slow hash; under the sanitizers a hash takes seconds.
constexpr int kBurstMs = 90000;

QString digestOf(const char* password)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(password, QCryptographicHash::Md5).toHex().toUpper());
}

enum class Engine { Embedded, SqlServer };

} // namespace

Q_DECLARE_METATYPE(Engine)

class TestSignInBurst : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SqliteFile> db_;
    std::unique_ptr<TdsTestServer> server_;

    QString bootstrapConnectionString() const
    {
        if (server_)
            return server_->connectionString(kBootstrapLogin, kBootstrapPassword);
        return db_->connectionString() +
               QStringLiteral(";User ID=%1;Password=%2").arg(kBootstrapLogin, kBootstrapPassword);
    }

    using Attempts = std::vector<std::unique_ptr<SignInAttemptProcess>>;

    Attempts start(const QList<std::pair<QString, QString>>& loginsAndPasswords) const
    {
        Attempts attempts;
        for (const auto& [login, password] : loginsAndPasswords)
            attempts.push_back(std::make_unique<SignInAttemptProcess>(
                db_->folder(), bootstrapConnectionString(), login,
                digestOf(password.toLatin1().constData())));
        return attempts;
    }

    // Every workstation connects first, then all of them send their attempt together.
    static QStringList answersOf(const Attempts& attempts)
    {
        const QDeadlineTimer deadline(scaledWaitMs(kBurstMs));
        QStringList answers;
        for (const auto& a : attempts)
            if (!a->waitUntilReady(deadline))
                return {QStringLiteral("not ready: ") + a->problems()};
        for (const auto& a : attempts)
            a->go();
        for (const auto& a : attempts)
            answers << (a->waitUntilAnswered(deadline)
                            ? a->message()
                            : QStringLiteral("no answer: ") + a->problems());
        return answers;
    }

private slots:
    void init()
    {
        db_ = std::make_unique<SqliteFile>(QStringList{}, QStringLiteral("zem.db"));
        db_->runScript(ZEM_DB_SCRIPTS "/embedded/schema.sql");
        db_->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
        const QString hash = slowHash(digestOf("secret"));
        db_->run({
            QString("INSERT INTO zem_login VALUES ('%1', '%2', 'zem_bootstrap')")
                .arg(kBootstrapLogin, slowHash(kBootstrapPassword)),
            QString("INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, db_login, db_password) "
                    "VALUES ('clerk', '%1', 100, 'zem_u1', 'x'), "
                    "('other', '%1', 100, 'zem_u2', 'y')")
                .arg(hash),
        });
    }
    void cleanup()
    {
        server_.reset();
        db_.reset();
    }

    void wrongPasswordsSentAtOnceAreCheckedFiveAtMost_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::addColumn<int>("workstations");
        QTest::addColumn<QString>("login");
        QTest::newRow("8 workstations, a clerk") << Engine::Embedded << 8 << "clerk";
        QTest::newRow("8 workstations, an unknown login") << Engine::Embedded << 8 << "nobody";
        QTest::newRow("8 connections over SQL Server, a clerk")
            << Engine::SqlServer << 8 << "clerk";
    }
    void wrongPasswordsSentAtOnceAreCheckedFiveAtMost()
    {
        QFETCH(Engine, engine);
        QFETCH(int, workstations);
        QFETCH(QString, login);
        if (engine == Engine::SqlServer) {
            TdsTestServer::Options options;
            options.databaseFile = db_->path();
            server_ = std::make_unique<TdsTestServer>(options);
        }
        QList<std::pair<QString, QString>> burst(workstations, {login, QStringLiteral("guess")});
        // Another clerk signs in in the middle of the burst.
        burst.insert(workstations / 2, {QStringLiteral("other"), QStringLiteral("secret")});
        QStringList answers = answersOf(start(burst));
        QCOMPARE(answers.size(), workstations + 1);
        QCOMPARE(answers.takeAt(workstations / 2), QString());
        QCOMPARE(answers.count(kWrongLogin), kWrongAttemptsAllowed);
        QCOMPARE(answers.count(kThrottled), workstations - kWrongAttemptsAllowed);
        QCOMPARE(db_->rows("SELECT outcome, count(*) FROM ZEM_SIGNIN WHERE login = '" + login +
                           "' GROUP BY outcome ORDER BY outcome"),
                 (QList<QVariantList>{{"throttled", workstations - kWrongAttemptsAllowed},
                                      {"wrong", kWrongAttemptsAllowed}}));

        // Within the window the right password is refused too.
        const QStringList right = answersOf(start({{login, QStringLiteral("secret")}}));
        QCOMPARE(right, QStringList{kThrottled});
    }
};

QTEST_GUILESS_MAIN(TestSignInBurst)
#include "tst_signinburst.moc"
