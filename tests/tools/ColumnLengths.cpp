/*
 * Finds the texts that outgrow their column by reading each table's declared types from the
 * schema, then asking for the longest stored value of each VARCHAR column.
 */
#include "ColumnLengths.h"

#include "SqliteFile.h"

#include <QRegularExpression>

QStringList textsTooLong(const QString& databasePath)
{
    static const QRegularExpression varchar(QStringLiteral(R"(VARCHAR\((\d+)\))"));
    const SqliteFile file = SqliteFile::at(databasePath);
    QStringList tooLong;
    const QList<QVariantList> columns =
        file.rows(QStringLiteral("SELECT t.name, c.name, c.type FROM sqlite_schema t, "
                                 "pragma_table_info(t.name) c WHERE t.type = 'table'"));
    for (const QVariantList& column : columns) {
        const auto length = varchar.match(column.value(2).toString());
        if (!length.hasMatch())
            continue;
        const QString table = column.value(0).toString();
        const QString name = column.value(1).toString();
        const QVariant longest =
            file.scalar(QStringLiteral("SELECT max(length([%1])) FROM [%2]").arg(name, table));
        // The max() of an empty or all-NULL column is NULL, which toInt() turns into 0, so such a
        // column is not reported.
        if (longest.toInt() > length.captured(1).toInt())
            tooLong << table + u'.' + name;
    }
    return tooLong;
}
