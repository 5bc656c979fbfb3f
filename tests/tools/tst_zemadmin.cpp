#include "TestFolder.h"
#include "ZemAdminProcess.h"
#include "signin/SettingsFile.h"

#include <QFile>
#include <QTest>

namespace {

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
    void longValueIsRefused();
    void aValueTheDriverCannotCarryIsRefused_data();
    void aValueTheDriverCannotCarryIsRefused();
    void wrongArguments_data();
    void wrongArguments();
    void showMissingFile();
};

void TestZemAdmin::writeThenShow_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("shown");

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
    const QString file = folder.file("new/Data/ZEM");
    const ZemAdminRun write =
        zemAdmin(writeArguments(file, values[0], values[1], values[2], values[3]));
    QVERIFY2(write.exitCode == 0, qPrintable(write.err));

    const TFirstConnectInfo info = ReadSettingsFile(file);
    QCOMPARE(info.UserId, values[0]);
    QCOMPARE(info.Password, values[1]);
    QCOMPARE(info.DataSource, values[2]);
    QCOMPARE(info.InitialCatalog, values[3]);

    const ZemAdminRun show = zemAdmin({"settings", "show", file});
    QVERIFY2(show.exitCode == 0, qPrintable(show.err));
    QCOMPARE(show.out, QStringLiteral("User ID: %1\nPassword: %2\nInitial Catalog: %3\n"
                                      "Data Source: %4\n")
                           .arg(shown[0], shown[1], shown[3], shown[2]));
}

void TestZemAdmin::longValueIsRefused()
{
    TestFolder folder;
    const QString file = folder.file("Data/ZEM");
    const ZemAdminRun run =
        zemAdmin(writeArguments(file, "sa", "p", "SRV01", "ABCDEFGHIJKLMNOPQRSTU"));

    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("The database name is longer than 20 bytes."), qPrintable(run.err));
    QVERIFY(!QFile::exists(file));
}

void TestZemAdmin::aValueTheDriverCannotCarryIsRefused_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("named");
    QTest::newRow("login") << QStringList{"s}a", "p", "SRV01", "zem"} << "логине";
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

    const QString file = QStringLiteral("FILE");
    QTest::newRow("no command") << QStringList();
    QTest::newRow("unknown command") << QStringList{"settings", "erase", file};
    QTest::newRow("missing option") << QStringList{
        "settings", "write", file, "--login", "sa", "--password", "p", "--server", "s"};
    QTest::newRow("missing FILE") << QStringList{"settings",   "write", "--login",  "sa",
                                                 "--password", "p",     "--server", "s",
                                                 "--database", "d"};
    QTest::newRow("extra argument") << writeArguments(file, "sa", "p", "s", "d") + QStringList{"x"};
    QTest::newRow("unknown option")
        << writeArguments(file, "sa", "p", "s", "d") + QStringList{"--port", "1433"};
    QTest::newRow("option twice") << writeArguments(file, "sa", "p", "s", "d") +
                                         QStringList{"--login", "other"};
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
    QVERIFY2(run.err.contains("usage: zem-admin settings"), qPrintable(run.err));
    QVERIFY(!QFile::exists(folder.file("FILE")));
}

void TestZemAdmin::showMissingFile()
{
    TestFolder folder;
    const ZemAdminRun run = zemAdmin({"settings", "show", folder.file("Data/ZEM")});

    QVERIFY(run.exitCode != 0);
    QVERIFY2(run.err.contains("File not found"), qPrintable(run.err));
}

QTEST_GUILESS_MAIN(TestZemAdmin)
#include "tst_zemadmin.moc"
