// The SQL Server test server by hand: an embedded database of ZEM 19 served over TDS 7.4 on
// 127.0.0.1, so that the program, FreeTDS's tsql or sqlcmd can sign in to it with one of the
// database's logins.
//   zem-tds-testserver --database FILE [--port N] [--name NAME] [--collation NAME]
//                      [--certificate FILE] [--trace]
#include "TdsTestServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

// Shared between the signal handler and the loop in main. A handler may touch very little, and a
// lock-free atomic is among the things it may write.
std::atomic<bool> interrupted{false};

// Only raises the flag. The loop in main notices it within about 100 milliseconds and leaves its
// block, so the server's destructor runs as at any normal end.
void onSignal(int)
{
    interrupted = true;
}

} // namespace

// Returns 2 when an argument is refused, 1 when the server cannot start or the certificate cannot
// be written, and 0 after a signal.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves an embedded ZEM 19 database as SQL Server over TDS 7.4 on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption database(QStringLiteral("database"),
                                      QStringLiteral("The embedded database file."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("The port to listen on (default 1433)."),
                                  QStringLiteral("N"), QStringLiteral("1433"));
    const QCommandLineOption name(QStringLiteral("name"),
                                  QStringLiteral("The database name clients give (default: the "
                                                 "file's name without extension)."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption collation(
        QStringLiteral("collation"),
        QStringLiteral("The database's collation: Cyrillic_General_CI_AS (default) or "
                       "Latin1_General_CI_AS."),
        QStringLiteral("NAME"), QStringLiteral("Cyrillic_General_CI_AS"));
    const QCommandLineOption trace(QStringLiteral("trace"),
                                   QStringLiteral("Print every request to the standard error."));
    const QCommandLineOption certificate(
        QStringLiteral("certificate"),
        QStringLiteral("Write the certificate the server makes at start-up to FILE (PEM), for "
                       "the program to trust through ZEM_SQLSERVER_CA_FILE."),
        QStringLiteral("FILE"));
    parser.addOptions({database, port, name, collation, certificate, trace});
    // Ends the program itself for --help and for unknown options, so the code below sees only
    // options that were parsed.
    parser.process(app);

    const QString file = parser.value(database);
    // A folder is refused here as well as a missing file.
    if (file.isEmpty() || !QFileInfo(file).isFile()) {
        std::fprintf(stderr, "zem-tds-testserver: --database must name an existing embedded "
                             "database file\n");
        return 2;
    }
    bool portOk = false;
    const uint portNumber = parser.value(port).toUInt(&portOk);
    // The range is checked before the number is narrowed to 16 bits: 70000 would otherwise become
    // port 4464 without a word.
    if (!portOk || portNumber == 0 || portNumber > 65535) {
        std::fprintf(stderr, "zem-tds-testserver: --port must be a number from 1 to 65535\n");
        return 2;
    }

    TdsTestServer::Options options;
    options.databaseFile = QFileInfo(file).absoluteFilePath();
    // Empty when the option is absent; the help text promises the file's name in that case.
    options.databaseName = parser.value(name);
    options.port = quint16(portNumber);
    options.trace = parser.isSet(trace);
    options.collation = parser.value(collation);
    // Set before the server starts, so that a signal during the start is not lost: the loop then
    // ends at its first test.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        TdsTestServer server(options);
        // The certificate is made as the server starts, so it can be written only once the server
        // exists. An existing file is overwritten.
        if (parser.isSet(certificate)) {
            QFile out(parser.value(certificate));
            if (!out.open(QIODevice::WriteOnly) ||
                out.write(server.certificatePem()) != server.certificatePem().size()) {
                std::fprintf(stderr, "zem-tds-testserver: cannot write %s\n",
                             qPrintable(out.fileName()));
                return 1;
            }
        }
        std::printf("Serving %s on 127.0.0.1,%u; Ctrl+C stops.\n", qPrintable(options.databaseFile),
                    unsigned(server.port()));
        // Output to a pipe is buffered in blocks; without the flush, a script that waits for this
        // line would not see it while the server runs.
        std::fflush(stdout);
        // The main thread only sleeps and runs no event loop, so the server has to do its work on
        // threads of its own.
        while (!interrupted)
            QThread::msleep(100);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zem-tds-testserver: %s (is port %u in use?)\n", e.what(), portNumber);
        return 1;
    }
    return 0;
}
