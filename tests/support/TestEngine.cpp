/*
 * Picks the engine from the command line and builds the shared helpers on the virtual calls of the
 * concrete engines. connect() relies on address(), and scalar() on rows(), so an engine supplies
 * only those.
 */
#include "TestEngine.h"

#include "PostgresTestEngine.h"
#include "SqlServerTestEngine.h"
#include "SqliteTestEngine.h"
#include "data/Connection.h"

#include <cstdio>

QStringList TestEngine::names()
{
    return {QStringLiteral("sqlite"), QStringLiteral("sqlserver"), QStringLiteral("postgresql")};
}

std::unique_ptr<TestEngine> TestEngine::named(const QString& name)
{
    if (name == QLatin1String("sqlite"))
        return std::make_unique<SqliteTestEngine>();
    if (name == QLatin1String("sqlserver"))
        return std::make_unique<SqlServerTestEngine>();
    if (name == QLatin1String("postgresql"))
        return std::make_unique<PostgresTestEngine>();
    return nullptr;
}

// Compacts argv in place: "tst -engine sqlite -v2" becomes "tst -v2" with argc 2. If the option is
// repeated, the last name wins. A trailing "-engine" without a name stays in argv.
std::unique_ptr<TestEngine> TestEngine::fromCommandLine(int& argc, char** argv)
{
    QString name;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-engine") == 0 && i + 1 < argc)
            name = QString::fromLocal8Bit(argv[++i]);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    // Keeps argv ending in a null pointer, as main's arguments must; kept never exceeds the old
    // argc.
    argv[argc] = nullptr;
    std::unique_ptr<TestEngine> engine = named(name);
    if (!engine)
        std::fprintf(stderr, "Name the engine to test over: -engine %s\n",
                     qPrintable(names().join('|')));
    return engine;
}

QString TestEngine::name() const
{
    switch (kind()) {
    case Kind::Sqlite:
        return QStringLiteral("sqlite");
    case Kind::SqlServer:
        return QStringLiteral("sqlserver");
    case Kind::PostgreSql:
        return QStringLiteral("postgresql");
    }
    return {};
}

std::unique_ptr<Connection> TestEngine::connect(const QString& login, const QString& password) const
{
    auto connection = std::make_unique<Connection>();
    address(*connection, login, password);
    connection->open();
    return connection;
}

// A query without rows and a null value both give an invalid QVariant, so the caller cannot tell
// them apart.
QVariant TestEngine::scalar(const QString& sql) const
{
    const QList<QVariantList> all = rows(sql);
    return all.isEmpty() ? QVariant() : all.front().value(0);
}
