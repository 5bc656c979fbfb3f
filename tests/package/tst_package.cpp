// The Debian package: made by cpack from this build, free of lintian's errors and warnings,
// laid out so that the settings file stays in Data/ beside the program, and the unpacked
// program starts as far as its sign-in window.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kToolMilliseconds = 240000;
constexpr int kStartMilliseconds = 60000;
const QString kFolder = QStringLiteral("/opt/zem19");

// Runs a tool to its end; its output, or a failure naming it and what it wrote.
QByteArray Run(const QString& program, const QStringList& arguments, const QString& folder = {})
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(kToolMilliseconds) ||
        process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(' ') << "failed:\n" << process.readAll();
        return QByteArray("failed");
    }
    return process.readAll();
}

} // namespace

class TestPackage : public QObject {
    Q_OBJECT

    QTemporaryDir work_;
    QString package_;
    QString root_;

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        QVERIFY(Run(ZEM_CPACK, {"-G", "DEB", "--config", ZEM_CPACK_CONFIG, "-B", work_.path()},
                    work_.path()) != "failed");
        const QStringList packages = QDir(work_.path()).entryList({"zem19_*.deb"});
        QCOMPARE(packages.size(), 1);
        package_ = work_.filePath(packages.first());
        root_ = work_.filePath("root");
        QVERIFY(Run("dpkg-deb", {"-x", package_, root_}) != "failed");
    }

    void lintianFindsNoErrorsOrWarnings()
    {
        QVERIFY(Run(ZEM_LINTIAN, {"--fail-on", "error,warning", package_}) != "failed");
    }

    void thePackageHoldsTheProgramAndItsDesktopEntry_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("program") << kFolder + "/ZEM 19";
        QTest::newRow("administrator's tool") << kFolder + "/zem-admin";
        QTest::newRow("desktop entry") << "/usr/share/applications/zem19.desktop";
        QTest::newRow("icon") << "/usr/share/icons/hicolor/256x256/apps/zem19.png";
        QTest::newRow("settings folder") << "/etc/opt/zem19";
    }

    void thePackageHoldsTheProgramAndItsDesktopEntry()
    {
        QFETCH(QString, path);
        QVERIFY2(QFileInfo::exists(root_ + path), qPrintable(path));
    }

    void theSettingsFolderBesideTheProgramIsTheAdministratorsFolder()
    {
        const QFileInfo data(root_ + kFolder + "/Data");
        QVERIFY(data.isSymLink());
        QCOMPARE(data.symLinkTarget(), QString("/etc/opt/zem19"));
    }

    void theDesktopEntryNamesTheProgram()
    {
        QFile entry(root_ + "/usr/share/applications/zem19.desktop");
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QByteArray text = entry.readAll();
        QVERIFY(text.contains("\nName=ZEM 19 Учёт успеваемости\n"));
        QVERIFY(text.contains("\nExec=\"" + kFolder.toUtf8() + "/ZEM 19\"\n"));
        QVERIFY(text.contains("\nIcon=zem19\n"));
    }

    void qtsRussianTextsAreADependency()
    {
        const QByteArray depends = Run("dpkg-deb", {"-f", package_, "Depends"});
        QVERIFY2(depends.contains("qt6-translations-l10n"), depends.constData());
    }

    // The sign-in window removes the update script a self-update left beside the program as
    // it is made: its going shows that the unpacked program came that far.
    void theUnpackedProgramStartsToItsSignInWindow()
    {
        const QString folder = root_ + kFolder;
        const QString script = folder + "/ZEM 19.sh";
        QFile leftOver(script);
        QVERIFY(leftOver.open(QIODevice::WriteOnly));
        leftOver.close();

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(folder);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(folder + "/ZEM 19", {});
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(script) ||
                                     program.state() == QProcess::NotRunning,
                                 kStartMilliseconds);
        QCOMPARE(program.state(), QProcess::Running);
        QVERIFY(!QFileInfo::exists(script));
        program.kill();
        program.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
