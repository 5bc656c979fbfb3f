// One workstation's sign-in attempt, for the tests of attempts sent at the same time from
// several workstations: it connects under the bootstrap login of its connection string, says
// "ready", waits for "go" on its input, calls GET_USER once with the login and password digest
// given, as the sign-in does, and prints what the server answered.
//
// Usage: sign-in-attempt <database folder> <connection string> <login> <password digest>
//
// Prints two lines: "message<TAB><column 4 of the answer>" (empty for an accepted sign-in) or
// "error<TAB><the error's text>", then "ms<TAB><milliseconds the call took>", which only the
// measurements read.
#include "data/Connection.h"
#include "data/Error.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <iostream>
#include <string>

namespace {

bool waitForGo()
{
    std::string line;
    return std::getline(std::cin, line) && line == "go";
}

QString oneLine(QString text)
{
    return text.replace(u'\n', u' ').replace(u'\r', u' ').replace(u'\t', u' ');
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5) {
        std::cerr << "usage: sign-in-attempt <database folder> <connection string> <login> "
                     "<password digest>\n";
        return 2;
    }
    const QString& login = arguments[3];
    const QString& digest = arguments[4];
    Connection connection;
    try {
        connection.setFileFolder(arguments[1]);
        connection.setConnectionString(arguments[2]);
        connection.open();
    } catch (const Error& e) {
        std::cerr << "did not connect: " << e.message().toStdString() << '\n';
        return 1;
    }
    std::cout << "ready" << std::endl;
    if (!waitForGo())
        return 1;

    QElapsedTimer took;
    took.start();
    QString answer;
    try {
        Result r = connection.callProcedure(
            QStringLiteral("GET_USER"),
            {Parameter::text(login), Parameter::text(digest), Parameter::null(FieldType::Text),
             Parameter::text(QStringLiteral("ZEM 19")),
             Parameter::text(QStringLiteral("127.0.0.1")),
             Parameter::text(QStringLiteral("WORKSTATION")), Parameter::text(login),
             Parameter::text(QStringLiteral("0")), Parameter::text(QStringLiteral("4"))});
        answer =
            QStringLiteral("message\t") + (r.next() ? oneLine(r.value(4).toString()) : QString());
    } catch (const Error& e) {
        answer = QStringLiteral("error\t") + oneLine(e.message());
    }
    const qint64 ms = took.elapsed();
    std::cout << answer.toStdString() << '\n' << "ms\t" << ms << std::endl;
    return 0;
}
