#include "SqliteEngine.h"

#include "SqliteFunctions.h"
#include "SqliteHistory.h"
#include "SqliteProcedures.h"
#include "SqliteReturnRights.h"
#include "SqliteSecurity.h"
#include "data/Error.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>

namespace {

FieldType typeOfDeclaration(const QString& declared)
{
    const QString t = declared.toUpper();
    if (t.contains(QLatin1String("INT")))
        return FieldType::Integer;
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("TEXT")) ||
        t.contains(QLatin1String("CLOB")))
        return FieldType::Text;
    if (t.contains(QLatin1String("DATETIME")) || t.contains(QLatin1String("TIMESTAMP")))
        return FieldType::DateTime;
    if (t.startsWith(QLatin1String("DATE")))
        return FieldType::Date;
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA")) ||
        t.contains(QLatin1String("DOUB")) || t.contains(QLatin1String("NUMERIC")) ||
        t.contains(QLatin1String("DECIMAL")))
        return FieldType::Float;
    return FieldType::Text;
}

// The length in "VARCHAR(50)"; 0 for a declaration without one.
int declaredLength(const char* declared)
{
    const char* open = declared ? std::strchr(declared, '(') : nullptr;
    return open ? std::atoi(open + 1) : 0;
}

// An expression column has no declared type: the kind of its first value stands for it.
FieldType typeOfValueKind(int kind)
{
    switch (kind) {
    case SQLITE_INTEGER:
        return FieldType::Integer;
    case SQLITE_FLOAT:
        return FieldType::Float;
    default:
        return FieldType::Text;
    }
}

// Date-times are stored as ISO texts, which SQLite's own date functions read.
QString storedDateTime(const QDateTime& dt, FieldType type)
{
    if (type == FieldType::Date)
        return dt.date().toString(Qt::ISODate);
    return dt.toString(dt.time().msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                        : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

int bind(sqlite3_stmt* stmt, int index, const Parameter& parameter)
{
    const QVariant v = normalizedValue(parameter.value, parameter.type);
    if (v.isNull())
        return sqlite3_bind_null(stmt, index);
    switch (parameter.type) {
    case FieldType::Integer:
    case FieldType::AutoIncrement:
        return sqlite3_bind_int64(stmt, index, v.toLongLong());
    case FieldType::Float:
        return sqlite3_bind_double(stmt, index, v.toDouble());
    case FieldType::Text:
        break;
    case FieldType::DateTime:
    case FieldType::Date: {
        const QByteArray text = storedDateTime(v.toDateTime(), parameter.type).toUtf8();
        return sqlite3_bind_text(stmt, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    }
    }
    const QByteArray text = v.toString().toUtf8();
    return sqlite3_bind_text(stmt, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
}

// What the clerk is told when the embedded database cannot be used. Each names the file in
// the platform's form; the engine's own words follow in brackets where it had any.
const QString kNoCatalogText = QStringLiteral(
    "В файле настроек не задано имя файла базы данных. Обратитесь к администратору: файл "
    "настроек нужно записать заново.");
const QString kMissingFileText = QStringLiteral(
    "Файл базы данных «%1» не найден. Проверьте имя базы данных в файле настроек или верните "
    "файл на место из резервной копии; если не выходит, обратитесь к администратору.");
const QString kFolderText = QStringLiteral(
    "На месте файла базы данных «%1» находится папка, а не файл. Верните на это место файл "
    "базы данных или исправьте имя базы данных в файле настроек; обратитесь к администратору.");
// The engine takes an empty file for an empty database: it opens, and the first statement
// finds none of the tables.
const QString kEmptyFileText = QStringLiteral(
    "Файл базы данных «%1» пуст: в нём нет базы данных ZEM 19 (%2). Верните файл из резервной "
    "копии или исправьте имя базы данных в файле настроек; обратитесь к администратору.");
const QString kNotADatabaseText = QStringLiteral(
    "Файл «%1» не является базой данных ZEM 19 (%2). Проверьте имя базы данных в файле "
    "настроек или верните файл из резервной копии; обратитесь к администратору.");
const QString kDamagedText = QStringLiteral(
    "Файл базы данных «%1» повреждён, и этот шаг не выполнен (%2). Верните файл из резервной "
    "копии; обратитесь к администратору.");
const QString kForeignDatabaseText = QStringLiteral(
    "Файл «%1» — база данных другой программы: в нём нет таблиц ZEM 19 (%2). Проверьте имя "
    "базы данных в файле настроек или верните файл из резервной копии; обратитесь к "
    "администратору.");
const QString kOtherSchemaText = QStringLiteral(
    "В базе данных «%1» нет таблицы, которая нужна программе: база данных другой версии ZEM 19, "
    "и этот шаг не выполнен (%2). Обратитесь к администратору.");
const QString kMovedText = QStringLiteral(
    "Файл базы данных «%1» удалён или заменён во время работы; в него больше ничего не "
    "записано. Когда файл вернётся на место, следующее действие подключится к нему заново.");
const QString kReplacedText = QStringLiteral(
    "Файл базы данных «%1» перезаписан или заменён во время работы, и этот шаг не выполнен "
    "(%2). Верните на место файл базы данных ZEM 19 из резервной копии и войдите в программу "
    "заново; обратитесь к администратору.");
const QString kCannotOpenText = QStringLiteral(
    "Файл базы данных «%1» не удаётся открыть (%2). Проверьте, что файл на месте и рабочему "
    "месту даны права на чтение и запись; обратитесь к администратору.");

// The table that every ZEM 19 database has; a database without it is another program's.
const QString kReleaseTable = QStringLiteral("ZEM_RELEASE");

} // namespace

// One connection and the statements prepared on it. A statement is kept, reset, for the next
// run of its text; one prepared while a procedure runs is kept apart from the caller's own,
// since the rights were checked when it was prepared.
class SqliteEngine::Session {
public:
    ~Session()
    {
        for (const auto& statements : std::as_const(idle_))
            for (sqlite3_stmt* stmt : statements)
                sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }

    // A statement ready to bind, prepared now or kept from an earlier run; the key it goes
    // back under.
    std::pair<sqlite3_stmt*, QString> take(const QString& sql)
    {
        QString key = (security.insideProcedure() ? QStringLiteral("procedure:")
                                                  : QStringLiteral("caller:")) +
                      sql;
        auto found = idle_.find(key);
        if (found != idle_.end() && !found->isEmpty())
            return {found->takeLast(), key};
        const QByteArray utf8 = sql.toUtf8();
        sqlite3_stmt* stmt = nullptr;
        security.preparing(sql);
        const int rc = sqlite3_prepare_v3(db, utf8.constData(), int(utf8.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        security.prepared();
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            throw failure(sqlite3_extended_errcode(db));
        }
        if (!stmt)
            throw DatabaseError(
                QStringLiteral("Запрос к базе данных пуст. Обратитесь к разработчикам программы."));
        if (const QString refused = security.refusalOf(stmt); !refused.isEmpty()) {
            sqlite3_finalize(stmt);
            lastFailureCode = SQLITE_AUTH;
            throw DatabaseError(refused);
        }
        ++prepared;
        return {stmt, key};
    }

    void giveBack(const QString& key, sqlite3_stmt* stmt)
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        idle_[key].append(stmt);
    }

    DatabaseError failure(int code)
    {
        lastFailureCode = code;
        const QString own = QString::fromUtf8(sqlite3_errmsg(db)).trimmed();
        // The texts that tell a file which is no usable ZEM 19 database keep the engine's
        // words apart.
        const bool told = (code & 0xFF) == SQLITE_NOTADB || (code & 0xFF) == SQLITE_CORRUPT ||
                          (code & 0xFF) == SQLITE_CANTOPEN ||
                          (code == SQLITE_ERROR && own.startsWith(QLatin1String("no such table:")));
        return DatabaseError(errorText(code),
                             code == SQLITE_CONSTRAINT_PRIMARYKEY ||
                                     code == SQLITE_CONSTRAINT_UNIQUE
                                 ? DatabaseError::Cause::DuplicateKey
                                 : DatabaseError::Cause::Other,
                             told ? own : QString());
    }

    sqlite3* db = nullptr;
    QString catalog;
    // The file as the clerk is shown it.
    QString path;
    // The sign-in checked the database: a failure of its contents from now on means that the
    // file changed under the session.
    bool opened = false;
    // The file held a ZEM 19 database when it was opened.
    bool zemDatabase = false;
    SqliteSecurity security;
    int prepared = 0;
    int lastFailureCode = SQLITE_OK;
    bool limitedToRights = false;

private:
    QString errorText(int code) const
    {
        const QString text = QString::fromUtf8(sqlite3_errmsg(db)).trimmed();
        // A refused statement fails as "not authorized"; the refusal itself names the object.
        if (code == SQLITE_AUTH && !security.lastDenial().isEmpty())
            return security.lastDenial();
        if (code == SQLITE_READONLY_DBMOVED)
            return kMovedText.arg(path);
        if ((code & 0xFF) == SQLITE_NOTADB)
            return (opened ? kReplacedText : kNotADatabaseText).arg(path, text);
        if ((code & 0xFF) == SQLITE_CORRUPT)
            return (opened && hasMoved() ? kReplacedText : kDamagedText).arg(path, text);
        if ((code & 0xFF) == SQLITE_CANTOPEN)
            return kCannotOpenText.arg(path, text);
        if (code == SQLITE_ERROR && text.startsWith(QLatin1String("no such table:"))) {
            if (opened && hasMoved())
                return kReplacedText.arg(path, text);
            if (!hasTable(kReleaseTable))
                return (zemDatabase     ? kReplacedText
                        : !hasTable({}) ? kEmptyFileText
                                        : kForeignDatabaseText)
                    .arg(path, text);
            return kOtherSchemaText.arg(path, text);
        }
        if ((code & 0xFF) == SQLITE_READONLY)
            return QStringLiteral("Файл базы данных «%1» открыт только для чтения, и этот шаг не "
                                  "выполнен (%2). Обратитесь к администратору: рабочему месту "
                                  "нужно право записи в этот файл.")
                .arg(path, text);
        if ((code & 0xFF) == SQLITE_BUSY)
            return QStringLiteral("Файл базы данных «%1» был занят другим рабочим местом дольше "
                                  "%2 с, и этот шаг не выполнен. Повторите его чуть позже (%3).")
                .arg(path)
                .arg(kBusyTimeoutMs / 1000)
                .arg(text);
        if ((code & 0xFF) == SQLITE_FULL)
            return QStringLiteral("Файл базы данных «%1» не удаётся записать: диск заполнен, и "
                                  "этот шаг не выполнен (%2). Освободите место на диске или "
                                  "обратитесь к администратору.")
                .arg(path, text);
        if ((code & 0xFF) == SQLITE_IOERR)
            return QStringLiteral("Файл базы данных «%1» не удаётся записать: он защищён от "
                                  "записи, или его диск заполнен или недоступен, и этот шаг не "
                                  "выполнен (%2). Обратитесь к администратору.")
                .arg(path, text);
        return text;
    }

public:
    bool hasMoved() const
    {
        int moved = 0;
        return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
               moved;
    }

    // Whether the database has the table, or with an empty name any table at all. Asked apart
    // from the statements being run, so that the failure being told stays theirs.
    bool hasTable(const QString& table) const
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                               "(name = ?1 COLLATE NOCASE OR ?1 = '')",
                               -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return false;
        }
        const QByteArray name = table.toUtf8();
        sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        const bool found = sqlite3_step(stmt) == SQLITE_ROW;
        sqlite3_finalize(stmt);
        return found;
    }

private:
    QHash<QString, QList<sqlite3_stmt*>> idle_;
};

namespace {

// A statement being read. Running it takes the first step, so that a failure shows at once
// and an expression column can be typed by its first value.
class SqliteCursor : public Cursor {
public:
    SqliteCursor(std::shared_ptr<SqliteEngine::Session> session, const QString& sql)
        : session_(std::move(session))
    {
        std::tie(stmt_, key_) = session_->take(sql);
    }
    ~SqliteCursor() override { session_->giveBack(key_, stmt_); }
    SqliteCursor(const SqliteCursor&) = delete;
    SqliteCursor& operator=(const SqliteCursor&) = delete;

    void execute(const QList<Parameter>& parameters)
    {
        if (sqlite3_bind_parameter_count(stmt_) != parameters.size())
            throw DatabaseError(
                QStringLiteral("Запросу к базе данных нужно %1 параметров, а передано "
                               "%2. Обратитесь к разработчикам программы.")
                    .arg(sqlite3_bind_parameter_count(stmt_))
                    .arg(parameters.size()));
        for (int i = 0; i < parameters.size(); ++i)
            if (bind(stmt_, i + 1, parameters[i]) != SQLITE_OK)
                throw session_->failure(sqlite3_extended_errcode(session_->db));
        pending_ = step();
        if (!pending_ && !sqlite3_stmt_readonly(stmt_))
            rowsAffected_ = sqlite3_changes64(session_->db);
        const int count = sqlite3_column_count(stmt_);
        for (int c = 0; c < count; ++c) {
            const char* declared = sqlite3_column_decltype(stmt_, c);
            const FieldType type =
                declared ? typeOfDeclaration(QString::fromUtf8(declared))
                         : typeOfValueKind(pending_ ? sqlite3_column_type(stmt_, c) : SQLITE_NULL);
            columns_.append({QString::fromUtf8(sqlite3_column_name(stmt_, c)), type,
                             type == FieldType::Text ? declaredLength(declared) : 0});
        }
    }

    const QList<Column>& columns() const override { return columns_; }

    bool next() override
    {
        if (pending_) {
            pending_ = false;
            return true;
        }
        return !done_ && step();
    }

    QVariant value(int column) const override
    {
        switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return QVariant::fromValue<qint64>(sqlite3_column_int64(stmt_, column));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt_, column);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
            return QString::fromUtf8(text, sqlite3_column_bytes(stmt_, column));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
            return QByteArray(bytes, sqlite3_column_bytes(stmt_, column));
        }
        default:
            return {};
        }
    }

    qint64 rowsAffected() override { return rowsAffected_; }

private:
    bool step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        done_ = true;
        if (rc != SQLITE_DONE)
            throw session_->failure(sqlite3_extended_errcode(session_->db));
        return false;
    }

    std::shared_ptr<SqliteEngine::Session> session_;
    sqlite3_stmt* stmt_ = nullptr;
    QString key_;
    QList<Column> columns_;
    bool pending_ = false;
    bool done_ = false;
    qint64 rowsAffected_ = -1;
};

} // namespace

SqliteEngine::SqliteEngine() = default;
SqliteEngine::~SqliteEngine() = default;

void SqliteEngine::open(const ConnectionParameters& parameters, const QString& fileFolder)
{
    auto session = std::make_shared<Session>();
    const QString catalog = parameters.initialCatalog();
    session->catalog = catalog;
    const QString path = QDir(fileFolder).absoluteFilePath(catalog);
    session->path = QDir::toNativeSeparators(path);
    if (catalog.isEmpty())
        throw DatabaseError(kNoCatalogText);
    const QFileInfo file(path);
    if (file.isDir())
        throw DatabaseError(kFolderText.arg(session->path));
    if (!file.isFile())
        throw DatabaseError(kMissingFileText.arg(session->path));

    // Read-write without create: an embedded database is never created by opening it.
    const int rc = sqlite3_open_v2(session->path.toUtf8().constData(), &session->db,
                                   SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_extended_result_codes(session->db, 1);
        throw session->db ? session->failure(sqlite3_extended_errcode(session->db))
                          : DatabaseError(kCannotOpenText.arg(
                                session->path, QString::fromUtf8(sqlite3_errstr(rc))));
    }
    sqlite3_extended_result_codes(session->db, 1);
    sqlite3_busy_timeout(session->db, kBusyTimeoutMs);
    registerSqliteFunctions(session->db);
    session_ = session;

    // Opening reads no page; a file that is no database shows here, not at the first query.
    runBatch(QStringLiteral("PRAGMA schema_version"));
    session->zemDatabase = session->hasTable(kReleaseTable);
    try {
        keepServerHistory(session->db, parameters.userId());
        session->limitedToRights = limitRecordsToRights(session->db);
        session->security.signIn(session->db, catalog, parameters.userId(), parameters.password());
    } catch (const DatabaseError& e) {
        // The steps of the sign-in read the database with statements of their own, which
        // report the engine's words alone.
        const int code = sqlite3_extended_errcode(session->db);
        if ((code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB)
            throw session->failure(code);
        throw;
    }
    session->opened = true;
}

Result SqliteEngine::run(const QString& sql, const QList<Parameter>& parameters)
{
    if (!session_)
        throw connectionClosedError();
    session_->lastFailureCode = SQLITE_OK;
    auto cursor = std::make_unique<SqliteCursor>(session_, sql);
    cursor->execute(parameters);
    return Result(std::move(cursor));
}

void SqliteEngine::runBatch(const QString& sql)
{
    run(sql, {});
}

Result SqliteEngine::callProcedure(const QString& name, const QList<Parameter>& parameters)
{
    if (!session_)
        throw connectionClosedError();
    session_->lastFailureCode = SQLITE_OK;
    const QString procedure = bareProcedureName(name);
    session_->security.checkExecute(procedure);
    const SqliteSecurity::ProcedureScope scope(session_->security);
    return callSqliteProcedure(*this, procedure, parameters);
}

QStringList SqliteEngine::primaryKey(const QString& table)
{
    QString escaped = table;
    escaped.replace(u'"', QLatin1String("\"\""));
    Result columns = run(QStringLiteral("PRAGMA table_info(\"%1\")").arg(escaped), {});
    QList<std::pair<qint64, QString>> key; // position in the key, column
    while (columns.next())
        if (const qint64 position = columns.value(5).toLongLong(); position > 0)
            key.append({position, columns.value(1).toString()});
    std::sort(key.begin(), key.end());
    QStringList names;
    for (const auto& [position, name] : key)
        names << name;
    return names;
}

bool SqliteEngine::connectionLost() const
{
    if (!session_)
        return true;
    if (session_->hasMoved())
        return true;
    // A connection that found its database read-only stays so until it is opened anew.
    return (sqlite3_extended_errcode(session_->db) & 0xFF) == SQLITE_READONLY;
}

bool SqliteEngine::insideTransaction() const
{
    return session_ && sqlite3_get_autocommit(session_->db) == 0;
}

bool SqliteEngine::limitedToRights() const
{
    return session_ && session_->limitedToRights;
}

DatabaseError SqliteEngine::refusal(const QString& text)
{
    if (session_)
        session_->lastFailureCode = SQLITE_CONSTRAINT;
    return DatabaseError(text);
}

int SqliteEngine::preparedStatements() const
{
    return session_ ? session_->prepared : 0;
}

int SqliteEngine::lastFailureCode() const
{
    return session_ ? session_->lastFailureCode : SQLITE_OK;
}

QString SqliteEngine::dateFormatDmyStatement() const
{
    return QStringLiteral("SELECT zem_set_dateformat('dmy')");
}

QString SqliteEngine::dayDifference(const QString& fromExpression,
                                    const QString& toExpression) const
{
    return QStringLiteral("zem_datediff_day(%1, %2)").arg(fromExpression, toExpression);
}

QString SqliteEngine::insertReturningIdentity(const QString& table, const QStringList& columns,
                                              const QString& identityColumn) const
{
    return insertStatement(table, columns) + QStringLiteral(" RETURNING ") +
           quotedName(identityColumn);
}

// Deferred: the first statement of the desk's transactions writes, so the write lock is taken
// where a lock held elsewhere is reported for that statement.
void SqliteEngine::beginTransaction()
{
    runBatch(QStringLiteral("BEGIN"));
}

// A transaction that holds its write lock writes on into a file that was moved away or
// replaced meanwhile, unnoticed by the engine: such a commit is refused, and the rollback
// that follows leaves the file in place untouched.
void SqliteEngine::commit()
{
    if (session_ && session_->hasMoved())
        throw session_->failure(SQLITE_READONLY_DBMOVED);
    runBatch(QStringLiteral("COMMIT"));
}

void SqliteEngine::rollback()
{
    runBatch(QStringLiteral("ROLLBACK"));
}
