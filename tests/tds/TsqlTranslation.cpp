/*
 * Turns T-SQL text into statements for an embedded engine with SQLite's functions. A batch is
 * first cut at its semicolons; each statement is then translated on its own. SET, a THROW that
 * depends on @@ROWCOUNT, and EXEC with simple arguments come back as a kind with its data instead
 * of SQL to run, and everything else is rewritten and its named parameters turned into "?".
 * Splitting, rewriting and reading declared parameters rest on one scanner that keeps literals,
 * quoted names and comments apart from code. Nothing is kept between calls but constant patterns.
 */
#include "TsqlTranslation.h"

#include <QRegularExpression>

namespace tsql {

namespace {

// The text split into code and what code must not touch (literals, quoted names, comments).
struct Piece {
    // Keeps its quotes or comment marks, so the pieces joined in order give the input back
    // unchanged.
    QString text;
    bool code = true;
};

// Scans once from left to right: plain characters gather in `current`, and a quote, bracket or
// comment start flushes them as code before its own piece is added. A literal or block comment
// that is never closed runs to the end of the text.
QList<Piece> pieces(const QString& sql)
{
    QList<Piece> out;
    QString current;
    const auto flush = [&](bool code) {
        if (!current.isEmpty())
            out.append({current, code});
        current.clear();
    };
    qsizetype i = 0;
    while (i < sql.size()) {
        const QChar c = sql[i];
        const QChar next = i + 1 < sql.size() ? sql[i + 1] : QChar();
        QChar close;
        if (c == u'\'' || c == u'"' || c == u'[')
            close = c == u'[' ? QChar(u']') : c;
        if (!close.isNull()) {
            flush(true);
            qsizetype end = i + 1;
            for (;;) {
                end = sql.indexOf(close, end);
                if (end < 0) {
                    end = sql.size();
                    break;
                }
                // In 'it''s' the search stops at the first inner quote, sees its twin, steps over
                // both and goes on to the last quote. The same rule covers "" and ]].
                if (end + 1 < sql.size() && sql[end + 1] == close) {
                    end += 2; // a doubled quote stands for one
                    continue;
                }
                ++end;
                break;
            }
            out.append({sql.mid(i, end - i), false});
            i = end;
            continue;
        }
        if (c == u'-' && next == u'-') {
            flush(true);
            // The newline itself stays out of the comment and starts the next code piece, so words
            // on either side remain separated.
            qsizetype end = sql.indexOf(u'\n', i);
            end = end < 0 ? sql.size() : end;
            out.append({sql.mid(i, end - i), false});
            i = end;
            continue;
        }
        if (c == u'/' && next == u'*') {
            flush(true);
            qsizetype end = sql.indexOf(QLatin1String("*/"), i + 2);
            end = end < 0 ? sql.size() : end + 2;
            out.append({sql.mid(i, end - i), false});
            i = end;
            continue;
        }
        current += c;
        ++i;
    }
    flush(true);
    return out;
}

struct Rewrite {
    // A leading ^ also acts as a flag: translate looks for it in the pattern's text and applies
    // such a rule to a statement's first piece only.
    QRegularExpression pattern;
    QString replacement;
};

// Rules run in this order on each code piece. The DATEDIFF rule consumes the unit and its comma,
// so DATEDIFF(day, a, b) becomes zem_datediff_day(a, b), a function the engine must have been
// given.
const QList<Rewrite>& rewrites()
{
    const auto ci = QRegularExpression::CaseInsensitiveOption;
    static const QList<Rewrite> all = {
        {QRegularExpression(QStringLiteral(R"(\bDATEDIFF\s*\(\s*(day|dd|d)\s*,\s*)"), ci),
         QStringLiteral("zem_datediff_day(")},
        {QRegularExpression(QStringLiteral(R"(\bSCOPE_IDENTITY\s*\(\s*\))"), ci),
         QStringLiteral("last_insert_rowid()")},
        {QRegularExpression(QStringLiteral(R"(\bGETDATE\s*\(\s*\))"), ci),
         QStringLiteral("datetime('now', 'localtime')")},
        // The schema is dbo; the embedded engine has one schema only.
        {QRegularExpression(QStringLiteral(R"(\bdbo\s*\.\s*)"), ci), QString()},
        {QRegularExpression(QStringLiteral(R"(^\s*BEGIN\s+TRAN(SACTION)?\b)"), ci),
         QStringLiteral("BEGIN")},
        {QRegularExpression(QStringLiteral(R"(^\s*(COMMIT|ROLLBACK)\s+TRAN(SACTION)?\b)"), ci),
         QStringLiteral("\\1")},
    };
    return all;
}

// The arguments of an EXEC: parameters ("@P1"), text literals ('a', N'a'), whole numbers and
// NULL, separated by commas. False for anything else.
bool parseArguments(const QString& text, Statement& out)
{
    static const QRegularExpression argument(
        QStringLiteral(R"(\G\s*(?:(@\w+)|N?'((?:[^']|'')*)'|(-?\d+)|(NULL))\s*(,|$))"),
        QRegularExpression::CaseInsensitiveOption);
    qsizetype at = 0;
    while (at < text.size()) {
        const auto m = argument.match(text, at, QRegularExpression::NormalMatch,
                                      QRegularExpression::AnchorAtOffsetMatchOption);
        if (!m.hasMatch() || m.capturedLength() == 0)
            return false;
        if (m.hasCaptured(1)) {
            out.parameters << m.captured(1);
            out.literals << QVariant();
        } else {
            out.parameters << QString();
            if (m.hasCaptured(2))
                out.literals << m.captured(2).replace(QLatin1String("''"), QLatin1String("'"));
            else if (m.hasCaptured(3))
                out.literals << m.captured(3).toLongLong();
            else
                out.literals << QVariant();
        }
        at = m.capturedEnd();
        // Without a comma the list is over, so text left behind it makes the whole list fail.
        if (m.captured(5).isEmpty() && at < text.size())
            return false;
    }
    return true;
}

} // namespace

// Only semicolons in code separate statements, and blank ones are dropped: "SELECT 'a;b'; ;SELECT
// 1" gives "SELECT 'a;b'" and "SELECT 1".
QStringList split(const QString& batch)
{
    QStringList statements;
    QString current;
    for (const Piece& p : pieces(batch)) {
        if (!p.code) {
            current += p.text;
            continue;
        }
        const QStringList parts = p.text.split(u';');
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                if (!current.trimmed().isEmpty())
                    statements << current.trimmed();
                current.clear();
            }
            current += parts[i];
        }
    }
    if (!current.trimmed().isEmpty())
        statements << current.trimmed();
    return statements;
}

// Expects one statement without its closing semicolon, as split leaves it: the special forms are
// matched up to the end of the text, and LIMIT is added after the last character.
Statement translate(const QString& statement)
{
    static const QRegularExpression set(QStringLiteral(R"(^\s*SET\s+(\w+)\s*(.*?)\s*$)"),
                                        QRegularExpression::CaseInsensitiveOption |
                                            QRegularExpression::DotMatchesEverythingOption);
    Statement out;
    // "SET DATEFORMAT DMY" gives SetDateFormat with the setting "dmy"; a name not listed here
    // becomes SetOther.
    if (const auto m = set.match(statement); m.hasMatch()) {
        const QString name = m.captured(1).toUpper();
        out.setting = m.captured(2).toLower();
        out.kind = name == u"DATEFORMAT"   ? Statement::Kind::SetDateFormat
                   : name == u"NOCOUNT"    ? Statement::Kind::SetNoCount
                   : name == u"XACT_ABORT" ? Statement::Kind::SetXactAbort
                                           : Statement::Kind::SetOther;
        // "SET @x = ..." assigns a variable, which the embedded engine has not.
        if (!statement.trimmed().mid(3).trimmed().startsWith(u'@'))
            return out;
        out = Statement();
    }
    static const QRegularExpression throwIfNoRows(
        QStringLiteral(
            R"(^\s*IF\s+@@ROWCOUNT\s*=\s*0\s+THROW\s+(\d+)\s*,\s*N?'((?:[^']|'')*)'\s*,\s*(\d+)\s*$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    // Here `setting` carries the message, with doubled quotes made single. THROW 50001, N'Gone', 1
    // gives error 50001, "Gone" and state 1.
    if (const auto m = throwIfNoRows.match(statement); m.hasMatch()) {
        out.kind = Statement::Kind::ThrowIfNoRows;
        out.error = m.captured(1).toInt();
        out.setting = m.captured(2).replace(QLatin1String("''"), QLatin1String("'"));
        out.errorState = m.captured(3).toInt();
        return out;
    }
    // A procedure called with its arguments: "EXEC [name] @P1, N'text', 4, NULL".
    static const QRegularExpression execute(
        QStringLiteral(R"(^\s*EXEC(?:UTE)?\s+(\[[^\]]+\]|[\w.]+)(?:\s+(.*?))?\s*$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    if (const auto m = execute.match(statement); m.hasMatch()) {
        // A separate Statement, so that arguments read before a failure don't leak into `out`. A
        // call with other arguments, such as "@a = 1", falls through to the general rewriting
        // below.
        Statement call;
        call.kind = Statement::Kind::Execute;
        call.sql = m.captured(1);
        if (parseArguments(m.captured(2), call))
            return call;
    }
    // The look-behind leaves @@ROWCOUNT and the like alone, as their second @ follows another.
    static const QRegularExpression parameter(QStringLiteral(R"((?<![@\w])@(\w+))"));
    static const QRegularExpression unicodePrefix(QStringLiteral(R"(\b[Nn]$)"));
    // The first rows of a result, "SELECT TOP (n) ...": the embedded engine's LIMIT at the end.
    static const QRegularExpression top(QStringLiteral(R"(^\s*SELECT\s+TOP\s*\(\s*(\d+)\s*\)\s+)"),
                                        QRegularExpression::CaseInsensitiveOption);
    const auto topMatch = top.match(statement);
    // The SELECT TOP (n) head is cut off and replaced: "SELECT TOP (5) name FROM t" becomes
    // "SELECT name FROM t LIMIT 5".
    QString sql = topMatch.hasMatch() ? QStringLiteral("SELECT ") : QString();
    bool first = true;
    QList<Piece> all =
        pieces(topMatch.hasMatch() ? statement.mid(topMatch.capturedEnd()) : statement);
    for (qsizetype i = 0; i < all.size(); ++i) {
        Piece& p = all[i];
        if (p.code) {
            // N'...': the embedded engine's literals are Unicode already.
            if (i + 1 < all.size() && all[i + 1].text.startsWith(u'\''))
                p.text.remove(unicodePrefix);
            for (const Rewrite& r : rewrites()) {
                // In a later piece ^ would match in the middle of the statement, just after a
                // literal or comment.
                if (r.pattern.pattern().startsWith(u'^') && !first)
                    continue;
                p.text.replace(r.pattern, r.replacement);
            }
            QString replaced;
            qsizetype at = 0;
            for (auto it = parameter.globalMatch(p.text); it.hasNext();) {
                const auto m = it.next();
                replaced += p.text.mid(at, m.capturedStart() - at) + u'?';
                // Placeholders are positional, so a name is listed once per use: "a = @P1 OR b =
                // @P2 OR c = @P1" yields three "?" and @P1, @P2, @P1.
                out.parameters << u'@' + m.captured(1);
                at = m.capturedEnd();
            }
            p.text = replaced + p.text.mid(at);
        }
        sql += p.text;
        first = false;
    }
    out.sql = topMatch.hasMatch() ? sql + QStringLiteral(" LIMIT ") + topMatch.captured(1) : sql;
    return out;
}

// Gives the names in order of appearance, with their @, in the form translate uses: "@P1
// nvarchar(20), @P2 int" gives @P1 and @P2. An @ inside a literal or comment doesn't count.
QStringList declaredParameters(const QString& declaration)
{
    static const QRegularExpression name(QStringLiteral(R"((?<![@\w])@(\w+))"));
    QStringList names;
    for (const Piece& p : pieces(declaration)) {
        if (!p.code)
            continue;
        for (auto it = name.globalMatch(p.text); it.hasNext();)
            names << u'@' + it.next().captured(1);
    }
    return names;
}

} // namespace tsql
