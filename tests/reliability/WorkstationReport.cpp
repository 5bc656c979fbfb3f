#include "WorkstationReport.h"

namespace {

const QString kSaved = QStringLiteral("saved");
const QString kRefused = QStringLiteral("refused");
const QString kFailed = QStringLiteral("error");
const QString kWarningSeparator = QStringLiteral(" | ");

// Warnings hold carriage returns and errors may hold anything: neither may break the line.
QString escaped(QString text)
{
    text.replace(u'\\', QLatin1String("\\\\"));
    text.replace(u'\r', QLatin1String("\\r"));
    text.replace(u'\n', QLatin1String("\\n"));
    text.replace(u'\t', QLatin1String("\\t"));
    return text;
}

QString unescaped(const QString& text)
{
    QString plain;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\' || i + 1 == text.size()) {
            plain += text[i];
            continue;
        }
        const QChar next = text[++i];
        plain += next == u'r'   ? QChar(u'\r')
                 : next == u'n' ? QChar(u'\n')
                 : next == u't' ? QChar(u'\t')
                                : next;
    }
    return plain;
}

QString kindName(SheetOutcome::Kind kind)
{
    switch (kind) {
    case SheetOutcome::Saved:
        return kSaved;
    case SheetOutcome::Refused:
        return kRefused;
    case SheetOutcome::Failed:
        break;
    }
    return kFailed;
}

std::optional<SheetOutcome::Kind> kindNamed(const QString& name)
{
    if (name == kSaved)
        return SheetOutcome::Saved;
    if (name == kRefused)
        return SheetOutcome::Refused;
    if (name == kFailed)
        return SheetOutcome::Failed;
    return std::nullopt;
}

} // namespace

QString reportLine(const SheetOutcome& outcome)
{
    QStringList warnings;
    for (const QString& w : outcome.warnings)
        warnings << escaped(w);
    return QStringList{QString::number(outcome.sheet), kindName(outcome.kind),
                       QString::number(outcome.auditRows), warnings.join(kWarningSeparator),
                       escaped(outcome.error)}
        .join(u'\t');
}

std::optional<SheetOutcome> parseReportLine(const QString& line)
{
    const QStringList fields = line.split(u'\t');
    if (fields.size() != 5)
        return std::nullopt;
    SheetOutcome outcome;
    bool sheetOk = false;
    bool rowsOk = false;
    outcome.sheet = fields[0].toInt(&sheetOk);
    outcome.auditRows = fields[2].toLongLong(&rowsOk);
    const std::optional<SheetOutcome::Kind> kind = kindNamed(fields[1]);
    if (!sheetOk || !rowsOk || !kind)
        return std::nullopt;
    outcome.kind = *kind;
    if (!fields[3].isEmpty())
        for (const QString& w : fields[3].split(kWarningSeparator))
            outcome.warnings << unescaped(w);
    outcome.error = unescaped(fields[4]);
    return outcome;
}
