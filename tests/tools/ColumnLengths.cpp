#include "ColumnLengths.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

const QString kConnectionName = QStringLiteral("column-lengths");

QStringList textsTooLongOn(QSqlDatabase& db)
{
    static const QRegularExpression varchar(QStringLiteral(R"(VARCHAR\((\d+)\))"));
    QStringList tooLong;
    QSqlQuery columns(db);
    columns.exec(QStringLiteral("SELECT t.name, c.name, c.type FROM sqlite_schema t, "
                                "pragma_table_info(t.name) c WHERE t.type = 'table'"));
    while (columns.next()) {
        const auto length = varchar.match(columns.value(2).toString());
        if (!length.hasMatch())
            continue;
        const QString table = columns.value(0).toString();
        const QString column = columns.value(1).toString();
        QSqlQuery longest(db);
        longest.exec(QStringLiteral("SELECT max(length([%1])) FROM [%2]").arg(column, table));
        if (longest.next() && longest.value(0).toInt() > length.captured(1).toInt())
            tooLong << table + u'.' + column;
    }
    return tooLong;
}

} // namespace

QStringList textsTooLong(const QString& databasePath)
{
    QStringList tooLong;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnectionName);
        db.setDatabaseName(databasePath);
        db.open();
        tooLong = textsTooLongOn(db);
    }
    QSqlDatabase::removeDatabase(kConnectionName);
    return tooLong;
}
