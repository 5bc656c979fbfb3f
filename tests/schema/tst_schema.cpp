// The schema on every engine. db/embedded/schema.sql is run into a fresh SQLite file;
// db/mssql/01-schema.sql and db/postgresql/01-schema.sql are read for their CREATE TABLE and
// CREATE UNIQUE INDEX statements. All three must declare the same tables, columns, kinds and
// keys, so that they cannot drift apart, and the columns that the client reads must have the
// kinds it declares for them.
#include "TestFolder.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <memory>
#include <sqlite3.h>

namespace {

// One column in a form that no longer depends on the engine: the name in lower case, and the kind
// as a text, so that two declarations agree exactly when the texts are equal. Besides the kinds
// listed below, kindOf() gives "json" for PostgreSQL's JSONB, and readScript() gives "unreadable
// definition" for an item it cannot split.
struct Column {
    QString name;
    QString kind; // "integer", "auto-increment integer", "float", "date-time", "date",
                  // "text(n)", or "unknown <declared type>"
};

// The keys are a set, so a key that an engine reports twice, as a primary key and again through
// the index behind it, counts once.
struct Table {
    QList<Column> columns;
    QSet<QString> keys; // each unique key as its lower-case columns, sorted and joined by ","
};

using Schema = QMap<QString, Table>; // by lower-case table name

// A file under db/.
QString sourceFile(const QString& relative)
{
    // ZEM_DB_SCRIPTS must be a string literal supplied by the build, since it is joined to "/" at
    // compile time. An unreadable file ends the whole program through qFatal(), because no
    // comparison can be made without it.
    QFile f(QStringLiteral(ZEM_DB_SCRIPTS "/") + relative);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(f.fileName()));
    return QString::fromUtf8(f.readAll());
}

QString bareName(QString name)
{
    // Brings the spellings of one name together: dbo.[group], "group" and Group all become group.
    // The schema maps, the column names read from the scripts and the parts of a key rely on this
    // form.
    name = name.trimmed();
    if (name.startsWith(QLatin1String("dbo."), Qt::CaseInsensitive))
        name = name.mid(4);
    name.remove(QLatin1Char('[')).remove(QLatin1Char(']')).remove(QLatin1Char('"'));
    return name.toLower();
}

QString keyOf(const QStringList& columns)
{
    // Sorting makes the order of the columns in a key irrelevant: (id_mark_mag, id_login) and
    // (id_login, id_mark_mag DESC) both end as "id_login,id_mark_mag" once columnList() has
    // dropped the direction. Keys written by hand in a test must have the same form.
    QStringList names;
    for (const QString& c : columns)
        names << bareName(c);
    names.sort();
    return names.join(QLatin1Char(','));
}

// The kind of a column as each engine declares it; the engines' own type names, all three.
QString kindOf(const QString& declared, bool autoIncrement)
{
    static const QRegularExpression text(QStringLiteral("^N?VARCHAR\\((\\d+)\\)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    // PostgreSQL's point in time, with or without its time zone and fraction digits.
    static const QRegularExpression timestamp(
        QStringLiteral("^TIMESTAMP(\\(\\d+\\))?(WITH(OUT)?TIMEZONE)?$"));
    // With blanks removed and letters in upper case, one comparison covers every spelling: "double
    // precision" becomes DOUBLEPRECISION, and "timestamp(0) without time zone" becomes
    // TIMESTAMP(0)WITHOUTTIMEZONE, which is what the timestamp pattern expects.
    const QString t = declared.trimmed().toUpper().remove(QLatin1Char(' '));
    if (t == QLatin1String("INTEGER") || t == QLatin1String("INT"))
        return autoIncrement ? QStringLiteral("auto-increment integer") : QStringLiteral("integer");
    // SQL Server's row version: eight bytes, which GET_MARK_MAG hands out as a bigint; on
    // PostgreSQL the row version is a bigint itself.
    if (t == QLatin1String("ROWVERSION") || t == QLatin1String("BIGINT"))
        return QStringLiteral("integer");
    if (t == QLatin1String("FLOAT") || t == QLatin1String("DOUBLEPRECISION"))
        return QStringLiteral("float");
    if (t == QLatin1String("DATETIME") || timestamp.match(t).hasMatch())
        return QStringLiteral("date-time");
    // PostgreSQL's JSON object, which the other engines keep as text.
    if (t == QLatin1String("JSONB"))
        return QStringLiteral("json");
    if (t == QLatin1String("DATE"))
        return QStringLiteral("date");
    // The length stays in the kind, so NVARCHAR(50) and VARCHAR(50) are both "text(50)" while
    // VARCHAR(30) differs from them. A declaration without a number, such as VARCHAR(MAX), does
    // not match and falls through to "unknown".
    if (const auto m = text.match(t); m.hasMatch())
        return QStringLiteral("text(%1)").arg(m.captured(1));
    // Keeps the declaration as it was written, for the failure message. The word "unknown" matters
    // too: everyColumnHasAKindTheClientReads() recognises a bad kind by its first two letters.
    return QStringLiteral("unknown ") + declared;
}

// ---- SQL Server and PostgreSQL: the scripts, read with simple patterns ----

QString withoutComments(const QString& sql)
{
    QString out;
    // Comment marks inside a string literal are text and must stay. A doubled quote needs no case
    // of its own: in 'o''neil' the second quote closes the string and the third opens it again at
    // once.
    bool inString = false;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql[i];
        if (inString) {
            out += c;
            if (c == QLatin1Char('\''))
                inString = false;
        } else if (c == QLatin1Char('\'')) {
            out += c;
            inString = true;
        } else if (sql.mid(i, 2) == QLatin1String("--")) {
            while (i < sql.size() && sql[i] != QLatin1Char('\n'))
                ++i;
            // The loop above stops on the line break, or at the end of the text, and the break is
            // written here, so that the words on both sides of the comment stay apart.
            out += QLatin1Char('\n');
        } else if (sql.mid(i, 2) == QLatin1String("/*")) {
            i = sql.indexOf(QLatin1String("*/"), i + 2);
            if (i < 0)
                break;
            // Steps from the star to the slash of the closing mark; the loop's own increment then
            // moves past it. A block comment that is never closed drops the rest of the script.
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// The parts of a parenthesised list, split at its top-level commas.
QStringList topLevelItems(const QString& list)
{
    QStringList items;
    QString current;
    // Only a comma at depth 0 and outside a string ends an item. In "a DECIMAL(5,2), b INT" the
    // first comma is met at depth 1 and stays in the item, the second at depth 0 splits, which
    // gives two items.
    int depth = 0;
    bool inString = false;
    for (const QChar c : list) {
        if (c == QLatin1Char('\''))
            inString = !inString;
        if (!inString && c == QLatin1Char('('))
            ++depth;
        if (!inString && c == QLatin1Char(')'))
            --depth;
        if (!inString && depth == 0 && c == QLatin1Char(',')) {
            items << current.trimmed();
            current.clear();
        } else {
            current += c;
        }
    }
    // The last item has no comma after it, so it is added here; an empty list or a trailing comma
    // adds nothing.
    if (!current.trimmed().isEmpty())
        items << current.trimmed();
    return items;
}

QStringList columnList(const QString& text)
{
    // Takes the text between the first opening parenthesis and the first closing one after it, so
    // the words before the list, such as PRIMARY KEY, do not matter. The columns must be plain
    // names without parentheses of their own.
    const qsizetype open = text.indexOf(QLatin1Char('('));
    const qsizetype close = text.indexOf(QLatin1Char(')'), open);
    QStringList columns;
    for (const QString& c : text.mid(open + 1, close - open - 1).split(QLatin1Char(',')))
        columns << c.trimmed().split(QLatin1Char(' ')).first(); // drops ASC / DESC
    return columns;
}

// The tables of a SQL Server or PostgreSQL script: names bare, bracketed ([group]) or quoted
// ("group"), types of one word with their length, or PostgreSQL's of several words.
Schema readScript(const QString& script)
{
    // Comments go first, because the patterns and the counting of parentheses below would
    // otherwise read commented-out declarations and stray parentheses as part of the script.
    const QString sql = withoutComments(script);
    Schema schema;
    static const QRegularExpression create(
        QStringLiteral("\\bCREATE\\s+TABLE\\s+([\\w.\\[\\]\"]+)\\s*\\("),
        QRegularExpression::CaseInsensitiveOption);
    // Removed from the front of an item, so that a named constraint is recognised by the same
    // first words as an unnamed one: "CONSTRAINT pk_x PRIMARY KEY (id)" becomes "PRIMARY KEY
    // (id)".
    static const QRegularExpression constraintName(QStringLiteral("^CONSTRAINT\\s+\\w+\\s+"),
                                                   QRegularExpression::CaseInsensitiveOption);
    // Captures the name, the type and the rest of the definition. The types of several words stand
    // before the general one, which would otherwise take only "double" as the type and leave
    // "precision" in the rest, giving an unknown kind.
    static const QRegularExpression column(
        QStringLiteral("^(\\[[^\\]]+\\]|\"[^\"]+\"|\\w+)\\s+"
                       "(double\\s+precision|"
                       "timestamp(?:\\s*\\(\\s*\\d+\\s*\\))?(?:\\s+with(?:out)?\\s+time\\s+zone)?|"
                       "\\w+(?:\\s*\\(\\s*\\w+(?:\\s*,\\s*\\w+)?\\s*\\))?)(.*)$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression columnKey(QStringLiteral("\\b(PRIMARY\\s+KEY|UNIQUE)\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
    for (auto it = create.globalMatch(sql); it.hasNext();) {
        const auto m = it.next();
        // The reference stays good through the whole body of the table, as nothing is added to the
        // map until the next CREATE TABLE is taken up.
        Table& table = schema[bareName(m.captured(1))];
        // The pattern ended just behind the opening parenthesis, so the count starts at 1 and
        // comes to 0 at the one that closes the table. A regular expression alone could not find
        // it, since types and constraints nest parentheses. Afterwards `end` is one past the
        // closing parenthesis, hence the "end - 1" in the length of the body.
        qsizetype end = m.capturedEnd();
        int depth = 1;
        while (end < sql.size() && depth > 0) {
            if (sql[end] == QLatin1Char('('))
                ++depth;
            else if (sql[end] == QLatin1Char(')'))
                --depth;
            ++end;
        }
        for (QString item : topLevelItems(sql.mid(m.capturedEnd(), end - 1 - m.capturedEnd()))) {
            // Turns line breaks and runs of blanks into single blanks; the tests below for
            // "PRIMARY KEY" and "FOREIGN KEY" with one blank depend on it.
            item = item.simplified();
            item.remove(constraintName);
            const QString upper = item.toUpper();
            if (upper.startsWith(QLatin1String("PRIMARY KEY")) ||
                upper.startsWith(QLatin1String("UNIQUE"))) {
                table.keys << keyOf(columnList(item));
            } else if (upper.startsWith(QLatin1String("FOREIGN KEY")) ||
                       upper.startsWith(QLatin1String("CHECK"))) {
                // Foreign keys and checks are not compared between the engines. They must be
                // passed over before the column pattern is tried, which would read FOREIGN as a
                // column name and KEY as its type.
                continue;
            } else if (const auto c = column.match(item); c.hasMatch()) {
                const QString name = bareName(c.captured(1));
                // Both server dialects say IDENTITY somewhere after the type, as in "INT
                // IDENTITY(1,1)" and "integer GENERATED ALWAYS AS IDENTITY", so one search serves
                // both.
                const QString rest = c.captured(3).toUpper();
                table.columns << Column{
                    name, kindOf(c.captured(2), rest.contains(QLatin1String("IDENTITY")))};
                // A key declared on the column itself is that column alone, and its bare name
                // already has the form that keyOf() gives to a single column.
                if (columnKey.match(rest).hasMatch())
                    table.keys << name;
            } else {
                // Nothing is dropped silently: an item that cannot be read becomes a column named
                // after its whole text, which then shows up in tablesMatch() and in
                // everyColumnHasAKindTheClientReads().
                table.columns << Column{item, QStringLiteral("unreadable definition")};
            }
        }
    }
    // Unique indexes stand outside CREATE TABLE and need a pass of their own. CLUSTERED and
    // NONCLUSTERED are optional, and the second group includes the parentheses because
    // columnList() looks for them.
    static const QRegularExpression uniqueIndex(
        QStringLiteral("\\bCREATE\\s+UNIQUE\\s+(?:NON)?(?:CLUSTERED\\s+)?INDEX\\s+\\w+\\s+ON\\s+(["
                       "\\w.\\[\\]\"]+)\\s*(\\([^)]*\\))"),
        QRegularExpression::CaseInsensitiveOption);
    for (auto it = uniqueIndex.globalMatch(sql); it.hasNext();) {
        const auto m = it.next();
        // An index counts as a key of its table, just like a UNIQUE constraint. On a table the
        // script never creates, this adds an entry without columns, whose name then appears in the
        // comparison of the tables.
        schema[bareName(m.captured(1))].keys << keyOf(columnList(m.captured(2)));
    }
    return schema;
}

// ---- SQLite: the file as the engine built it ----

class EmbeddedDatabase {
public:
    // The file is created in folder_, which is declared before db_ and so already exists here.
    EmbeddedDatabase()
    {
        if (sqlite3_open(QFile::encodeName(folder_.file(QStringLiteral("schema.db"))).constData(),
                         &db_) != SQLITE_OK)
            qFatal("cannot create an SQLite file");
    }
    // The connection is closed in the body, before the members are destroyed, so the file is no
    // longer open when folder_ goes.
    ~EmbeddedDatabase() { sqlite3_close(db_); }
    // The object owns the raw connection; a copy would close it a second time.
    EmbeddedDatabase(const EmbeddedDatabase&) = delete;
    EmbeddedDatabase& operator=(const EmbeddedDatabase&) = delete;

    // Runs statements; the engine's message when one fails, else an empty text.
    QString exec(const QString& sql)
    {
        char* error = nullptr;
        // Runs all statements of the text in turn and stops at the first that fails; what ran
        // before it stays in force unless the text opened a transaction. An empty text succeeds,
        // which the test rows with an empty setup rely on.
        if (sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &error) == SQLITE_OK)
            return {};
        const QString message = QString::fromUtf8(error ? error : "failed");
        // SQLite allocated the message, so it has to be freed by SQLite's own function, and only
        // after the text was copied into the QString. Freeing a null pointer does nothing.
        sqlite3_free(error);
        return message;
    }

    // Every value comes back as text, and a NULL as an empty text. A statement that cannot be
    // prepared gives a warning and no rows. Only the first statement of the text is run.
    QList<QStringList> rows(const QString& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        QList<QStringList> result;
        if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) {
            qWarning("%s: %s", qPrintable(sql), sqlite3_errmsg(db_));
            return result;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i)
                row << QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
            result << row;
        }
        sqlite3_finalize(stmt);
        return result;
    }

    QString scalar(const QString& sql)
    {
        const auto r = rows(sql);
        // The marker keeps "no row at all" apart from a row whose value is empty or NULL, so a
        // test that expects a value shows which of the two happened.
        return r.isEmpty() ? QStringLiteral("(no row)") : r.first().value(0);
    }

    // Asks the engine what it built instead of reading the script, so the result includes whatever
    // SQLite itself made of the declarations. The names beginning with sqlite_ are left out
    // because AUTOINCREMENT makes the engine add a table of its own, sqlite_sequence.
    Schema schema()
    {
        Schema schema;
        for (const QStringList& t :
             rows(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND "
                                 "name NOT LIKE 'sqlite_%'"))) {
            Table& table = schema[t[0].toLower()];
            const QString quoted = QLatin1Char('"') + t[0] + QLatin1Char('"');
            const bool autoIncrement =
                t[1].contains(QLatin1String("AUTOINCREMENT"), Qt::CaseInsensitive);
            // Holds the key's columns by their place in it: pk is 0 for a column outside the key,
            // and 1, 2 and so on within it. The primary key has to be collected here, since an
            // INTEGER PRIMARY KEY has no index and is missing from index_list below.
            QMap<int, QString> primaryKey;
            for (const QStringList& c : rows(QStringLiteral("PRAGMA table_info(%1)").arg(quoted))) {
                // cid, name, type, notnull, default, pk
                const bool inKey = c[5].toInt() > 0;
                table.columns << Column{c[1].toLower(), kindOf(c[2], inKey && autoIncrement)};
                if (inKey)
                    primaryKey[c[5].toInt()] = c[1];
            }
            if (!primaryKey.isEmpty())
                table.keys << keyOf(primaryKey.values());
            for (const QStringList& index :
                 rows(QStringLiteral("PRAGMA index_list(%1)").arg(quoted))) {
                // seq, name, unique, origin, partial
                if (index[2] != QLatin1String("1"))
                    continue;
                // Covers UNIQUE constraints as well as unique indexes, because SQLite keeps both
                // as indexes. One that repeats the primary key vanishes in the set.
                QStringList columns;
                for (const QStringList& c :
                     rows(QStringLiteral("PRAGMA index_info(\"%1\")").arg(index[1])))
                    columns << c[2];
                table.keys << keyOf(columns);
            }
        }
        return schema;
    }

private:
    TestFolder folder_;
    sqlite3* db_ = nullptr;
};

QString describe(const QList<Column>& columns)
{
    // One sorted line for the whole table: the order of declaration does not count, and a failed
    // QCOMPARE shows both lists in full, for example "p35 text(50), p36 date-time".
    QStringList parts;
    for (const Column& c : columns)
        parts << c.name + QLatin1Char(' ') + c.kind;
    parts.sort();
    return parts.join(QLatin1String(", "));
}

QString describe(const QSet<QString>& keys)
{
    // A QSet has no fixed order, so without the sort two equal sets could give different texts.
    QStringList parts(keys.begin(), keys.end());
    parts.sort();
    return QLatin1Char('(') + parts.join(QLatin1String(") (")) + QLatin1Char(')');
}

// The pointer leads into the given table, so the caller must keep that table alive. The name may
// be in any case, as stored names are in lower case; null means that there is no such column.
const Column* find(const Table& table, const QString& name)
{
    for (const Column& c : table.columns)
        if (c.name == name.toLower())
            return &c;
    return nullptr;
}

// PostgreSQL's own tables, which GET_USER alone reads and writes (02-functions.sql): the gate
// that makes the attempts of one login wait for each other, and the answers kept until their
// attempt is committed. The other engines need neither, and no client reads them.
const QSet<QString> kPostgresOwnTables = {QStringLiteral("zem_signin_gate"),
                                          QStringLiteral("zem_signin_answer")};

// Columns that an engine keeps in a kind of its own: table, column, that engine's kind and
// the kind of the others. The server's history keeps the row before and after as JSON objects.
struct OwnKind {
    const char* engine;
    const char* table;
    const char* column;
    const char* kind;
    const char* othersKind;
};
// The engine's name must be spelled as in engines() and in the test rows, since it is compared as
// text.
constexpr OwnKind kOwnKinds[] = {
    {"PostgreSQL", "mark_mag_history", "old_values", "json", "text(4000)"},
    {"PostgreSQL", "mark_mag_history", "new_values", "json", "text(4000)"},
};

// A server's schema as the others would declare it: without its own tables, and its own
// kinds named as theirs.
Schema comparable(const char* engine, Schema schema)
{
    // Works on its own copy, so the schema held by the test keeps its real kinds. A column is
    // renamed only if it has exactly the kind listed: if old_values were an integer on PostgreSQL,
    // it would stay "integer" and tablesMatch() would fail.
    if (qstrcmp(engine, "PostgreSQL") == 0)
        for (const QString& t : kPostgresOwnTables)
            schema.remove(t);
    for (const OwnKind& own : kOwnKinds) {
        if (qstrcmp(own.engine, engine) != 0)
            continue;
        auto t = schema.find(QString::fromLatin1(own.table));
        if (t == schema.end())
            continue;
        for (Column& c : t->columns)
            if (c.name == QLatin1String(own.column) && c.kind == QLatin1String(own.kind))
                c.kind = QString::fromLatin1(own.othersKind);
    }
    return schema;
}

} // namespace

class TestSchema : public QObject {
    Q_OBJECT

private:
    // These four are filled once by initTestCase() and then only read. Cases that write to a
    // database take a new one from freshDatabase().
    std::unique_ptr<EmbeddedDatabase> embedded_;
    Schema sqlite_;
    Schema tsql_;
    Schema postgres_;

    // Each engine's schema by the engine's name: the embedded one first.
    QList<std::pair<const char*, const Schema*>> engines() const
    {
        return {{"embedded", &sqlite_}, {"SQL Server", &tsql_}, {"PostgreSQL", &postgres_}};
    }

    const Schema& serverSchema(const QString& engine) const
    {
        // Any name other than "PostgreSQL" gives the SQL Server schema, so a further engine needs
        // its own branch here.
        return engine == QLatin1String("PostgreSQL") ? postgres_ : tsql_;
    }

    // A fresh embedded database made from the schema file, for a case that writes to it.
    std::unique_ptr<EmbeddedDatabase> freshDatabase()
    {
        auto db = std::make_unique<EmbeddedDatabase>();
        // A failure is only a warning here, as initTestCase() has already run the same file and
        // would have stopped the test.
        const QString error = db->exec(sourceFile(QStringLiteral("embedded/schema.sql")));
        if (!error.isEmpty())
            qWarning("db/embedded/schema.sql: %s", qPrintable(error));
        return db;
    }

private slots:
    void initTestCase()
    {
        embedded_ = std::make_unique<EmbeddedDatabase>();
        const QString error = embedded_->exec(sourceFile(QStringLiteral("embedded/schema.sql")));
        QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("db/embedded/schema.sql: ") + error));
        sqlite_ = embedded_->schema();
        tsql_ = readScript(sourceFile(QStringLiteral("mssql/01-schema.sql")));
        postgres_ = readScript(sourceFile(QStringLiteral("postgresql/01-schema.sql")));
        // An empty schema would let the comparisons pass over nothing: tablesMatch() would get no
        // rows, and the loops over tables would have no turns.
        QVERIFY(!sqlite_.isEmpty());
        QVERIFY(!tsql_.isEmpty());
        QVERIFY(!postgres_.isEmpty());
    }

    // Each server declares the embedded engine's tables; PostgreSQL its own besides.
    void everyEngineDeclaresTheSameTables_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("SQL Server") << "SQL Server";
        QTest::newRow("PostgreSQL") << "PostgreSQL";
    }
    void everyEngineDeclaresTheSameTables()
    {
        QFETCH(QString, engine);
        const Schema server = comparable(qPrintable(engine), serverSchema(engine));
        // QMap hands out its keys in sorted order, so equal sets of tables give equal texts. This
        // is also the place where a table that only a server has is noticed, since tablesMatch()
        // takes its rows from the embedded tables.
        QCOMPARE(server.keys().join(QLatin1String(", ")), sqlite_.keys().join(QLatin1String(", ")));
    }

    void tablesMatch_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("table");
        // Qt Test calls this after initTestCase(), so sqlite_ is already filled.
        for (const char* engine : {"SQL Server", "PostgreSQL"})
            for (const QString& t : sqlite_.keys())
                QTest::addRow("%s on %s", qPrintable(t), engine) << QString::fromLatin1(engine) << t;
    }

    // Per server and table: the embedded engine's columns with the same kinds (text lengths
    // included), and the same unique keys.
    void tablesMatch()
    {
        QFETCH(QString, engine);
        QFETCH(QString, table);
        const Schema server = comparable(qPrintable(engine), serverSchema(engine));
        if (!server.contains(table))
            QSKIP("not on this server: reported by everyEngineDeclaresTheSameTables");
        // operator[] would add an empty table for an unknown name; here the name comes from the
        // keys of sqlite_ itself.
        const Table& embedded = sqlite_[table];
        QCOMPARE(describe(server[table].columns), describe(embedded.columns));
        QCOMPARE(describe(server[table].keys), describe(embedded.keys));
    }

    void everyColumnHasAKindTheClientReads()
    {
        for (const auto& [engine, schema] : engines())
            for (auto t = schema->begin(); t != schema->end(); ++t) {
                if (qstrcmp(engine, "PostgreSQL") == 0 && kPostgresOwnTables.contains(t.key()))
                    continue;
                // "un" begins both "unknown ..." and "unreadable definition", and no good kind.
                // The schemas are checked as they were read, without comparable(), so "json" is
                // accepted as it stands.
                for (const Column& c : t->columns)
                    QVERIFY2(!c.kind.startsWith(QLatin1String("un")),
                             qPrintable(QStringLiteral("%1: %2.%3: %4")
                                            .arg(engine, t.key(), c.name, c.kind)));
            }
    }

    void clientColumns_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("kind"); // "text" alone: any length

        // The table and column names may be written as the client writes them, since
        // clientColumns() and find() turn them to lower case.
        const auto row = [](const char* table, const char* column, const char* kind) {
            QTest::addRow("%s.%s", table, column)
                << QString::fromLatin1(table) << QString::fromLatin1(column)
                << QString::fromLatin1(kind);
        };
        // The grade record, as the data module declares its fields.
        row("mark_mag", "id_group", "integer");
        row("mark_mag", "id_student", "integer");
        row("mark_mag", "id_examination", "integer");
        row("mark_mag", "id_estimation", "integer");
        row("mark_mag", "id_discipline", "integer");
        row("mark_mag", "id_semester", "integer");
        row("mark_mag", "id_teacher", "integer");
        row("mark_mag", "p35", "text(50)");
        row("mark_mag", "p36", "date-time");
        row("mark_mag", "id_f_est", "integer");
        row("mark_mag", "dop", "float");
        row("mark_mag", "ZEM_User", "text(20)");
        row("mark_mag", "ZEM_Update", "date");
        row("mark_mag", "id_mark_mag", "auto-increment integer");
        row("mark_mag", "zem_version", "integer");
        // Registers and rights: sheet numbers compared as numbers and as quoted text.
        row("pas_rot_giv", "giv", "integer");
        row("pas_rot_giv", "giv_date", "date");
        row("pas_rot_ret", "ret", "integer");
        row("pas_rot_ret", "ret_date", "date");
        row("mm_user", "id_login", "integer");
        row("mm_user", "id_mark_mag", "integer");
        row("ee", "id_estimation", "integer");
        row("ee", "id_exmination", "integer");
        // Lookups: key and text, the text as long as the lookup field that shows it.
        row("examination", "id_examination", "integer");
        row("examination", "p30", "text(30)");
        row("estimation", "id_estimation", "integer");
        row("estimation", "p31", "text(30)");
        row("f_est", "id_f_e", "integer");
        row("f_est", "p109", "text(30)");
        row("gr_sem_disc_exam", "id_discipline", "integer");
        row("gr_sem_disc_exam", "p34", "text(85)");
        row("t_fio", "id_teacher", "integer");
        row("t_fio", "t_fio", "text(60)");
        row("semester", "id_semester", "integer");
        row("semester", "p43", "text(30)");
        row("group", "id_group", "integer");
        row("group", "p20", "text(15)");
        row("s_fio", "id_student", "integer");
        row("s_fio", "s_fio", "text(30)");
        // The audit row.
        row("ZEM_LOG", "table", "text");
        row("ZEM_LOG", "row_id", "integer");
        row("ZEM_LOG", "descr", "text");
        row("ZEM_LOG", "ZEM_User", "text");
        row("ZEM_LOG", "comp", "text");
    }

    void clientColumns()
    {
        QFETCH(QString, table);
        QFETCH(QString, column);
        QFETCH(QString, kind);
        for (const auto& [engine, schema] : engines()) {
            // A copy kept for the whole turn, because `c` points into it. A missing table gives an
            // empty one, which is then reported as lacking the column.
            const Table t = schema->value(table.toLower());
            const Column* c = find(t, column);
            QVERIFY2(c, qPrintable(QStringLiteral("%1 lacks %2.%3").arg(engine, table, column)));
            // For a bare "text" the length is cut off, so "text(4000)" is compared as "text"; a
            // kind with a length must match exactly.
            const QString actual =
                kind == QLatin1String("text") ? c->kind.section(QLatin1Char('('), 0, 0) : c->kind;
            QVERIFY2(
                actual == kind,
                qPrintable(QStringLiteral("%1: %2.%3 is %4").arg(engine, table, column, c->kind)));
        }
    }

    void keysTheClientRelies_data()
    {
        // Unlike in clientColumns(), both values are looked up as they stand: the table in lower
        // case, the key's columns in lower case, sorted and joined by a comma without a blank.
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("key");
        QTest::newRow("grade record by its id") << "mark_mag"
                                                << "id_mark_mag";
        QTest::newRow("one return per sheet") << "pas_rot_ret"
                                              << "ret";
        QTest::newRow("one right per clerk and sheet") << "mm_user"
                                                       << "id_login,id_mark_mag";
        QTest::newRow("one clerk per login") << "zem_users"
                                             << "login";
    }

    void keysTheClientRelies()
    {
        QFETCH(QString, table);
        QFETCH(QString, key);
        // The key must be there with exactly these columns. A wider one, such as ret together with
        // ret_date, would still allow two returns of one sheet and does not count.
        for (const auto& [engine, schema] : engines())
            QVERIFY2(schema->value(table).keys.contains(key),
                     qPrintable(QString::fromLatin1(engine) + QLatin1String(": ") +
                                describe(schema->value(table).keys)));
    }

    // What the embedded engine does with the client's values, on the file it really builds.
    void embeddedAnswers_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");
        // The column is an integer, so SQLite turns the quoted '123' into a number before it
        // compares.
        QTest::newRow("typed sheet number finds the issue by quoted text")
            << "INSERT INTO pas_rot_giv (giv, giv_date) VALUES (123, '2026-03-02')"
            << "SELECT COUNT(*) FROM pas_rot_giv WHERE giv = '123'"
            << "1";
        QTest::newRow("return written from typed text is found by number and by text")
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES ('123', '2026-03-02')"
            << "SELECT COUNT(*) FROM pas_rot_ret WHERE ret = 123 AND ret = '123'"
            << "1";
        // The two rows get 1 and 2, and 2 is deleted. AUTOINCREMENT remembers the highest number
        // given out, so the next row gets 3; a plain integer key would take the highest number
        // still present plus one, which is 2 again.
        QTest::newRow("sheet numbers are never given out twice")
            << "INSERT INTO mark_mag (id_group, id_student, id_examination, id_discipline, "
               "id_semester)"
               " VALUES (1, 1, 1, 1, 1), (1, 2, 1, 1, 1);"
               "DELETE FROM mark_mag WHERE id_mark_mag = 2;"
               "INSERT INTO mark_mag (id_group, id_student, id_examination, id_discipline, "
               "id_semester)"
               " VALUES (1, 3, 1, 1, 1)"
            << "SELECT MAX(id_mark_mag) FROM mark_mag"
            << "3";
        // The time is not among the inserted columns, so it must come from the schema. The final 1
        // is SQLite's value for a true IS NOT NULL, and the doubled quote in the name is stored as
        // one.
        QTest::newRow("audit row with its bracketed names gets a time")
            << "INSERT INTO ZEM_LOG ([table], [row_id], [descr], [ZEM_User], [comp]) VALUES"
               " ('mark_mag', '7', 'Поле \"p35\" изменило значение \"NULL\" на \"7\".', 'o''neil',"
               " 'DEAN-PC\\10.0.0.5')"
            << "SELECT [ZEM_User] || ' ' || [row_id] || ' ' || (log_time IS NOT NULL) FROM ZEM_LOG"
            << "o'neil 7 1";
        // The setup is empty, so the row must have been put in by the schema file itself.
        QTest::newRow("the current release is this program")
            << ""
            << "SELECT current_release FROM ZEM_RELEASE WHERE id = 1"
            << "ZEM 19";
    }

    void embeddedAnswers()
    {
        QFETCH(QString, setup);
        QFETCH(QString, query);
        QFETCH(QString, expected);
        // Each row has a database to itself, so what one setup inserts cannot change the answer of
        // another.
        auto db = freshDatabase();
        QCOMPARE(db->exec(setup), QString());
        QCOMPARE(db->scalar(query), expected);
    }

    void embeddedRefuses_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("statement");
        QTest::newRow("a second return of one sheet, typed as text")
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (123, '2026-03-02')"
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES ('123', '2026-03-03')";
        // An ordinary integer column in SQLite would take '12.3' and store it as a real number, so
        // the refusal has to come from a rule in the schema. The same goes for 'abc' below, which
        // would be stored as text.
        QTest::newRow("a sheet number that is no whole number")
            << ""
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES ('12.3', '2026-03-02')";
        QTest::newRow("a return without a sheet number")
            << ""
            << "INSERT INTO pas_rot_ret (ret, ret_date) VALUES (NULL, '2026-03-02')";
        QTest::newRow("an issue whose sheet number is no number")
            << ""
            << "INSERT INTO pas_rot_giv (giv, giv_date) VALUES ('abc', '2026-03-02')";
        QTest::newRow("the same right twice")
            << "INSERT INTO mm_user (id_login, id_mark_mag) VALUES (1, 5)"
            << "INSERT INTO mm_user (id_login, id_mark_mag) VALUES (1, '5')";
        // The id 2 does not collide with the row of id 1 that the schema file inserts, so a key on
        // the id would not be enough to refuse it.
        QTest::newRow("a second release")
            << ""
            << "INSERT INTO ZEM_RELEASE (id, current_release) VALUES (2, 'ZEM 20')";
        // The two rows have different database logins, so db_login cannot be what refuses the
        // second one.
        QTest::newRow("two clerks with one login")
            << "INSERT INTO ZEM_USERS (login, pwd_hash, db_login, db_password) VALUES ('ivanova', "
               "'h', 'zem_a', 'p')"
            << "INSERT INTO ZEM_USERS (login, pwd_hash, db_login, db_password) VALUES ('ivanova', "
               "'h', 'zem_b', 'p')";
        QTest::newRow("a database login that would not scramble alike everywhere")
            << ""
            << "INSERT INTO ZEM_USERS (login, pwd_hash, db_login, db_password) VALUES ('ivanova', "
               "'h', 'зем', 'p')";
        // The same columns with the password 'p' are accepted in the setup of the two clerks
        // above, so the blank is what is refused here.
        QTest::newRow("a database password with a blank")
            << ""
            << "INSERT INTO ZEM_USERS (login, pwd_hash, db_login, db_password) VALUES ('ivanova', "
               "'h', 'zem_a', 'p q')";
    }

    void embeddedRefuses()
    {
        QFETCH(QString, setup);
        QFETCH(QString, statement);
        auto db = freshDatabase();
        // The setup must succeed first; otherwise the statement might be refused for want of the
        // row it should collide with.
        QCOMPARE(db->exec(setup), QString());
        // Any error message counts as a refusal, so a new row's statement must be valid in
        // everything but the one point that its name describes.
        QVERIFY2(!db->exec(statement).isEmpty(), qPrintable(statement));
    }
};

// The test shows no windows, so it runs under a QCoreApplication and needs no display.
QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
