#include "ReportCommand.h"

// This zem-admin was built without Qt Charts, which the reports draw their charts with (the
// Windows cross build's Qt is Qt base alone): the report commands are there and say so.
namespace {

int unavailable(const QStringList&)
{
    throw Error(QStringLiteral(
        "Отчёты в этой сборке zem-admin недоступны: она собрана без Qt Charts, которым отчёты "
        "рисуют графики. Постройте отчёт zem-admin'ом из пакета zem19 для Debian или соберите "
        "zem-admin с Qt Charts."));
}

} // namespace

QList<Command> reportCommands()
{
    const QString usage = QStringLiteral("outstanding|returns|changes ...   (в этой сборке нет)");
    return {{{QStringLiteral("report")}, usage, unavailable},
            {{QStringLiteral("postgresql"), QStringLiteral("report")}, usage, unavailable},
            {{QStringLiteral("sqlserver"), QStringLiteral("report")}, usage, unavailable}};
}

bool drawsReport(const QStringList&)
{
    return false;
}

void prepareReportDrawing() {}
