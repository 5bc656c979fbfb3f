// The sign-in window against an embedded database with its users: every outcome of an
// attempt, the order in which the server's answer is acted on, the password change, and the
// window's keys and panel.
#include "ClerkText.h"
#include "PostgresServer.h"
#include "SqliteFile.h"
#include "TdsTestServer.h"
#include "data/DM.h"
#include "data/Error.h"
#include "data/sqlite/SqliteSecurity.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/MessageLabel.h"
#include "signin/PasswordDigest.h"
#include "signin/SettingsFile.h"
#include "signin/Unit10.h"

#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <optional>
#include <utility>

namespace {

// The label shows this text for a refused password and also when the connection or the
// verification call fails; in the latter cases only the message box names the real cause.
const QString kWrongLogin = "Неверно ввели логин или пароль.";
// Compared with the label character for character, the carriage return between its two lines
// included, both for a change that may be declined and for one that may not.
const QString kMustChange = "Вы должны поменять пароль\rЭто делается для безопастности и "
                            "сохранения данных от злоумышлеников";
// Must equal the refusal text of the clerk "blocked" below: the label repeats what the database
// row says, and the update case checks that this text is absent.
const QString kBlocked = "Учётная запись заблокирована.";

// Clerks of the fixture: login, password, change indicator, refusal, database login.
struct Clerk {
    const char* login;
    // Kept here in plain text; initTestCase() stores slowHash(PasswordDigest(password)), so a
    // clerk's password is digested first and then hashed.
    const char* password;
    // Goes into pwd_change. In these cases 100 signs in without a prompt, 10 asks at the first
    // attempt and may be declined, and -1 requires a change at any attempt.
    int change;
    // A null pointer becomes SQL NULL, meaning no refusal; otherwise the text is the server's
    // answer that ends up in the label.
    const char* refusal;
    // The login the connection switches to once the clerk is accepted. Its password is derived as
    // "pw-" plus this name, for example "pw-zem_u1".
    const char* databaseLogin;
};
// The texts are pasted between apostrophes into INSERT statements without escaping, so none of
// them may contain an apostrophe. The cases find a clerk by login, so renaming one here means
// renaming it there too.
const Clerk kClerks[] = {
    {"clerk", "secret1", 100, nullptr, "zem_u1"},
    {"asked", "secret2", 10, nullptr, "zem_u2"},
    {"must", "secret3", -1, nullptr, "zem_u3"},
    {"blocked", "secret4", 100, "Учётная запись заблокирована.", "zem_u4"},
    {"orphan", "secret5", 100, nullptr, "zem_nobody"},
    {" spaced ", "secret6", 100, nullptr, "zem_u6"},
};

// What stands in the way of the sign-in's connection.
enum class Fault {
    RandomBytes,       // the database file holds random bytes
    Truncated,         // the database file lost its second half
    Malformed,         // the pages of the database's own catalog are overwritten
    OtherProgram,      // the file is another program's database
    EmptyFile,         // the file is empty
    Folder,            // a folder where the database file belongs
    SqlServerDown,     // SQL Server's port is closed
    SqlServerHangsUp,  // SQL Server takes the connection and drops it at once
    PostgresDown,      // PostgreSQL is stopped
    PostgresUntrusted, // the workstation does not trust PostgreSQL's certificate
};

} // namespace

// Lets Fault be a test data column and be read back by QFETCH. It specialises a Qt template, so it
// has to stand outside the unnamed namespace, after the enum.
Q_DECLARE_METATYPE(Fault)

class TestSignInWindow : public QObject {
    Q_OBJECT

private:
    // Built once in initTestCase() and only copied from afterwards; cases change their own copy,
    // never this one.
    std::unique_ptr<SqliteFile> master_;
    // A fresh program folder for each case, holding the settings file Data/ZEM and the database
    // copy Data/zem.db.
    std::unique_ptr<TestFolder> program_;
    // Declared before window_ and released after it, because the window's sign-in works on this
    // module's connection.
    std::unique_ptr<TDM_PR> dm_;
    std::unique_ptr<TForm8> window_;

    // Looks a widget up by type and object name. A wrong name or type yields a null pointer, and
    // the callers dereference the result at once, so names here must follow the window's.
    template <typename T> T* widget(const char* name) { return window_->findChild<T*>(name); }
    QString message() { return widget<MessageLabel>("RzLabel1")->message(); }
    // setText() replaces the whole content without any key events, so the new-password filter is
    // not exercised this way; the cases about typing send key presses instead.
    void type(const char* edit, const QString& text) { widget<QLineEdit>(edit)->setText(text); }
    // Calls the button's handler directly, so the attempt is over when this returns and the window
    // need not be shown. A message box that the attempt brings up must therefore be expected
    // beforehand. Each call counts as one attempt.
    void signIn(const QString& login, const QString& password)
    {
        type("Login_Edit", login);
        type("Password_Edit", password);
        window_->SpeedButton2Click();
    }
    // Writes the four settings in the order login, password, database, data source. Cases call it
    // again after init() has already built the window, which works because the settings are read
    // at the attempt and not at construction.
    void writeSettings(const QString& bootstrapPassword, const QString& database = "zem.db",
                       const QString& dataSource = "(embedded)")
    {
        program_->write("Data/ZEM",
                        EncodeSettingsFile({"zem_boot", bootstrapPassword, database, dataSource}));
    }
    QString databaseFile() const { return program_->file("Data/zem.db"); }
    // A failing QVERIFY returns from this helper only, not from the test function that called it,
    // so callers have to look at QTest::currentTestFailed().
    void replaceDatabaseFile(const QByteArray& bytes)
    {
        QFile file(databaseFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The QFile destructor flushes and closes the file when the helper returns, so the bytes
        // are on disk before the sign-in opens it.
        file.write(bytes);
    }

    // Brings the fault about; the objects that keep it up until the case ends.
    std::unique_ptr<TdsTestServer> sqlServer_;
    // Static and created by the first case that needs it, so one server serves all PostgreSQL
    // rows; whoever stops it relies on cleanup() to start it again.
    static inline std::unique_ptr<PostgresServer> postgres_;
    // Holds a value only while PGSSLROOTCERT is overridden. The optional tells "not overridden"
    // apart from "overridden, and the earlier value was empty".
    std::optional<QByteArray> rootCertificate_;

    // Called between init() and the attempt. Some faults damage this case's database copy and
    // leave the settings alone; the server faults rewrite the settings to point at a server and
    // leave the file alone.
    void bringAbout(Fault fault)
    {
        // Only names the file and does not open it yet, so the branches that remove or replace the
        // file can do so freely.
        QFile db(databaseFile());
        switch (fault) {
        case Fault::RandomBytes: {
            QByteArray noise(8192, '\0');
            // bounded(256) gives 0 to 255, so every byte value can occur. An SQLite file opens
            // with a fixed 16-byte signature, which random bytes will practically never reproduce,
            // hence "file is not a database".
            for (char& c : noise)
                c = char(QRandomGenerator::global()->bounded(256));
            replaceDatabaseFile(noise);
            return;
        }
        case Fault::Truncated:
            // The front half keeps the SQLite header, so the file still passes as a database, but
            // its pages no longer match the count the header records. That gives "malformed" and
            // not "not a database".
            QVERIFY(db.resize(db.size() / 2));
            return;
        case Fault::Malformed: {
            // The page size lies at bytes 16-17; past the header of 100 bytes the first page
            // holds the catalog of the tables.
            QVERIFY(db.open(QIODevice::ReadWrite));
            // The header is read and left as it is: with its signature intact the engine goes on
            // to the catalog and fails there.
            const QByteArray header = db.read(100);
            // The size is stored high byte first: bytes 0x10 and 0x00 give (16 << 8) | 0 = 4096.
            // The uchar casts keep a byte of 0x80 or more from turning negative. The formula holds
            // for page sizes up to 32768.
            const int pageSize = (uchar(header[16]) << 8) | uchar(header[17]);
            db.seek(100);
            // Fills the rest of the first page, 3996 bytes for a page of 4096. 0xff is no valid
            // type for a b-tree page, so reading the catalog fails.
            db.write(QByteArray(pageSize - 100, '\xff'));
            return;
        }
        case Fault::OtherProgram: {
            // Without removing the copy first, the invoice table would be added to a complete ZEM
            // database and the sign-in would find everything it needs.
            QVERIFY(db.remove());
            SqliteFile::at(databaseFile())
                .run({"CREATE TABLE invoice (id INTEGER PRIMARY KEY, total REAL)",
                      "INSERT INTO invoice VALUES (1, 12.5)"});
            return;
        }
        case Fault::EmptyFile:
            // SQLite takes a file of zero length for a valid database without tables, so this one
            // opens and fails only when the first table is asked for.
            replaceDatabaseFile({});
            return;
        case Fault::Folder:
            // mkpath() cannot make a folder where a file of the same name exists, so the file goes
            // first.
            QVERIFY(db.remove());
            QVERIFY(QDir().mkpath(databaseFile()));
            return;
        case Fault::SqlServerDown:
        case Fault::SqlServerHangsUp:
            // The server has to exist before the settings are written, because they need its port;
            // only then is it put into the faulty state, so the address is a real one in both
            // rows.
            sqlServer_ = std::make_unique<TdsTestServer>();
            writeSettings("boot-pass", "marks", QString("127.0.0.1,%1").arg(sqlServer_->port()));
            sqlServer_->become(fault == Fault::SqlServerDown ? TdsTestServer::State::Down
                                                             : TdsTestServer::State::HangingUp);
            return;
        case Fault::PostgresDown:
        case Fault::PostgresUntrusted:
            if (!PostgresServer::available())
                QSKIP("PostgreSQL's programs are not installed");
            // Later rows reuse the running server.
            if (!postgres_)
                postgres_ = std::make_unique<PostgresServer>();
            writeSettings("boot-pass", "zem", postgres_->dataSource());
            if (fault == Fault::PostgresDown) {
                // Stopped only after dataSource() has been written to the settings; cleanup()
                // starts it again for the cases that follow.
                postgres_->stop();
                return;
            }
            // A root certificate that is not there: nothing vouches for the server's.
            rootCertificate_ = qgetenv("PGSSLROOTCERT");
            // libpq takes its root certificate from this environment variable. The variable
            // belongs to the whole process, so its earlier value is saved first and put back in
            // cleanup(). The path lies in the case's own folder, where no such file is ever
            // written.
            qputenv("PGSSLROOTCERT", QFile::encodeName(program_->file("absent-root.crt")));
            return;
        }
    }
    // Changes this case's copy only. Call it before the attempt, which is what opens the database
    // and reads these tables.
    void runInDatabase(const QStringList& statements)
    {
        SqliteFile::at(program_->file("Data/zem.db")).run(statements);
    }

private slots:
    // Runs once before all cases and prepares the database that init() copies.
    void initTestCase()
    {
        // An empty statement list gives a database to which the two scripts and then the rows are
        // added. The order matters: the rows below insert into tables that must exist by then.
        master_ = std::make_unique<SqliteFile>(QStringList{});
        master_->runScript(ZEM_DB_SCRIPTS "/embedded/schema.sql");
        master_->runScript(ZEM_DB_SCRIPTS "/embedded/logins.sql");
        // The zem_boot row must match the login and password that writeSettings() puts into the
        // settings file. The two names in t_fio go in against the alphabet, so aClerkSignsIn(),
        // which expects Андреев on the current record, does not simply see the row inserted first.
        QStringList rows = {
            QString("INSERT INTO zem_login VALUES ('zem_boot', '%1', 'zem_bootstrap')")
                .arg(slowHash("boot-pass")),
            "INSERT INTO pas_rot_giv (giv, giv_date) VALUES (1, '2026-03-02')",
            "INSERT INTO t_fio VALUES (1, 'Смирнова А. В.'), (2, 'Андреев П. К.')",
        };
        for (const Clerk& c : kClerks) {
            // Each arg() call fills the lowest markers still open: login and hash go to %1 and %2,
            // the indicator to %3, the refusal to %4, the database login to %5. %5 occurs twice,
            // so zem_u1 also yields the password "pw-zem_u1". The refusal brings its own
            // apostrophes so that NULL can stay unquoted.
            rows << QString("INSERT INTO ZEM_USERS (login, pwd_hash, pwd_change, refusal, "
                            "db_login, db_password) VALUES ('%1', '%2', %3, %4, '%5', 'pw-%5')")
                        .arg(c.login, slowHash(PasswordDigest(c.password)))
                        .arg(c.change)
                        .arg(c.refusal ? QString("'%1'").arg(c.refusal) : "NULL", c.databaseLogin);
            // The clerk "orphan" gets no row in zem_login: the password check succeeds and the
            // switch to the clerk's own login then fails. The others get the hash of the same
            // "pw-" password, without PasswordDigest.
            if (QString(c.databaseLogin) != "zem_nobody")
                rows << QString("INSERT INTO zem_login VALUES ('%1', '%2', 'zem_clerk')")
                            .arg(c.databaseLogin, slowHash(QString("pw-") + c.databaseLogin));
        }
        master_->run(rows);
    }

    // Runs before every case and every data row, so a file damaged or a password changed in one
    // never reaches the next.
    void init()
    {
        program_ = std::make_unique<TestFolder>();
        writeSettings("boot-pass");
        // QFile::copy() neither creates folders nor overwrites, so the Data folder must exist here
        // and must not yet hold a zem.db.
        QVERIFY(QFile::copy(master_->path(), program_->file("Data/zem.db")));
        // The window is handed only the folder, yet its sign-in opens dm_->ADOCon, so the module
        // is created before it.
        dm_ = std::make_unique<TDM_PR>();
        window_ = std::make_unique<TForm8>(program_->path());
        // The Application object outlives the cases. Without this reset, a clerk signed in earlier
        // would leave the flag set and failedAttempts() would fail.
        Application::instance()->setShowMainForm(false);
        MessageBoxScript::begin();
    }

    // Qt Test runs this after failed cases too, so the servers and the environment are restored
    // whatever happened.
    void cleanup()
    {
        sqlServer_.reset();
        if (postgres_ && !postgres_->running())
            postgres_->start();
        // std::exchange() hands over the saved value and empties the optional in one step, so the
        // next cleanup() leaves the environment alone.
        if (rootCertificate_)
            qputenv("PGSSLROOTCERT", *std::exchange(rootCertificate_, std::nullopt));
        // Closes the script opened in init(). The problems are only collected here and judged at
        // the end: a failing QVERIFY2 returns at once and would skip the releases below.
        const QStringList problems = MessageBoxScript::end();
        // The window goes before the data module it uses, and the folder goes last, when nothing
        // created here still has its database open.
        window_.reset();
        dm_.reset();
        program_.reset();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void aClerkSignsIn()
    {
        signIn("clerk", "secret1");
        QCOMPARE(window_->result(), int(QDialog::Accepted));
        QCOMPARE(window_->SessionLogin(), QString("clerk"));
        // The expected id is read from the file over a separate access, so the case does not
        // depend on how the rows are numbered.
        QCOMPARE(window_->SessionUserId(),
                 SqliteFile::at(program_->file("Data/zem.db"))
                     .scalar("SELECT id_login FROM ZEM_USERS WHERE login = 'clerk'")
                     .toInt());
        QVERIFY(Application::instance()->showMainForm());
        QVERIFY(dm_->ADOQ_Get_B.active());
        QCOMPARE(dm_->ADOQ_t_fio.field("t_fio").asString(), QString("Андреев П. К."));
        // The connection now runs under the clerk's own login, with the clerk's rights only.
        dm_->ADOCon.execute("SELECT * FROM pas_rot_giv");
        // The query just before succeeds on the same connection, so this exception comes from the
        // statement and not from a dead connection.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, dm_->ADOCon.execute("SELECT * FROM mark_mag"));
    }

    // The login goes to the server and into the session exactly as typed, blanks included.
    void theLoginIsTakenAsTyped_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("blanks of the login's own") << " spaced " << true;
        QTest::newRow("blanks trimmed away") << "spaced" << false;
        QTest::newRow("blanks added") << " clerk" << false;
    }
    void theLoginIsTakenAsTyped()
    {
        QFETCH(QString, login);
        QFETCH(bool, signedIn);
        // Picks the password that belongs to the login without its outer blanks, so it is right in
        // every row and a refusal can only come from the blanks.
        signIn(login, login.trimmed() == "clerk" ? "secret1" : "secret6");
        QCOMPARE(window_->result() == int(QDialog::Accepted), signedIn);
        // A refused attempt must leave the session login empty, not filled with what was typed.
        QCOMPARE(window_->SessionLogin(), signedIn ? login : QString());
    }

    // The session reads a date given as text day first: "02.03.2026" is the second of March,
    // one day after the first, not a month after the third of January.
    void theSessionReadsDatesDayFirst()
    {
        signIn("clerk", "secret1");
        QCOMPARE(window_->result(), int(QDialog::Accepted));
        Query days(dm_->ADOCon, "days");
        days.setSql("SELECT " + dm_->ADOCon.engine().dayDifference("'01.03.2026'", "'02.03.2026'") +
                    " AS diffdate");
        days.open();
        // Read month first, the texts would be the third of January and the third of February, and
        // the difference would be 31.
        QCOMPARE(days.field("diffdate").asInteger(), 1);
    }

    // An empty box means that no message box may be needed; label is the exact text of RzLabel1
    // after the attempt, and connectionOpen tells whether the attempt leaves the connection open.
    void failedAttempts_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("bootstrapPassword");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("connectionOpen");
        QTest::newRow("bootstrap login refused")
            << "clerk"
            << "secret1"
            << "wrong"
            << "Не удалось подключиться к базе данных: Login failed for user ''.\rПроверьте, что "
               "сервер базы данных доступен с этого рабочего места и что файл настроек " +
                   QDir::toNativeSeparators("Data/ZEM") + " верен, или обратитесь к администратору."
            << kWrongLogin << false;
        // When the server itself refuses, the bootstrap connection has done its work and stays
        // open. The next row does the same with the server's own text.
        QTest::newRow("server refuses the password") << "clerk"
                                                     << "wrong1"
                                                     << "boot-pass"
                                                     << "" << kWrongLogin << true;
        QTest::newRow("server refuses the clerk") << "blocked"
                                                  << "secret4"
                                                  << "boot-pass"
                                                  << "" << kBlocked << true;
        // The password is right here, yet the connection is closed again and the clerk stays out
        // until the change is made.
        QTest::newRow("password change required") << "must"
                                                  << "secret3"
                                                  << "boot-pass"
                                                  << "" << kMustChange << false;
        // The label stays empty because the password was accepted; the failure belongs to the
        // second connection and is told in the box alone.
        QTest::newRow("per-user login refused") << "orphan"
                                                << "secret5"
                                                << "boot-pass"
                                                << "Не удалось начать работу с базой данных под "
                                                   "вашей учётной записью: Login failed for user "
                                                   "'zem_nobody'.\rОбратитесь к администратору."
                                                << "" << false;
    }
    void failedAttempts()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, bootstrapPassword);
        QFETCH(QString, box);
        QFETCH(QString, label);
        QFETCH(bool, connectionOpen);
        // Replaces the file that init() wrote; only the first row has a password that zem_boot
        // does not accept.
        writeSettings(bootstrapPassword);
        // The box comes up inside signIn(), so its answer has to be in place before the call.
        if (!box.isEmpty())
            MessageBoxScript::expect(MessageAnswer::Ok, box);
        signIn(login, password);
        QCOMPARE(message(), label);
        QCOMPARE(dm_->ADOCon.isOpen(), connectionOpen);
        // 0 is QDialog::Rejected and also the result of a dialog that was never finished, so this
        // shows only that nobody was accepted.
        QCOMPARE(window_->result(), 0);
        QVERIFY(!Application::instance()->showMainForm());
        if (!box.isEmpty())
            QCOMPARE(MessageBoxScript::shown().first().title, programTitle());
    }

    // What stands in the way of the connection is told in Russian, naming the cause and what
    // to do; the engine's words follow in brackets, never alone. A connection that cannot be
    // opened is told in the sign-in's frame, which names the settings file in the platform's
    // form; a database that opens but is no ZEM 19 database fails the verification call.
    void aFailureToConnectIsToldInRussian_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("cause");
        // The engine's words that the brackets keep; empty when the cause is the program's.
        QTest::addColumn<QString>("engineWords");
        // Whether the text begins with the sign-in's own sentence about the failed connection. It
        // is false for a database that opens and fails at its first table.
        QTest::addColumn<bool>("framed");
        // Whether the text must contain the path of the database file, as it does for the embedded
        // database; the server rows have no such file.
        QTest::addColumn<bool>("namesTheFile");
        QTest::newRow("random bytes") << Fault::RandomBytes << "не является базой данных ZEM 19"
                                      << "file is not a database" << true << true;
        QTest::newRow("truncated") << Fault::Truncated << "повреждён"
                                   << "database disk image is malformed" << true << true;
        QTest::newRow("malformed") << Fault::Malformed << "повреждён"
                                   << "malformed" << true << true;
        // These rows and the dropped table in aFailingVerificationCallIsReported() show the order
        // of the check: ZEM_RELEASE is missed first, and ZEM_USERS only where ZEM_RELEASE exists.
        QTest::newRow("another program's database")
            << Fault::OtherProgram << "база данных другой программы"
            << "no such table: ZEM_RELEASE" << false << true;
        QTest::newRow("empty file") << Fault::EmptyFile << "пуст: в нём нет базы данных ZEM 19"
                                    << "no such table: ZEM_RELEASE" << false << true;
        // No engine words are listed, so the check on the brackets is skipped for this row.
        QTest::newRow("folder") << Fault::Folder << "находится папка, а не файл"
                                << "" << true << true;
        QTest::newRow("SQL Server down")
            << Fault::SqlServerDown << "сейчас недоступен с этого рабочего места"
            << "Unable to connect" << true << false;
        QTest::newRow("SQL Server hangs up")
            << Fault::SqlServerHangsUp << "сейчас недоступен с этого рабочего места"
            << "Unable to connect" << true << false;
        QTest::newRow("PostgreSQL stopped")
            << Fault::PostgresDown << "сейчас недоступен с этого рабочего места"
            << "Connection refused" << true << false;
        // The words come from libpq, which suggests changing sslmode when the root certificate
        // file is absent.
        QTest::newRow("PostgreSQL's certificate untrusted")
            << Fault::PostgresUntrusted << "его сертификату это рабочее место не доверяет"
            << "change sslmode" << true << false;
    }
    void aFailureToConnectIsToldInRussian()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, cause);
        QFETCH(QString, engineWords);
        QFETCH(bool, framed);
        QFETCH(bool, namesTheFile);
        bringAbout(fault);
        // A QVERIFY that fails inside bringAbout() ends only that helper; without this check the
        // attempt would run against a fault that was never set up.
        if (QTest::currentTestFailed())
            return;
        // Expected without a text, because the text is checked in parts below: cause, language,
        // brackets, frame and path.
        MessageBoxScript::expect(MessageAnswer::Ok);
        signIn("clerk", "secret1");
        QCOMPARE(message(), kWrongLogin);
        QVERIFY(!dm_->ADOCon.isOpen());
        const QList<ShownMessageBox> boxes = MessageBoxScript::shown();
        // Also guards the first() below, which needs a list that is not empty.
        QCOMPARE(boxes.size(), 1);
        const QString shown = boxes.first().text;
        QVERIFY2(shown.contains(cause), qPrintable(shown));
        QVERIFY2(onlyRussianOutsideTheEngineWords(shown), qPrintable(shown));
        if (!engineWords.isEmpty())
            QVERIFY2(keepsInBrackets(shown, engineWords), qPrintable(shown));
        // Compares in both directions: an unframed row fails if the sentence does appear.
        QCOMPARE(shown.startsWith("Не удалось подключиться к базе данных: "), framed);
        if (framed)
            QVERIFY2(
                shown.contains(
                    QString("файл настроек %1 верен").arg(QDir::toNativeSeparators("Data/ZEM"))),
                qPrintable(shown));
        if (namesTheFile)
            QVERIFY2(shown.contains(QDir::toNativeSeparators(databaseFile())), qPrintable(shown));
    }

    void aFailingVerificationCallIsReported()
    {
        // ZEM_RELEASE stays, so the release check passes and the call fails at the clerks' table.
        // The box must then name that table.
        runInDatabase({"DROP TABLE ZEM_USERS"});
        MessageBoxScript::expect(
            MessageAnswer::Ok,
            QString("В базе данных «%1» нет таблицы, которая нужна программе: база данных другой "
                    "версии ZEM 19, и этот шаг не выполнен (no such table: ZEM_USERS). "
                    "Обратитесь к администратору.")
                .arg(QDir::toNativeSeparators(databaseFile())));
        signIn("clerk", "secret1");
        QCOMPARE(message(), kWrongLogin);
        QVERIFY(!dm_->ADOCon.isOpen());
    }

    void aMissingSettingsFileReachesTheDefaultHandler_data()
    {
        // An empty array means no file at all, not a file of zero length; see the isEmpty() test
        // in the case itself.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::newRow("missing") << QByteArray() << "File not found";
        QTest::newRow("short") << QByteArray(83, 'x') << "Read beyond end of file";
    }
    void aMissingSettingsFileReachesTheDefaultHandler()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFile::remove(program_->file("Data/ZEM"));
        if (!content.isEmpty())
            program_->write("Data/ZEM", content);
        // A mark that proves the label is untouched: the exception leaves the attempt before any
        // text is set.
        widget<MessageLabel>("RzLabel1")->setMessage("earlier");
        MessageBoxScript::expect(MessageAnswer::Ok, error);
        // Started by a key event and not by signIn(), so the exception passes through the event
        // handling to the application's handler and not straight into this test.
        QTest::keyClick(widget<QLineEdit>("Login_Edit"), Qt::Key_Return);
        QCOMPARE(MessageBoxScript::shown().first().icon, MessageIcon::Error);
        QCOMPARE(message(), QString("earlier"));
        QVERIFY(!dm_->ADOCon.isOpen());
    }

    void askedAtTheFirstAttemptOnly()
    {
        signIn("asked", "secret2");
        QCOMPARE(message(), kMustChange);
        QVERIFY(window_->ChangePanelOpen);
        // The window has three heights: 273 at creation, 416 with the panel open, and 275 after it
        // has been closed again.
        QCOMPARE(window_->height(), 416);
        QVERIFY(widget<QPushButton>("SpeedButton3")->isEnabled());
        // The button is enabled, so closing the panel declines the change. The second attempt with
        // the same entries then signs in, since the question belongs to the first attempt.
        window_->SpeedButton3Click();
        QCOMPARE(window_->height(), 275);
        window_->SpeedButton2Click();
        QCOMPARE(window_->result(), int(QDialog::Accepted));
    }

    void aRequiredChangeHoldsAtAnyAttempt()
    {
        // Puts the window past its first attempt, so the demand can only come from the indicator
        // -1.
        window_->AttemptCount = 5;
        signIn("must", "secret3");
        QCOMPARE(message(), kMustChange);
        QVERIFY(window_->ChangePanelOpen);
        // With the button disabled the panel cannot be closed, which is how the clerk is kept from
        // declining.
        QVERIFY(!widget<QPushButton>("SpeedButton3")->isEnabled());
        QVERIFY(!dm_->ADOCon.isOpen());
    }

    void newPasswordChecks_data()
    {
        QTest::addColumn<QString>("newPassword");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("label");
        // The two entries differ in one letter's case only, so the comparison must be
        // case-sensitive. The next row repeats the same five characters, so it passes that
        // comparison and fails on length.
        QTest::newRow("differs in letter case")
            << "Secret9"
            << "secret9"
            << "Новый пароль подтвержден не верно!!!\rПодтвердите пароль заново.";
        QTest::newRow("five characters")
            << "abcde"
            << "abcde"
            << "Пароль должен состоять не менее чем из 6 символов!!!\rВведите новый пароль "
               "заново.";
    }
    void newPasswordChecks()
    {
        QFETCH(QString, newPassword);
        QFETCH(QString, confirmation);
        QFETCH(QString, label);
        // Opens the panel by hand; the clerk's own credentials are right, so the refusal can come
        // only from the new password.
        window_->SpeedButton3Click();
        type("Edit1", newPassword);
        type("Edit2", confirmation);
        signIn("clerk", "secret1");
        QCOMPARE(message(), label);
        QVERIFY(widget<QLineEdit>("Edit1")->text().isEmpty());
        QVERIFY(widget<QLineEdit>("Edit2")->text().isEmpty());
        QVERIFY(!dm_->ADOCon.isOpen());
    }

    void aChangedPasswordIsTheOneThatSignsIn()
    {
        signIn("must", "secret3");
        // Six characters, the shortest length allowed, with an underscore and digits from the
        // permitted set. Login and old password still stand in their edits from the first attempt.
        type("Edit1", "abc_12");
        type("Edit2", "abc_12");
        window_->SpeedButton2Click();
        QCOMPARE(window_->result(), int(QDialog::Accepted));

        // A second window on the same folder and data module, whose connection is still open from
        // the first sign-in. The helpers address window_ only, so the widgets are looked up here
        // directly.
        TForm8 later(program_->path());
        later.findChild<QLineEdit*>("Login_Edit")->setText("must");
        // The old password must now fail; otherwise the change would have reached the session and
        // not the database.
        later.findChild<QLineEdit*>("Password_Edit")->setText("secret3");
        later.SpeedButton2Click();
        QCOMPARE(later.findChild<MessageLabel*>("RzLabel1")->message(), kWrongLogin);
        later.findChild<QLineEdit*>("Password_Edit")->setText("abc_12");
        later.SpeedButton2Click();
        QCOMPARE(later.result(), int(QDialog::Accepted));
    }

    void enterInEachEditMakesOneAttempt_data()
    {
        QTest::addColumn<QString>("edit");
        for (const char* name : {"Login_Edit", "Password_Edit", "Edit1", "Edit2"})
            QTest::newRow(name) << name;
    }
    void enterInEachEditMakesOneAttempt()
    {
        QFETCH(QString, edit);
        type("Login_Edit", "clerk");
        // A wrong password keeps the window open, so the counter can be read after the attempt.
        type("Password_Edit", "wrong1");
        QTest::keyClick(widget<QLineEdit>(qPrintable(edit)), Qt::Key_Return);
        // Exactly 1: an Enter handled both by the edit and by a button would count twice. The cast
        // makes the comparison one of plain integers.
        QCOMPARE(int(window_->AttemptCount), 1);
        QCOMPARE(message(), kWrongLogin);
    }

    void theAttemptCounterWraps()
    {
        // The counter runs from 0 to 255, so one more attempt takes 255 to 0, the value of a new
        // window.
        window_->AttemptCount = 255;
        // The wrong password lets the count go on without signing in or opening the panel.
        signIn("asked", "wrong1"); // the 256th use
        QCOMPARE(int(window_->AttemptCount), 0);
        signIn("asked", "secret2"); // the 257th counts as a first attempt again
        QCOMPARE(message(), kMustChange);
        QVERIFY(window_->ChangePanelOpen);
    }

    void newPasswordEditsTakeOnlyLatinLettersDigitsAndUnderscore_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        // The blank, the hyphen and the Cyrillic letter are dropped, the underscore and the digit
        // stay: "a b-cЖ_9" becomes "abc_9". The two login edits below keep the same kinds of
        // characters.
        QTest::newRow("new password") << "Edit1"
                                      << "a b-cЖ_9"
                                      << "abc_9";
        QTest::newRow("confirmation") << "Edit2"
                                      << "Z -ё1"
                                      << "Z1";
        QTest::newRow("login takes all") << "Login_Edit"
                                         << "a b-cЖ"
                                         << "a b-cЖ";
        QTest::newRow("password takes all") << "Password_Edit"
                                            << "a b-cЖ"
                                            << "a b-cЖ";
    }
    void newPasswordEditsTakeOnlyLatinLettersDigitsAndUnderscore()
    {
        QFETCH(QString, edit);
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        auto* line = widget<QLineEdit>(qPrintable(edit));
        // Typed character by character, as a keyboard does, Cyrillic included.
        for (const QChar c : typed) {
            // The key code is left unknown, so the filter can judge only by the character the
            // event carries.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(line, &press);
        }
        QCOMPARE(line->text(), kept);
        // Backspace must get through the filter: "abc_9" becomes "abc_".
        QTest::keyClick(line, Qt::Key_Backspace);
        QCOMPARE(line->text(), kept.chopped(1));
    }

    // Keys as X11 sends them, with their characters: the new-password filter is for typed
    // characters, not for the keys that move between the edits or edit their text.
    void aForcedChangeFromTheKeyboard()
    {
        // Focus exists only in an active window, and every key below goes to the widget that has
        // the focus.
        window_->show();
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        QCOMPARE(QApplication::focusWidget(), widget<QLineEdit>("Login_Edit"));
        // Sends to the current focus widget and not to a named edit, so a Tab that lands in the
        // wrong place makes the later text checks fail.
        const auto press = [](Qt::Key key, const QString& text,
                              Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
            QApplication::sendEvent(QApplication::focusWidget(), &down);
        };
        const auto typeText = [&](const QString& text) {
            for (const QChar c : text)
                press(Qt::Key_unknown, QString(c));
        };
        typeText("must");
        press(Qt::Key_Tab, "\t");
        typeText("secret3");
        press(Qt::Key_Return, "\r");
        QCOMPARE(message(), kMustChange);
        // The open panel has put Edit1 next in the Tab order; the tab character that comes with
        // the key must not be filtered out or inserted.
        press(Qt::Key_Tab, "\t");
        QCOMPARE(QApplication::focusWidget(), widget<QLineEdit>("Edit1"));
        typeText("newpw_1x");
        // Backspace turns "newpw_1x" into "newpw_1"; Home and Delete then take the leading "n",
        // which leaves "ewpw_1". Each of these keys carries a control character or no text at all.
        press(Qt::Key_Backspace, "\b");
        press(Qt::Key_Home, "");
        press(Qt::Key_Delete, "\x7f");
        QCOMPARE(widget<QLineEdit>("Edit1")->text(), QString("ewpw_1"));
        // Puts the "n" back in front, so Edit1 holds "newpw_1" again and matches what is typed
        // into Edit2.
        press(Qt::Key_Home, "");
        typeText("n");
        press(Qt::Key_Tab, "\t");
        QCOMPARE(QApplication::focusWidget(), widget<QLineEdit>("Edit2"));
        typeText("newpw_1");
        press(Qt::Key_Backtab, "\t", Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), widget<QLineEdit>("Edit1"));
        // Enter from Edit1 makes the second attempt, with login and old password still in place
        // and both new entries equal.
        press(Qt::Key_Return, "\r");
        QCOMPARE(window_->result(), int(QDialog::Accepted));
    }

    // Only the cancel button, an update or a signed-in clerk leave the window.
    void escapeLeavesTheWindowOpen_data()
    {
        QTest::addColumn<QString>("edit");
        for (const char* name : {"Login_Edit", "Password_Edit", "Edit1", "Edit2"})
            QTest::newRow(name) << name;
    }
    void escapeLeavesTheWindowOpen()
    {
        QFETCH(QString, edit);
        // Opens the panel so that Edit1 and Edit2 are inside the window for their rows.
        window_->SpeedButton3Click();
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        auto* line = widget<QLineEdit>(qPrintable(edit));
        line->setText("abc");
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, "\x1b");
        QApplication::sendEvent(line, &escape);
        // The check that counts: QDialog closes on Escape by default, and its result would be 0 in
        // that case as well.
        QVERIFY(window_->isVisible());
        QCOMPARE(window_->result(), 0);
        QCOMPARE(line->text(), QString("abc"));
        QVERIFY(!Application::instance()->terminated());
    }

    // With the panel closed its edits lie outside the window: Tab does not go there.
    void tabSkipsTheClosedPanel()
    {
        window_->show();
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        widget<QLineEdit>("Password_Edit")->setFocus();
        QTest::keyClick(widget<QLineEdit>("Password_Edit"), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), widget<QLineEdit>("Login_Edit"));
        window_->SpeedButton3Click();
        // Focus sits in the panel when it closes and must be moved out, or typing would go to an
        // edit nobody sees.
        widget<QLineEdit>("Edit2")->setFocus();
        window_->SpeedButton3Click();
        QVERIFY(!widget<QLineEdit>("Edit2")->hasFocus());
        // isAncestorOf() is false for a null pointer, so this also fails when closing the panel
        // leaves no focus at all.
        QVERIFY(window_->isAncestorOf(QApplication::focusWidget()));
    }

    void passwordsShowAsterisks()
    {
        for (const char* name : {"Password_Edit", "Edit1", "Edit2"}) {
            auto* line = widget<QLineEdit>(name);
            line->setText("ab_1");
            // Asks for asterisks as such, not for the platform style's own password character.
            QCOMPARE(line->displayText(), QString("****"));
        }
        widget<QLineEdit>("Login_Edit")->setText("ab_1");
        QCOMPARE(widget<QLineEdit>("Login_Edit")->displayText(), QString("ab_1"));
    }

    // The window is placed before it is shown and keeps its place when the panel opens and
    // closes; it follows a left-button drag exactly, the first one too.
    void theWindowStaysWhereItIsPut()
    {
        // Taken before show(), so the comparisons below would reveal a move made by showing the
        // window or by the panel.
        const QPoint placed = window_->pos();
        const QRect screen = window_->screen()->availableGeometry();
        QCOMPARE(window_->geometry().center(), screen.center());
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        QCOMPARE(window_->pos(), placed);
        window_->SpeedButton3Click();
        QCOMPARE(window_->pos(), placed);
        window_->SpeedButton3Click();
        QCOMPARE(window_->pos(), placed);
    }

    void aLeftButtonDragMovesTheWindow_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("button");
        // The whole distance the window must travel; a null point means it must not move at all.
        QTest::addColumn<QPoint>("moved");
        QTest::newRow("upper picture, left") << "Image1" << int(Qt::LeftButton) << QPoint(100, 60);
        QTest::newRow("message area, left") << "RzLabel1" << int(Qt::LeftButton) << QPoint(100, 60);
        QTest::newRow("upper picture, right") << "Image1" << int(Qt::RightButton) << QPoint();
        QTest::newRow("an edit, left") << "Login_Edit" << int(Qt::LeftButton) << QPoint();
    }
    void aLeftButtonDragMovesTheWindow()
    {
        QFETCH(QString, where);
        QFETCH(int, button);
        QFETCH(QPoint, moved);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        const QPoint before = window_->pos();
        auto* target = window_->findChild<QWidget*>(where);
        const QPoint start(20, 20);
        const auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons held) {
            // Converted at each step from the target's current place, so a local position is
            // measured from where the window has moved to.
            const QPointF global = target->mapToGlobal(QPointF(local));
            QMouseEvent event(type, QPointF(local), global, Qt::MouseButton(button), held,
                              Qt::NoModifier);
            QApplication::sendEvent(target, &event);
        };
        send(QEvent::MouseButtonPress, start, Qt::MouseButton(button));
        // The window moves under the pointer: each step is given from where it now is.
        send(QEvent::MouseMove, start + QPoint(40, 30), Qt::MouseButton(button));
        // The first step moved the window by (40, 30). The second goes to (20, 20) + (100, 60) -
        // (40, 30) = (80, 50), which is (60, 30) from the start and makes (100, 60) in total. For
        // a null moved the pointer returns to the start.
        send(QEvent::MouseMove, start + moved - QPoint(40, 30) * (moved.isNull() ? 0 : 1),
             Qt::MouseButton(button));
        send(QEvent::MouseButtonRelease, start, Qt::NoButton);
        QCOMPARE(window_->pos(), before + moved);
    }

    void aDisabledPanelButtonLooksDisabled()
    {
        const QPoint face = widget<QPushButton>("SpeedButton3")->geometry().center();
        const QImage enabled = window_->grab().toImage();
        widget<QPushButton>("SpeedButton3")->setEnabled(false);
        const QImage disabled = window_->grab().toImage();
        // One differing point is enough, since a single pixel may be painted alike in both states.
        QVERIFY(enabled.pixel(face) != disabled.pixel(face) ||
                enabled.pixel(face + QPoint(30, 0)) != disabled.pixel(face + QPoint(30, 0)));
    }

    void theWindowAtCreation()
    {
        QCOMPARE(window_->width(), 497);
        QCOMPARE(window_->height(), 273);
        QCOMPARE(window_->windowTitle(), QString("Аутентификация"));
        QVERIFY(window_->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(window_->findChild<QLabel*>("Label1")->text(), QString("V.1"));
    }

    void aLeftoverUpdateScriptIsDeleted()
    {
        program_->write("ZEM 19.bat", "@ECHO OFF\r\n");
        // The window from init() was built before the script was written, so a second one is
        // needed: the deletion happens at construction.
        TForm8 fresh(program_->path());
        QVERIFY(!QFile::exists(program_->file("ZEM 19.bat")));
    }
    // An update demand ends the program, which cannot be taken back within a process: this
    // case comes last. The demand wins over the server's message; with no update server this
    // build can reach, the clerk is told so and the program ends.
    void anUpdateDemandComesFirst()
    {
        runInDatabase({"UPDATE ZEM_RELEASE SET current_release = 'ZEM 20'"});
        MessageBoxScript::expect(MessageAnswer::Ok,
                                 "Сервер обновлений не доступен.\rОбратитесь к администратору.");
        // A blocked clerk, so that the demand and the refusal compete; the checks below show that
        // only the demand is acted on.
        signIn("blocked", "secret4");
        QCOMPARE(MessageBoxScript::shown().first().title, QString("Уведомление"));
        QCOMPARE(MessageBoxScript::shown().first().icon, MessageIcon::Information);
        QVERIFY(message() != kBlocked);
        QCOMPARE(window_->findChild<QLabel*>("Label1")->text(),
                 QString("Идёт обновление программы, ПОДОЖДИТЕ..."));
        // Stays set for the rest of the process, and escapeLeavesTheWindowOpen() needs it unset.
        // Qt Test runs cases in the order of declaration, so new ones belong above this one.
        QVERIFY(Application::instance()->terminated());
    }
};

int main(int argc, char* argv[])
{
    // The program's own Application class takes the place of the one QTEST_MAIN would create,
    // because the cases read its flags. It has to exist before any widget does.
    Application app(argc, argv);
    TestSignInWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signinwindow.moc"
