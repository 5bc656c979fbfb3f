#include "DemoTemplate.h"

#include "SqliteFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstdio>
#include <sodium.h>
#include <stdexcept>

namespace {

const QString kCopyName = QStringLiteral("zem.db");
const QString kClerkLogin = QStringLiteral("clerk");
const QString kClerkDatabasePassword = QStringLiteral("fuzz-clerk-password");
constexpr int kAdminTimeoutMs = 120000;

const QString kMemoryFolder = QStringLiteral("/dev/shm");

QString folderForCopies()
{
    const QFileInfo memory(kMemoryFolder);
    return (memory.isDir() && memory.isWritable() ? kMemoryFolder : QDir::tempPath()) +
           QStringLiteral("/zem-fuzz-XXXXXX");
}

[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

QString cheapSlowHash(const QString& secret)
{
    const QByteArray utf8 = secret.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 ||
        crypto_pwhash_str(hash, utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                          crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0)
        fail(QStringLiteral("libsodium cannot hash the clerk's database password"));
    return QString::fromLatin1(hash);
}

} // namespace

DemoTemplate::DemoTemplate()
    : folder_(folderForCopies())
{
    if (!folder_.isValid())
        fail(QStringLiteral("no temporary folder for the demo database"));
    makeDemo();
    giveClerkCheapPassword();
    QFile made(copyPath());
    if (!made.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read the demo database: ") + made.errorString());
    demo_ = made.readAll();
    // An input that breaks a property ends the process and leaves the copy as it broke it.
    std::fprintf(stderr, "The copy of the demo database for each input: %s\n",
                 qPrintable(copyPath()));
}

QString DemoTemplate::clerkLogin() const
{
    return kClerkLogin;
}

QString DemoTemplate::copyPath() const
{
    return folder_.filePath(kCopyName);
}

QString DemoTemplate::clerkConnectionString() const
{
    return SqliteFile::at(copyPath()).connectionString() + QStringLiteral(";User ID=") +
           clerkDatabaseLogin_ + QStringLiteral(";Password=") + kClerkDatabasePassword;
}

void DemoTemplate::layDownCopy() const
{
    QFile copy(copyPath());
    if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        copy.write(demo_) != demo_.size() || !copy.flush())
        fail(QStringLiteral("cannot write the copy of the demo database: ") + copy.errorString());
}

// The demo dates its sheets from the day it is made: a run that crosses midnight makes it again.
void DemoTemplate::makeDemo()
{
    for (;;) {
        const QDate before = QDate::currentDate();
        QFile::remove(copyPath());
        QProcess admin;
        admin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        admin.start(QStringLiteral(ZEM_ADMIN_PATH),
                    {QStringLiteral("demo-db"), copyPath(), QStringLiteral("--bootstrap-login"),
                     QStringLiteral("zem_boot"), QStringLiteral("--bootstrap-password"),
                     QStringLiteral("boot-pass")});
        if (!admin.waitForFinished(kAdminTimeoutMs) || admin.exitStatus() != QProcess::NormalExit ||
            admin.exitCode() != 0)
            fail(QStringLiteral("zem-admin demo-db failed: ") +
                 QString::fromLocal8Bit(admin.readAllStandardOutput()));
        if (QDate::currentDate() == before) {
            today_ = before;
            return;
        }
    }
}

void DemoTemplate::giveClerkCheapPassword()
{
    const SqliteFile demo = SqliteFile::at(copyPath());
    const QList<QVariantList> clerk =
        demo.rows(QStringLiteral("SELECT id_login, db_login FROM ZEM_USERS WHERE login = '%1'")
                      .arg(kClerkLogin));
    if (clerk.size() != 1)
        fail(QStringLiteral("the demo has no clerk ") + kClerkLogin);
    clerkId_ = clerk.front().value(0).toInt();
    clerkDatabaseLogin_ = clerk.front().value(1).toString();
    demo.run({QStringLiteral("UPDATE ZEM_USERS SET db_password = '%1' WHERE id_login = %2")
                  .arg(kClerkDatabasePassword)
                  .arg(clerkId_),
              QStringLiteral("UPDATE zem_login SET password_hash = '%1' WHERE login = '%2'")
                  .arg(cheapSlowHash(kClerkDatabasePassword), clerkDatabaseLogin_)});
}
