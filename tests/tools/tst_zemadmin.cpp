/*
 * Runs zem-admin as a process and checks its settings commands, its usage texts and its help by
 * exit code, output and files left behind. Most tests build a command line with writeArguments(),
 * whose fixed order lets them cut it short or add to it to make one mistake at a time. What
 * "settings write" stores is read back with ReadSettingsFile() as well as with "settings show", so
 * the file and its display are checked apart. Exit code 1 stands for a refused value or an
 * unusable file, 2 for a wrong command line. The tests share no state: those that touch files make
 * a folder of their own.
 */
#include "TestFolder.h"
#include "ZemAdminProcess.h"
#include "signin/SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <algorithm>

namespace {

// The order is relied on below: 11 items, with --database at index 9 and its value at index 10.
// mid(0, 10) therefore leaves an option without its value, and mid(0, 9) drops the option
// altogether.
QStringList writeArguments(const QString& file, const QString& login, const QString& password,
                           const QString& server, const QString& database)
{
    return {"settings", "write",    file,   "--login",    login,   "--password",
            password,   "--server", server, "--database", database};
}

} // namespace

class TestZemAdmin : public QObject {
    Q_OBJECT

private slots:
    void writeThenShow_data();
    void writeThenShow();
    void longValueIsRefused_data();
    void longValueIsRefused();
    void aValueTheDriverCannotCarryIsRefused_data();
    void aValueTheDriverCannotCarryIsRefused();
    void wrongArguments_data();
    void wrongArguments();
    void wrongArgumentsAreNamed_data();
    void wrongArgumentsAreNamed();
    void showMissingFile_data();
    void showMissingFile();
    void helpListsEveryCommand_data();
    void helpListsEveryCommand();
    void unknownCommand();
};

void TestZemAdmin::writeThenShow_data()
{
    // Both lists hold login, password, server and database in this order. "values" is what the
    // file must give back, "shown" what the display prints, and they differ only where a character
    // is escaped.
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("shown");

    // The password looks like a further part of a connection string; it must come back whole and
    // not change the server.
    const QStringList ascii{"sa", "x;Data Source=evil", "SRV01", "zem"};
    QTest::newRow("ASCII") << ascii << ascii;
    const QStringList cyrillic{QStringLiteral("Пётр"), QStringLiteral("пароль"),
                               QStringLiteral("Сервер"), QStringLiteral("База")};
    QTest::newRow("Cyrillic") << cyrillic << cyrillic;
    // What the file holds cannot add a line of its own to what "show" prints.
    QTest::newRow("a line of its own")
        << QStringList{"sa", "p\nData Source: evil", "SRV01", "zem"}
        << QStringList{"sa", "p\\nData Source: evil", "SRV01", "zem"};
}

void TestZemAdmin::writeThenShow()
{
    QFETCH(QStringList, values);
    QFETCH(QStringList, shown);

    TestFolder folder;
    // Neither "new" nor "Data" exists yet, so the command has to create the folders on the way to
    // the file.
    const QString file = folder.file("new/Data/ZEM");
    const ZemAdminRun write =
        zemAdmin(writeArguments(file, values[0], values[1], values[2], values[3]));
    QVERIFY2(write.exitCode == 0, qPrintable(write.err));

    // Reading the file directly shows that the raw value was stored: the line break is still a
    // line break here and becomes a backslash and "n" only in the display.
    const TFirstConnectInfo info = ReadSettingsFile(file);
    QCOMPARE(info.UserId, values[0]);
    QCOMPARE(info.Password, values[1]);
    QCOMPARE(info.DataSource, values[2]);
    QCOMPARE(info.InitialCatalog, values[3]);

    const ZemAdminRun show = zemAdmin({"settings", "show", file});
    QVERIFY2(show.exitCode == 0, qPrintable(show.err));
    // The display puts the database before the server, hence shown[3] ahead of shown[2].
    QCOMPARE(show.out, QStringLiteral("User ID: %1\nPassword: %2\nInitial Catalog: %3\n"
                                      "Data Source: %4\n")
                           .arg(shown[0], shown[1], shown[3], shown[2]));
}

void TestZemAdmin::longValueIsRefused_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("message");
    // The file counts bytes of Windows-1251, where a Cyrillic letter is one: 21 of them are
    // too many. The euro sign is one byte there too.
    QTest::newRow("database name")
        << QStringList{"sa", "p", "SRV01", "ABCDEFGHIJKLMNOPQRSTU"}
        << "zem-admin: Имя базы данных длиннее 20 байт: файл настроек хранит не больше. "
           "Сократите его.\n";
    // These 21 letters would be 42 bytes in UTF-8 but are 21 in Windows-1251, so they exceed the
    // limit of 20 by one.
    QTest::newRow("login") << QStringList{"абвгдеёжзийклмнопрсту", "p", "SRV01", "zem"}
                           << "zem-admin: Логин длиннее 20 байт: файл настроек хранит не "
                              "больше. Сократите его.\n";
    // An empty message marks a row that must succeed: six letters and two euro signs make 8 bytes.
    QTest::newRow("outside the code page")
        << QStringList{"sa", "пароль€€", "SRV01", "zem"} << QString();
    // The capital sigma has no place in Windows-1251. The command refuses it, since a substitute
    // character would store another server's name.
    QTest::newRow("Greek") << QStringList{"sa", "p", "Σ01", "zem"}
                           << "zem-admin: В имени сервера есть символы вне кодовой страницы "
                              "Windows-1251: файл настроек их не хранит. Замените их.\n";
}

void TestZemAdmin::longValueIsRefused()
{
    QFETCH(QStringList, values);
    QFETCH(QString, message);

    TestFolder folder;
    const QString file = folder.file("Data/ZEM");
    const ZemAdminRun run =
        zemAdmin(writeArguments(file, values[0], values[1], values[2], values[3]));
    if (message.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // Reading the password back shows that the euro signs were stored as themselves and not
        // replaced.
        QCOMPARE(ReadSettingsFile(file).Password, values[1]);
        return;
    }
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, message);
    // The values are checked before the file is made, so a refusal leaves no partly written
    // settings.
    QVERIFY(!QFile::exists(file));
}

void TestZemAdmin::aValueTheDriverCannotCarryIsRefused_data()
{
    // "named" is the part of the error that tells which value is at fault, in the case its Russian
    // sentence needs. Empty, it marks a row that must succeed.
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("named");
    QTest::newRow("login") << QStringList{"s}a", "p", "SRV01", "zem"} << "логине";
    // In an ODBC connection string "}" ends a value in braces, so the rest of this password would
    // be read as a setting of its own. PORT is also the word the test looks for to see that the
    // value is not repeated in the error.
    QTest::newRow("password") << QStringList{"sa", "a};PORT=14339", "SRV01", "zem"} << "пароле";
    QTest::newRow("server") << QStringList{"sa", "p", "SRV}01", "zem"} << "имени сервера";
    QTest::newRow("database") << QStringList{"sa", "p", "SRV01", "d};PORT=14339"}
                              << "имени базы данных";
    // The embedded engine takes any character.
    QTest::newRow("embedded") << QStringList{"sa", "a}b", "(embedded)", "zem.db"} << "";
}

void TestZemAdmin::aValueTheDriverCannotCarryIsRefused()
{
    QFETCH(QStringList, values);
    QFETCH(QString, named);

    TestFolder folder;
    const QString file = folder.file("Data/ZEM");
    const ZemAdminRun run =
        zemAdmin(writeArguments(file, values[0], values[1], values[2], values[3]));
    if (named.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(ReadSettingsFile(file).Password, values[1]);
        return;
    }
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(named) && run.err.contains("«}»"), qPrintable(run.err));
    // The refusal names the value, and shows no password.
    QVERIFY2(!run.err.contains("PORT"), qPrintable(run.err));
    QVERIFY(!QFile::exists(file));
}

void TestZemAdmin::wrongArguments_data()
{
    QTest::addColumn<QStringList>("arguments");

    // A relative name, so a file written by mistake would land in the run's working directory,
    // where the test looks for it.
    const QString file = QStringLiteral("FILE");
    QTest::newRow("no command") << QStringList();
    QTest::newRow("unknown command") << QStringList{"settings", "erase", file};
    QTest::newRow("missing option") << QStringList{
        "settings", "write", file, "--login", "sa", "--password", "p", "--server", "s"};
    QTest::newRow("missing FILE") << QStringList{"settings",   "write", "--login",  "sa",
                                                 "--password", "p",     "--server", "s",
                                                 "--database", "d"};
    // The command line before the extra word is complete and valid, so only that word can be the
    // cause; the next two rows work the same way.
    QTest::newRow("extra argument") << writeArguments(file, "sa", "p", "s", "d") + QStringList{"x"};
    QTest::newRow("unknown option")
        << writeArguments(file, "sa", "p", "s", "d") + QStringList{"--port", "1433"};
    QTest::newRow("option twice") << writeArguments(file, "sa", "p", "s", "d") +
                                         QStringList{"--login", "other"};
    // Ends with --database and nothing after it.
    QTest::newRow("option without value") << writeArguments(file, "sa", "p", "s", "d").mid(0, 10);
}

// Each run is made in a fresh folder, given as the working directory, so that nothing written
// under the name FILE can go unnoticed.
void TestZemAdmin::wrongArguments()
{
    QFETCH(QStringList, arguments);

    TestFolder folder;
    const ZemAdminRun run = zemAdmin(arguments, folder.path());

    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("Использование: zem-admin settings"), qPrintable(run.err));
    QVERIFY(!QFile::exists(folder.file("FILE")));
}

void TestZemAdmin::wrongArgumentsAreNamed_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    // A valid command line; each row breaks it in one way, so the message can name only that
    // mistake.
    const QStringList good = writeArguments("FILE", "sa", "p", "s", "d");
    QTest::newRow("unknown option")
        << good + QStringList{"--port", "1433"} << "неизвестный параметр --port";
    // "-p" is not taken as short for --password.
    QTest::newRow("unknown short option") << good + QStringList{"-p"} << "неизвестный параметр -p";
    QTest::newRow("option without value")
        << good.mid(0, 10) << "у параметра --database нет значения";
    // Nine items end with the server's value, so --database is missing entirely, unlike the row
    // above, where it lacks only its value.
    QTest::newRow("missing option") << good.mid(0, 9) << "нужен параметр --database";
    QTest::newRow("option twice") << good + QStringList{"--login", "other"}
                                  << "параметр --login указан больше одного раза";
    QTest::newRow("extra argument") << good + QStringList{"x"} << "ожидаются аргументы: FILE";
}

// Qt's English texts do not reach the administrator.
void TestZemAdmin::wrongArgumentsAreNamed()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    TestFolder folder;
    const ZemAdminRun run = zemAdmin(arguments, folder.path());
    QCOMPARE(run.exitCode, 2);
    // The whole error text is compared, so a further line, such as one in English from the
    // argument parser, would fail the test.
    QCOMPARE(run.err, "zem-admin: " + message +
                          "\nИспользование: zem-admin settings write FILE --login L --password P "
                          "--server S --database D\n");
}

void TestZemAdmin::showMissingFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    // %1 stands twice in this text, and one arg() call fills both, so the suggested command can be
    // used with the path as given.
    QTest::newRow("no file") << "Data/ZEM"
                             << "zem-admin: Файл настроек не найден: %1. Создайте его: "
                                "zem-admin settings write %1 ...\n";
    QTest::newRow("a folder") << "Data"
                              << "zem-admin: %1 — папка, а не файл настроек.\n";
}

void TestZemAdmin::showMissingFile()
{
    QFETCH(QString, name);
    QFETCH(QString, message);

    TestFolder folder;
    // Only the folder is made: "Data/ZEM" is then a missing file in an existing folder, and "Data"
    // itself is a folder where a file is expected.
    QVERIFY(QDir().mkpath(folder.file("Data")));
    const ZemAdminRun run = zemAdmin({"settings", "show", folder.file(name)});

    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, message.arg(folder.file(name)));
    QCOMPARE(run.out, QString());
}

void TestZemAdmin::helpListsEveryCommand_data()
{
    QTest::addColumn<QString>("argument");
    QTest::newRow("--help") << "--help";
    QTest::newRow("-h") << "-h";
    QTest::newRow("help") << "help";
}

// Help is asked for, not a mistake: the usage of every command on standard output, exit 0.
void TestZemAdmin::helpListsEveryCommand()
{
    QFETCH(QString, argument);

    const ZemAdminRun run = zemAdmin({argument});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QString());
    // The empty piece after the last line break is dropped; otherwise the check of every line at
    // the end would fail on it.
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    for (const char* command :
         {"settings write", "settings show", "user add", "user grant", "demo-db", "history",
          "signins", "postgresql history", "postgresql unlock", "postgresql demo-db"})
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [&](const QString& line) {
                                 // The space after %1 makes the command's name match in full, and
                                 // matching from the start keeps "history" from being satisfied by
                                 // the line of "postgresql history".
                                 return line.startsWith(
                                     QStringLiteral("Использование: zem-admin %1 ").arg(command));
                             }),
                 command);
    // No heading or other text may stand among the usage lines, including those of commands not
    // listed above.
    for (const QString& line : lines)
        QVERIFY2(line.startsWith("Использование: zem-admin "), qPrintable(line));
}

void TestZemAdmin::unknownCommand()
{
    const ZemAdminRun run = zemAdmin({"settings", "erase"});
    QCOMPARE(run.exitCode, 2);
    // Both words are named, as the second is the wrong one: "settings" alone begins commands that
    // exist. The usage follows on the next line, of which only the beginning is fixed.
    QVERIFY2(run.err.startsWith("zem-admin: нет команды «settings erase».\nИспользование: "),
             qPrintable(run.err));
    QCOMPARE(run.out, QString());
}

// No display is needed, as the tool runs as a process and only its output is read.
QTEST_GUILESS_MAIN(TestZemAdmin)
#include "tst_zemadmin.moc"
