// The Debian package: made by cpack from this build, free of lintian's errors and warnings,
// laid out so that the settings file stays in Data/ beside the program, and the unpacked
// program starts as far as its sign-in window. Installed, removed and purged by dpkg in a
// scratch root, it keeps the administrator's folder at remove and leaves nothing at purge.
#include <QDir>
#include <QDirIterator>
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

// dpkg working on a root of its own: its database there, the maintainer scripts run outside
// a chroot with DPKG_ROOT naming the root, so nothing of this machine's own system is touched.
// The dependencies are not in that root.
QByteArray Dpkg(const QString& root, const QStringList& arguments)
{
    return Run("dpkg", QStringList{"--root=" + root, "--force-script-chrootless",
                                   "--force-not-root", "--force-depends", "--log=/dev/null"} +
                           arguments);
}

// The package's state in dpkg's database of the root, "" when dpkg knows it no longer.
QString PackageStatus(const QString& root)
{
    QProcess query;
    query.start("dpkg-query",
                {"--admindir=" + root + "/var/lib/dpkg", "-W", "-f=${Status}", "zem19"});
    query.waitForFinished(kToolMilliseconds);
    return query.exitCode() == 0 ? QString::fromUtf8(query.readAllStandardOutput()) : QString();
}

// Every path under the root but dpkg's own database and the group files, which keep the
// clerks' group after a purge as system groups stay.
QStringList Tree(const QString& root)
{
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next().mid(root.size());
        if (!path.startsWith("/var/lib/dpkg") && !path.startsWith("/etc/group") &&
            !path.startsWith("/etc/gshadow"))
            paths << path;
    }
    paths.sort();
    return paths;
}

bool HasGroup(const QString& groupFile)
{
    QFile file(groupFile);
    return file.open(QIODevice::ReadOnly) && ("\n" + file.readAll()).contains("\nzem19:");
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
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

    // The administrator's folder is configuration: remove keeps it and says so, purge deletes
    // it; the clerks' group is made at install.
    void dpkgKeepsTheSettingsFolderAtRemoveAndPurgesIt()
    {
        const QString root = work_.filePath("dpkg-root");
        for (const char* folder : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/etc"})
            QVERIFY(QDir().mkpath(root + folder));
        QVERIFY(WriteFile(root + "/var/lib/dpkg/status", {}));
        QVERIFY(WriteFile(root + "/etc/group", "root:x:0:\n"));
        const QStringList before = Tree(root);
        const bool hostHadGroup = HasGroup("/etc/group");

        QVERIFY(Dpkg(root, {"--install", package_}) != "failed");
        QCOMPARE(PackageStatus(root), QString("install ok installed"));
        QVERIFY(QFileInfo::exists(root + kFolder + "/ZEM 19"));
        QVERIFY2(HasGroup(root + "/etc/group"), "no group zem19 after install");
        QCOMPARE(HasGroup("/etc/group"), hostHadGroup);

        // What the administrator writes there, as README's recipe does.
        const QString settings = root + "/etc/opt/zem19";
        QVERIFY(WriteFile(settings + "/ZEM", "settings"));
        QVERIFY(WriteFile(settings + "/zem.db", "database"));

        const QByteArray removed = Dpkg(root, {"--remove", "zem19"});
        QVERIFY2(removed.contains("настройки и база данных остались в /etc/opt/zem19; удалить "
                                  "их: apt purge zem19"),
                 removed.constData());
        QVERIFY(!QFileInfo::exists(root + kFolder + "/ZEM 19"));
        QVERIFY(QFileInfo::exists(settings + "/ZEM"));
        QVERIFY(QFileInfo::exists(settings + "/zem.db"));
        // dpkg still knows the package, so that apt can purge it.
        QCOMPARE(PackageStatus(root), QString("deinstall ok config-files"));

        QVERIFY(Dpkg(root, {"--purge", "zem19"}) != "failed");
        QVERIFY(!QFileInfo::exists(settings));
        QCOMPARE(PackageStatus(root), QString());
        QCOMPARE(Tree(root), before);
        // The scripts worked in the scratch root only.
        QCOMPARE(HasGroup("/etc/group"), hostHadGroup);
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
