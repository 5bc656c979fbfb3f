#include "OdbcStatements.h"

#include "OdbcEngine.h"

#include <QRegularExpression>
#include <QStringList>

namespace odbc {

namespace {

// A statement as one of a batch's: a procedure called with EXEC, and a query whose first rows
// alone are wanted cut to them, so that no rest crosses the link to be cancelled.
QString batchText(const Statement& statement)
{
    if (statement.procedure) {
        QStringList marks;
        for (int i = 0; i < statement.parameters.size(); ++i)
            marks << QStringLiteral("?");
        return QStringLiteral("EXEC %1 %2")
            .arg(quotedName(bareProcedureName(statement.sql)), marks.join(QLatin1String(", ")))
            .trimmed();
    }
    if (statement.firstRows <= 0)
        return statement.sql;
    // TOP goes into the select itself where it can, so that an ORDER BY stays valid.
    static const QRegularExpression plainSelect(QStringLiteral(R"(^\s*select\s+(?!distinct\b))"),
                                                QRegularExpression::CaseInsensitiveOption);
    const QString top = QStringLiteral("TOP (%1) ").arg(statement.firstRows);
    if (const auto m = plainSelect.match(statement.sql); m.hasMatch())
        return QString(statement.sql).insert(m.capturedEnd(), top);
    return QStringLiteral("SELECT %1* FROM (%2) AS zem_first").arg(top, statement.sql);
}

QString nationalLiteral(const QString& text)
{
    QString escaped = text;
    escaped.replace(u'\'', QLatin1String("''"));
    return QStringLiteral("N'") + escaped + u'\'';
}

} // namespace

QString callStatement(const QString& name, qsizetype parameters)
{
    QStringList marks;
    for (qsizetype i = 0; i < parameters; ++i)
        marks << QStringLiteral("?");
    return QStringLiteral("{call %1(%2)}")
        .arg(quotedName(bareProcedureName(name)), marks.join(u','));
}

QString batchOf(const QList<Statement>& statements)
{
    QStringList texts;
    for (const Statement& s : statements)
        texts << batchText(s);
    return texts.join(QLatin1String(";\n"));
}

QString transactionOf(const QList<Statement>& statements)
{
    QStringList texts{QStringLiteral("SET XACT_ABORT ON"), QStringLiteral("BEGIN TRANSACTION")};
    for (const Statement& s : statements) {
        texts << s.sql;
        if (!s.noRowText.isEmpty())
            texts << QStringLiteral("IF @@ROWCOUNT = 0 THROW %1, %2, 1")
                         .arg(kNoRowChanged)
                         .arg(nationalLiteral(s.noRowText));
    }
    texts << QStringLiteral("COMMIT TRANSACTION");
    return texts.join(QLatin1String(";\n"));
}

} // namespace odbc

QStringList OdbcEngine::sessionStatements()
{
    return {QStringLiteral("SET LOCK_TIMEOUT %1").arg(kLockTimeoutMs)};
}

QString OdbcEngine::dateFormatDmyStatement() const
{
    return QStringLiteral("SET DATEFORMAT dmy");
}

QString OdbcEngine::dayDifference(const QString& fromExpression, const QString& toExpression) const
{
    return QStringLiteral("DATEDIFF(day, %1, %2)").arg(fromExpression, toExpression);
}

QString OdbcEngine::insertReturningIdentity(const QString& table, const QStringList& columns,
                                            const QString&) const
{
    // One batch, so that SCOPE_IDENTITY() sees the insert; NOCOUNT leaves the select as the
    // batch's only result.
    return QStringLiteral("SET NOCOUNT ON; ") + insertStatement(table, columns) +
           QStringLiteral("; SELECT CAST(SCOPE_IDENTITY() AS int)");
}
