// The desk end to end on the SQL Server engine: the demo database behind the SQL Server test
// server, the sign-in window reaching it through the settings file's "127.0.0.1,<port>", every
// demo clerk's outcome, the password change, every demo sheet's registration and a save with
// its audit rows, all through FreeTDS as a workstation on Linux reaches SQL Server.
// Built once more over PostgreSQL (ZEM_OVER_POSTGRESQL): the same demo loaded into the test's
// own server with the db/postgresql scripts, the settings file naming "pg:127.0.0.1:<port>".
#include "SqliteFile.h"
#ifdef ZEM_OVER_POSTGRESQL
#include "PostgresDemo.h"
#include "PostgresServer.h"
#else
#include "TdsTestServer.h"
#endif
#include "TestFolder.h"
#include "data/DM.h"
#include "data/Error.h"
#include "data/SqliteSecurity.h"
#include "desk/GradeRecordSave.h"
#include "desk/ReturnRegistration.h"
#include "history/AuditLog.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "platform/Workstation.h"
#include "signin/PasswordDigest.h"
#include "signin/SettingsFile.h"
#include "signin/Unit10.h"

#include <QLineEdit>
#include <QProcess>
#include <QtTest>
#include <memory>

using namespace RegistrationText;

namespace {

const QString kWrongLogin = QStringLiteral("Неверно ввели логин или пароль.");
const QString kMustChange = QStringLiteral("Вы должны поменять пароль\rЭто делается для "
                                           "безопастности и сохранения данных от "
                                           "злоумышлеников");
const QString kBlocked = QStringLiteral("Учётная запись заблокирована. Обратитесь в деканат.");
const QString kDatabase = QStringLiteral("zem-demo");
const QString kLongRefusal =
    QStringLiteral("Учётная запись заблокирована до погашения задолженности по практике. ")
        .repeated(3)
        .left(200);
#ifndef ZEM_OVER_POSTGRESQL
QVariant scalar(const QString& path, const QString& sql)
{
    return SqliteFile::at(path).scalar(sql);
}
#endif

} // namespace

class TestDeskOverSqlServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestFolder> master_;
    std::unique_ptr<TestFolder> program_;
#ifdef ZEM_OVER_POSTGRESQL
    std::unique_ptr<PostgresServer> server_;
    QString database_;
    int databases_ = 0;
#else
    std::unique_ptr<TdsTestServer> server_;
#endif
    std::unique_ptr<TDM_PR> dm_;
    std::unique_ptr<TForm8> window_;

    QString databasePath() const
    {
        return program_->file("Data/" + kDatabase + ".db");
    }
#ifdef ZEM_OVER_POSTGRESQL
    QVariant stored(const QString& sql) const
    {
        return server_->scalar(database_, sql);
    }
    void runInDatabase(const QString& sql) const
    {
        server_->run(database_, {sql});
    }
#else
    QVariant stored(const QString& sql) const
    {
        return scalar(databasePath(), sql);
    }
    void runInDatabase(const QString& sql) const
    {
        SqliteFile::at(databasePath()).run({sql});
    }
#endif
    template <typename T> T* widget(const char* name)
    {
        return window_->findChild<T*>(name);
    }
    QString message()
    {
        return widget<MessageLabel>("RzLabel1")->message();
    }
    void type(const char* edit, const QString& text)
    {
        widget<QLineEdit>(edit)->setText(text);
    }
    void signIn(const QString& login, const QString& password)
    {
        type("Login_Edit", login);
        type("Password_Edit", password);
        window_->SpeedButton2Click();
    }
    void signInAsClerk()
    {
        signIn("clerk", "clerk1");
        QCOMPARE(window_->result(), int(QDialog::Accepted));
    }

private slots:
    void initTestCase()
    {
        master_ = std::make_unique<TestFolder>();
        QProcess admin;
        admin.start(ZEM_ADMIN_PATH, {"demo-db", master_->file("zem-demo.db"), "--bootstrap-login",
                                     "zem_boot", "--bootstrap-password", "boot-pass"});
        QVERIFY(admin.waitForFinished(60000));
        QCOMPARE(admin.exitCode(), 0);
#ifdef ZEM_OVER_POSTGRESQL
        if (!PostgresServer::available())
            QSKIP("PostgreSQL 15 is not installed (scripts/setup-debian installs it)");
        server_ = std::make_unique<PostgresServer>();
        server_->createDatabase("demo_template");
        PostgresDemo::load(*server_, "demo_template", master_->file("zem-demo.db"));
        return;
#endif
        // The demo's database passwords are random and may hold a "}", which FreeTDS cannot
        // carry in a connection string; here they are fixed, so that every run signs in alike.
        const SqliteFile master = SqliteFile::at(master_->file("zem-demo.db"));
        QStringList statements;
        for (const QVariantList& row :
             master.rows(QStringLiteral("SELECT db_login FROM ZEM_USERS"))) {
            const QString login = row.value(0).toString();
            statements << QStringLiteral("UPDATE ZEM_USERS SET db_password = 'pw-%1' WHERE "
                                         "db_login = '%1'")
                              .arg(login)
                       << QStringLiteral("UPDATE zem_login SET password_hash = '%2' WHERE login "
                                         "= '%1'")
                              .arg(login, slowHash(QStringLiteral("pw-") + login));
        }
        master.run(statements);
    }

    void init()
    {
        program_ = std::make_unique<TestFolder>();
        QVERIFY(QDir().mkpath(program_->file("Data")));
#ifdef ZEM_OVER_POSTGRESQL
        database_ = QStringLiteral("demo_%1").arg(++databases_);
        server_->createDatabase(database_, "demo_template");
        program_->write("Data/ZEM", EncodeSettingsFile({PostgresDemo::kBootstrapLogin,
                                                        PostgresDemo::kBootstrapPassword, database_,
                                                        server_->dataSource()}));
#else
        QVERIFY(QFile::copy(master_->file("zem-demo.db"), databasePath()));
        TdsTestServer::Options options;
        options.databaseFile = databasePath();
        options.trace = qEnvironmentVariableIsSet("ZEM_TDS_TRACE");
        server_ = std::make_unique<TdsTestServer>(options);
        program_->write("Data/ZEM",
                        EncodeSettingsFile({"zem_boot", "boot-pass", kDatabase,
                                            QStringLiteral("127.0.0.1,%1").arg(server_->port())}));
#endif
        dm_ = std::make_unique<TDM_PR>();
        window_ = std::make_unique<TForm8>(program_->path());
        Application::instance()->setShowMainForm(false);
        MessageBoxScript::begin();
    }

    void cleanup()
    {
        const QStringList problems = MessageBoxScript::end();
        StopHistory();
        window_.reset();
        dm_.reset();
#ifdef ZEM_OVER_POSTGRESQL
        server_->dropDatabase(database_);
#else
        server_.reset();
#endif
        program_.reset();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void everyDemoClerkMeetsTheirOutcome_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("changePanel");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("clerk") << "clerk"
                               << "clerk1"
                               << "" << false << true;
        QTest::newRow("novice: a change required") << "novice"
                                                   << "novice1" << kMustChange << true << false;
        QTest::newRow("asked: a change asked for") << "asked"
                                                   << "asked1" << kMustChange << true << false;
        QTest::newRow("blocked") << "blocked"
                                 << "blocked1" << kBlocked << false << false;
        QTest::newRow("a wrong password") << "clerk"
                                          << "wrong1" << kWrongLogin << false << false;
        // The refusal column's whole width, shown as the server sends it.
        QTest::newRow("blocked with a 200-character refusal")
            << "blocked"
            << "blocked1" << kLongRefusal << false << false;
    }
    void everyDemoClerkMeetsTheirOutcome()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, label);
        QFETCH(bool, changePanel);
        QFETCH(bool, signedIn);
        if (label == kLongRefusal)
            runInDatabase(QStringLiteral("UPDATE ZEM_USERS SET refusal = '%1' WHERE login = '%2'")
                              .arg(label, login));
        signIn(login, password);
        // A refusal cut on its way is taken for none: the sign-in goes on and fails with a box.
        const QStringList boxes = MessageBoxScript::end();
        MessageBoxScript::begin();
        QCOMPARE(message(), label);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
        QCOMPARE(window_->ChangePanelOpen, changePanel);
        QCOMPARE(window_->result() == QDialog::Accepted, signedIn);
        if (!signedIn)
            return;
        QCOMPARE(window_->SessionLogin(), login);
        // The connection runs under the clerk's own database login, with its rights only.
        QCOMPARE(dm_->ADOQ_t_fio.active(), true);
        QVERIFY_THROWS_EXCEPTION(DatabaseError, dm_->ADOCon.execute("SELECT * FROM ZEM_USERS"));
    }

#ifndef ZEM_OVER_POSTGRESQL
    // GET_USER's nine parameters as the server receives them: every one a text of its own
    // (nvarchar), the new password's digest a typed null at a plain sign-in.
    void theServerReceivesTheNineParameters_data()
    {
        QTest::addColumn<bool>("changing");
        QTest::newRow("plain sign-in") << false;
        QTest::newRow("password change") << true;
    }
    void theServerReceivesTheNineParameters()
    {
        QFETCH(bool, changing);
        if (changing) {
            window_->SpeedButton3Click();
            type("Edit1", "newpw_1");
            type("Edit2", "newpw_1");
        }
        signIn("clerk", "clerk1");
        const QList<TdsTestServer::ProcedureCall> calls = server_->procedureCalls();
        QCOMPARE(calls.size(), 1);
        const TdsTestServer::ProcedureCall& call = calls.first();
        QCOMPARE(call.name.toUpper(), QString("GET_USER"));
        QCOMPARE(call.types, QStringList(9, "nvarchar"));
        QCOMPARE(call.values[0].toString(), QString("clerk"));
        QCOMPARE(call.values[1].toString(), PasswordDigest("clerk1"));
        QCOMPARE(call.values[2].isValid(), changing);
        if (changing)
            QCOMPARE(call.values[2].toString(), PasswordDigest("newpw_1"));
        QCOMPARE(call.values[3].toString(), QString(ZEM_PROGRAM_RELEASE));
        QCOMPARE(call.values[4].toString(), LocalIpAddress());
        QCOMPARE(call.values[5].toString(), ComputerName(255));
        QCOMPARE(call.values[6].toString(), QString("clerk"));
        QCOMPARE(call.values[7].toString(), QString("0"));
        QCOMPARE(call.values[8].toString(), QString(changing ? "34" : "4"));
    }
#endif

    void askedSignsInWithoutAChangeAtTheSecondPress()
    {
        signIn("asked", "asked1");
        QVERIFY(window_->ChangePanelOpen);
        window_->SpeedButton3Click();
        window_->SpeedButton2Click();
        QCOMPARE(window_->result(), int(QDialog::Accepted));
    }

    void aChangedPasswordIsTheOneThatSignsIn()
    {
        signIn("novice", "novice1");
        type("Edit1", "novice_2");
        type("Edit2", "novice_2");
        window_->SpeedButton2Click();
        QCOMPARE(window_->result(), int(QDialog::Accepted));

        TForm8 later(program_->path());
        later.findChild<QLineEdit*>("Login_Edit")->setText("novice");
        later.findChild<QLineEdit*>("Password_Edit")->setText("novice1");
        later.SpeedButton2Click();
        QCOMPARE(later.findChild<MessageLabel*>("RzLabel1")->message(), kWrongLogin);
        later.findChild<QLineEdit*>("Password_Edit")->setText("novice_2");
        later.SpeedButton2Click();
        QCOMPARE(later.result(), int(QDialog::Accepted));
    }

    void everyDemoSheetMeetsItsOutcome_data()
    {
        QTest::addColumn<int>("sheet");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<int>("returnRows");
        QTest::newRow("101 issued today") << 101 << QStringList{} << true << 1;
        QTest::newRow("102 issued 3 days ago") << 102 << QStringList{} << true << 1;
        QTest::newRow("103 the last day") << 103 << QStringList{} << true << 1;
        QTest::newRow("104 overdue") << 104 << QStringList{kOverdue} << true << 1;
        QTest::newRow("105 overdue") << 105 << QStringList{kOverdue} << true << 1;
        QTest::newRow("106 already returned") << 106 << QStringList{kAlreadyReturned} << true << 1;
        QTest::newRow("107 never issued") << 107 << QStringList{kNotIssued} << false << 0;
        QTest::newRow("108 no right") << 108 << QStringList{kNoRight} << false << 0;
        QTest::newRow("109 issued twice") << 109 << QStringList{} << true << 1;
    }
    void everyDemoSheetMeetsItsOutcome()
    {
        QFETCH(int, sheet);
        QFETCH(QStringList, warnings);
        QFETCH(bool, prepared);
        QFETCH(int, returnRows);
        signInAsClerk();
        QStringList shown;
        ReturnRegistration registration(*dm_, [] { return QDateTime::currentDateTime(); });
        registration.warn = [&shown](const QString& text) { shown << text; };
        registration.registerOverdue = [] { return true; };
        QCOMPARE(registration.run(QString::number(sheet), window_->SessionUserId()), prepared);
        QCOMPARE(shown, warnings);
        QCOMPARE(
            stored(QStringLiteral("SELECT count(*) FROM pas_rot_ret WHERE ret = %1").arg(sheet))
                .toInt(),
            returnRows);
        if (!prepared)
            return;
        QCOMPARE(dm_->ADO_SP_Sort.field("id_mark_mag").asInteger(), sheet);
        QCOMPARE(dm_->ADO_SP_Sort.field("p35").asString(), QString::number(sheet));
    }

    void aSaveWritesTheGradeRecordAndItsAuditRows()
    {
        signInAsClerk();
        StartHistory(
            *dm_, [] { return QStringLiteral("clerk"); }, QStringLiteral("WORKSTATION"));
        ReturnRegistration registration(*dm_, [] { return QDateTime::currentDateTime(); });
        registration.warn = [](const QString&) {};
        QVERIFY(registration.run(QStringLiteral("101"), window_->SessionUserId()));
        dm_->ADO_SP_Sort.field("estimation").setValue(QStringLiteral("отлично"));
        QCOMPARE(SaveGradeRecord(dm_->ADO_SP_Sort), GradeRecordSave::Saved);

        QCOMPARE(stored("SELECT p31 FROM estimation JOIN mark_mag USING (id_estimation) "
                        "WHERE id_mark_mag = 101")
                     .toString(),
                 QStringLiteral("отлично"));
        QCOMPARE(stored("SELECT p35 FROM mark_mag WHERE id_mark_mag = 101").toString(),
                 QStringLiteral("101"));
        QCOMPARE(stored("SELECT date(p36) FROM mark_mag WHERE id_mark_mag = 101").toString(),
                 QDate::currentDate().toString(Qt::ISODate));
        // One row per changed field: the mark, the sheet number, the date and the form.
        QCOMPARE(stored("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101").toInt(), 4);
        QCOMPARE(stored("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101 AND "
                        "(ZEM_User <> 'clerk' OR comp NOT LIKE 'WORKSTATION%')")
                     .toInt(),
                 0);
        QCOMPARE(stored("SELECT descr FROM ZEM_LOG WHERE row_id = 101 AND descr LIKE "
                        "'%\"p35\"%'")
                     .toString(),
                 QStringLiteral("Поле \"p35\" изменило значение \"NULL\" на \"101\"."));
    }

    // A refused audit row rolls the grade record's write back on the server as well.
    void aRefusedAuditRowLeavesNothingOfTheSave()
    {
#ifdef ZEM_OVER_POSTGRESQL
        QSKIP("the refusing trigger is written in the embedded engine's SQL, which the SQL Server "
              "test server runs");
#endif
        runInDatabase("CREATE TRIGGER refuse_row BEFORE INSERT ON ZEM_LOG "
                      "WHEN NEW.descr LIKE '%\"p35\"%' "
                      "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
        signInAsClerk();
        StartHistory(
            *dm_, [] { return QStringLiteral("clerk"); }, QStringLiteral("WORKSTATION"));
        ReturnRegistration registration(*dm_, [] { return QDateTime::currentDateTime(); });
        registration.warn = [](const QString&) {};
        QVERIFY(registration.run(QStringLiteral("101"), window_->SessionUserId()));
        dm_->ADO_SP_Sort.field("estimation").setValue(QStringLiteral("отлично"));
        try {
            SaveGradeRecord(dm_->ADO_SP_Sort);
            QFAIL("the refused audit row did not reach the save");
        } catch (const DatabaseError& e) {
            QVERIFY2(e.message().contains("audit refused"), qPrintable(e.message()));
        }
        QVERIFY(stored("SELECT p35 FROM mark_mag WHERE id_mark_mag = 101").isNull());
        QCOMPARE(stored("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101").toInt(), 0);
        QCOMPARE(dm_->ADO_SP_Sort.state(), DatasetState::Edit);

        runInDatabase("DROP TRIGGER refuse_row");
        QCOMPARE(SaveGradeRecord(dm_->ADO_SP_Sort), GradeRecordSave::Saved);
        QCOMPARE(stored("SELECT p35 FROM mark_mag WHERE id_mark_mag = 101").toString(),
                 QStringLiteral("101"));
        QCOMPARE(stored("SELECT count(*) FROM ZEM_LOG WHERE row_id = 101").toInt(), 4);
    }
};

int main(int argc, char** argv)
{
    Application app(argc, argv);
    TestDeskOverSqlServer test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_deskoversqlserver.moc"
