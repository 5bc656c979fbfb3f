#include "ReportCsv.h"

#include "ReportDocument.h"

#include <QLocale>
#include <QStringList>

namespace {

QString cell(const QString& text)
{
    QString value = text;
    bool isNumber = false;
    QLocale(QLocale::Russian, QLocale::Russia).toDouble(value, &isNumber);
    if (!isNumber && !value.isEmpty() && QStringLiteral("=+-@\t\r").contains(value.front()))
        value.prepend(u'\'');
    if (value.contains(u';') || value.contains(u'"') || value.contains(u'\n') ||
        value.contains(u'\r')) {
        value.replace(QLatin1String("\""), QLatin1String("\"\""));
        value = u'"' + value + u'"';
    }
    return value;
}

void line(QString& out, const QStringList& cells)
{
    QStringList written;
    for (const QString& c : cells)
        written << cell(c);
    out += written.join(u';') + QLatin1String("\r\n");
}

} // namespace

QByteArray reportCsv(const ReportDocument& document)
{
    QString out;
    line(out, {QString::fromUtf8(kProgramTitle), document.title, document.period});
    if (!document.faculties.isEmpty())
        line(out, {document.faculties});
    for (const QString& sentence : document.summary)
        line(out, {sentence});
    for (const ReportBlock& block : document.blocks) {
        const auto* table = std::get_if<ReportTable>(&block);
        if (!table)
            continue;
        out += QLatin1String("\r\n");
        line(out, {table->title});
        line(out, table->columns);
        for (const ReportTable::Row& row : table->rows)
            line(out, row.cells);
    }
    return QByteArray("\xEF\xBB\xBF") + out.toUtf8();
}
