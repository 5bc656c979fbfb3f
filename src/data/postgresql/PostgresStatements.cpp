/*
 * Rewrites SQL text into PostgreSQL's form and tells from a statement's leading words how it is to
 * be treated. The classifying functions share one small scanner that skips to a first word and
 * lowers it, so they look at words and do not parse the statement. The translator instead walks
 * the text character by character, passing over quoted text so that marks inside it stay as they
 * are. The builders return only text and run nothing; no state is kept between calls.
 */
#include "PostgresStatements.h"

#include "PostgresEngine.h"

#include <QStringList>

namespace postgresql {

// PostgreSQL folds unquoted names to lower case but takes quoted ones exactly, so the name is
// lowered before it is quoted. A quote inside is doubled: Or"der becomes "or""der".
QString lowerQuoted(const QString& name)
{
    QString escaped = name.toLower();
    escaped.replace(u'"', QLatin1String("\"\""));
    return u'"' + escaped + u'"';
}

namespace {

// Where the statement's first word starts, past spaces, comments and opening brackets; -1
// inside an unclosed comment.
qsizetype firstWordAt(const QString& sql, qsizetype from = 0)
{
    const qsizetype n = sql.size();
    qsizetype i = from;
    while (i < n) {
        if (sql[i].isSpace() || sql[i] == u'(') {
            ++i;
        } else if (sql.mid(i, 2) == QLatin1String("--")) {
            i = sql.indexOf(u'\n', i);
            if (i < 0)
                return -1;
        } else if (sql.mid(i, 2) == QLatin1String("/*")) {
            i = sql.indexOf(QLatin1String("*/"), i + 2);
            if (i < 0)
                return -1;
            i += 2;
        } else {
            break;
        }
    }
    return i;
}

// Gives an empty word for a negative position, at the end of the text and where a punctuation mark
// stands, so callers can compare the result without checking the position first.
QString wordAt(const QString& sql, qsizetype i)
{
    if (i < 0)
        return {};
    qsizetype end = i;
    while (end < sql.size() &&
           (sql[end].isLetterOrNumber() || sql[end] == u'_' || sql[end] == u'$'))
        ++end;
    return sql.mid(i, end - i).toLower();
}

} // namespace

QString firstWord(const QString& sql)
{
    return wordAt(sql, firstWordAt(sql));
}

// Opening brackets are skipped, so "(SELECT 1)" counts as a read; a statement that begins with
// WITH does not.
bool isRead(const QString& sql)
{
    return firstWord(sql) == u"select";
}

bool isPreparable(const QString& sql)
{
    static const QStringList kPlanned = {QStringLiteral("select"), QStringLiteral("insert"),
                                         QStringLiteral("update"), QStringLiteral("delete"),
                                         QStringLiteral("with"),   QStringLiteral("values"),
                                         QStringLiteral("call")};
    return kPlanned.contains(firstWord(sql));
}

SessionChange sessionChangeOf(const QString& sql)
{
    // A batch holds several commands: each one's first word counts. A ";" inside a literal
    // only makes a word count that is no command, which at worst drops statements that were
    // still good.
    SessionChange change = SessionChange::None;
    for (qsizetype at = 0; at >= 0 && at < sql.size();) {
        const QString word = wordAt(sql, firstWordAt(sql, at));
        if (word == u"discard" || word == u"deallocate")
            return SessionChange::PreparedDropped;
        // Kept and not returned at once, because a later command may drop the prepared statements,
        // which outranks a change of settings: "SET x = 1; DISCARD ALL" gives PreparedDropped.
        if (word == u"set" || word == u"reset")
            change = SessionChange::Settings;
        at = sql.indexOf(u';', at);
        if (at >= 0)
            ++at;
    }
    return change;
}

// The function's name goes in as given, so the caller quotes it. CALL wants an argument in the
// place of an output parameter too, hence the NULLs after the inputs: two parameters and one
// output give "CALL p($1, $2, NULL)".
QString callStatement(const QString& function, bool procedure, int outputs, qsizetype parameters)
{
    QStringList marks;
    for (qsizetype i = 1; i <= parameters; ++i)
        marks << QStringLiteral("$%1").arg(i);
    if (!procedure)
        return QStringLiteral("SELECT * FROM %1(%2)")
            .arg(function, marks.join(QLatin1String(", ")));
    for (int i = 0; i < outputs; ++i)
        marks << QStringLiteral("NULL");
    return QStringLiteral("CALL %1(%2)").arg(function, marks.join(QLatin1String(", ")));
}

QString firstRowsStatement(const QString& sql, int rows)
{
    return postgresStatement(
        QStringLiteral("SELECT * FROM (%1) AS zem_first LIMIT %2").arg(sql).arg(rows));
}

} // namespace postgresql

using postgresql::lowerQuoted;

// ISO governs how dates are written out, DMY how an ambiguous input is read: 03/04/2024 is the 3rd
// of April.
QString PostgresEngine::dateFormatDmyStatement() const
{
    return QStringLiteral("SET DateStyle = 'ISO, DMY'");
}

// From 31 January to 2 February the inner subtraction gives -2 (2023) and the outer one turns it
// into 2.
QString PostgresEngine::dayDifference(const QString& fromExpression,
                                      const QString& toExpression) const
{
    // Subtracting dates counts day boundaries, as DATEDIFF(day, ...) does. The start stays
    // first in the text, so that positional parameters keep DATEDIFF's order.
    return QStringLiteral("(0 - (CAST(%1 AS date) - CAST(%2 AS date)))")
        .arg(fromExpression, toExpression);
}

// RETURNING hands the new identity back as the insert's own result row, so no second query is
// needed.
QString PostgresEngine::insertReturningIdentity(const QString& table, const QStringList& columns,
                                                const QString& identityColumn) const
{
    return insertStatement(table, columns) + QStringLiteral(" RETURNING ") +
           quotedName(identityColumn);
}

// For example, SELECT [Name] FROM t WHERE a = ? AND b = '?' becomes SELECT "name" FROM t WHERE a =
// $1 AND b = '?'.
QString postgresStatement(const QString& sql)
{
    QString out;
    out.reserve(sql.size() + 16);
    int parameter = 0;
    const qsizetype n = sql.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"') {
            // A literal or a quoted name, copied whole; a doubled quote stays inside it.
            out += c;
            for (++i; i < n; ++i) {
                out += sql[i];
                if (sql[i] == c) {
                    if (i + 1 < n && sql[i + 1] == c) {
                        out += sql[++i];
                        continue;
                    }
                    break;
                }
            }
        } else if (c == u'$' &&
                   (i == 0 || !(sql[i - 1].isLetterOrNumber() || sql[i - 1] == u'_'))) {
            // A dollar-quoted text ($$...$$, $tag$...$tag$), such as a function's body, copied
            // whole; a "$" that opens none is copied as it is.
            qsizetype close = i + 1;
            // A digit ends the tag, so a parameter such as $1 is not taken for the start of a
            // dollar-quoted text.
            while (close < n && (sql[close].isLetterOrNumber() || sql[close] == u'_') &&
                   !sql[close].isDigit())
                ++close;
            const qsizetype end = close < n && sql[close] == u'$'
                                      ? sql.indexOf(sql.mid(i, close - i + 1), close + 1)
                                      : -1;
            if (end < 0) {
                out += c;
                continue;
            }
            const qsizetype stop = end + (close - i + 1);
            out += sql.mid(i, stop - i);
            // One short of the stop, since the loop's own step moves on to it.
            i = stop - 1;
        } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            const qsizetype end = sql.indexOf(u'\n', i);
            const qsizetype stop = end < 0 ? n : end;
            out += sql.mid(i, stop - i);
            i = stop - 1;
        } else if (c == u'[') {
            // A bracketed name; "]]" inside stands for one "]".
            QString name;
            qsizetype j = i + 1;
            for (; j < n; ++j) {
                if (sql[j] == u']') {
                    if (j + 1 < n && sql[j + 1] == u']') {
                        name += u']';
                        ++j;
                        continue;
                    }
                    break;
                }
                name += sql[j];
            }
            // Without a closing bracket it is no name: the rest is copied unchanged.
            if (j >= n) {
                out += sql.mid(i);
                break;
            }
            out += lowerQuoted(name);
            i = j;
        } else if (c == u'?') {
            // Numbers run from 1 in the order of the marks, which is the order the parameters must
            // be bound in.
            out += QStringLiteral("$%1").arg(++parameter);
        } else {
            out += c;
        }
    }
    return out;
}
