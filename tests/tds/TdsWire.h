#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>
#include <stdexcept>

// The bytes of TDS 7.4 as SQL Server writes and reads them: packet headers, the tokens of a
// reply, and the values of rows and parameters.
namespace tds {

// Packet types.
enum PacketType : quint8 {
    kSqlBatch = 0x01,
    kRpc = 0x03,
    kReply = 0x04,
    kAttention = 0x06,
    kTransactionManager = 0x0E,
    kLogin7 = 0x10,
    kPrelogin = 0x12,
};
constexpr quint8 kEndOfMessage = 0x01;
constexpr int kHeaderSize = 8;
// The packet size until the login agrees on another.
constexpr int kDefaultPacketSize = 4096;
// The largest packet a client may send us or ask for.
constexpr int kLargestPacketSize = 32767;

// Tokens of a reply.
enum Token : quint8 {
    kReturnStatus = 0x79,
    kColMetadata = 0x81,
    kError = 0xAA,
    kInfo = 0xAB,
    kReturnValue = 0xAC,
    kLoginAck = 0xAD,
    kRow = 0xD1,
    kEnvChange = 0xE3,
    kDone = 0xFD,
    kDoneProc = 0xFE,
    kDoneInProc = 0xFF,
};

// DONE status bits.
enum DoneStatus : quint16 {
    kDoneFinal = 0x0000,
    kDoneMore = 0x0001,
    kDoneError = 0x0002,
    kDoneCount = 0x0010,
    kDoneAttention = 0x0020,
};

// Type codes of TYPE_INFO.
enum TypeCode : quint8 {
    kNull = 0x1F,
    kInt1 = 0x30,
    kBit = 0x32,
    kInt2 = 0x34,
    kInt4 = 0x38,
    kDateTim4 = 0x3A,
    kFlt4 = 0x3B,
    kMoney = 0x3C,
    kDateTime = 0x3D,
    kFlt8 = 0x3E,
    kMoney4 = 0x7A,
    kInt8 = 0x7F,
    kGuid = 0x24,
    kIntN = 0x26,
    kDateN = 0x28,
    kTimeN = 0x29,
    kDateTime2N = 0x2A,
    kDateTimeOffsetN = 0x2B,
    kBitN = 0x68,
    kDecimalN = 0x6A,
    kNumericN = 0x6C,
    kFltN = 0x6D,
    kMoneyN = 0x6E,
    kDateTimN = 0x6F,
    kBigVarBinary = 0xA5,
    kBigVarChar = 0xA7,
    kBigBinary = 0xAD,
    kBigChar = 0xAF,
    kNVarChar = 0xE7,
    kNChar = 0xEF,
    kText = 0x23,
    kImage = 0x22,
    kNText = 0x63,
};

// A message that breaks the protocol: the connection that sent it is dropped.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The kinds of column the server answers with, as db/mssql declares them.
enum class ColumnType { Int, BigInt, Float, NVarChar, VarChar, Date, DateTime, DateTime2 };
// The type's name in T-SQL: "int", "nvarchar", ...
QString typeName(ColumnType type);

// The collation of the database's texts: Cyrillic_General_CI_AS.
QByteArray cyrillicCollation();
// The five bytes of a collation by its name; empty for a collation the server does not know
// (it knows Cyrillic_General_CI_AS and Latin1_General_CI_AS).
QByteArray collationNamed(const QString& name);

struct Column {
    QString name;
    ColumnType type = ColumnType::NVarChar;
    int length = 0; // characters of an nvarchar or varchar
    QByteArray collation = cyrillicCollation();
};
// The code page of a collation's LCID; 1251 for Cyrillic, 1252 for the rest.
int codePageOfCollation(const QByteArray& collation);

// Little-endian writing.
class Writer {
public:
    Writer& u8(quint8 v);
    Writer& u16(quint16 v);
    Writer& u32(quint32 v);
    Writer& u64(quint64 v);
    Writer& bytes(const QByteArray& b);
    Writer& utf16(const QString& text);
    // B_VARCHAR and US_VARCHAR: a length in characters, then UTF-16LE.
    Writer& bVarChar(const QString& text);
    Writer& usVarChar(const QString& text);
    const QByteArray& data() const { return data_; }

private:
    QByteArray data_;
};

// Little-endian reading that throws ProtocolError past the end.
class Reader {
public:
    explicit Reader(const QByteArray& data, int position = 0)
        : data_(data)
        , position_(position)
    {
    }
    quint8 u8();
    quint16 u16();
    quint32 u32();
    quint64 u64();
    QByteArray bytes(qsizetype count);
    QString utf16(qsizetype characters);
    QString bVarChar() { return utf16(u8()); }
    QString usVarChar() { return utf16(u16()); }
    void skip(qsizetype count) { bytes(count); }
    bool atEnd() const { return position_ >= data_.size(); }
    qsizetype position() const { return position_; }
    qsizetype remaining() const { return data_.size() - position_; }

private:
    const QByteArray& data_;
    qsizetype position_;
};

// Splits a message into packets of at most `packetSize` bytes, the last one marked.
QByteArray packets(quint8 type, const QByteArray& message, int packetSize);

// Reply tokens.
QByteArray done(quint8 token, quint16 status, quint16 command, quint64 rowCount);
QByteArray message(quint8 token, int number, quint8 state, quint8 severity, const QString& text,
                   const QString& procedure = {}, int line = 1);
QByteArray columnMetadata(const QList<Column>& columns);
// A ROW of values in the columns' types; a null is an invalid or null QVariant.
QByteArray row(const QList<Column>& columns, const QVariantList& values);
QByteArray returnStatus(qint32 status);
QByteArray returnValue(quint16 ordinal, const QString& name, const Column& column,
                       const QVariant& value);
QByteArray envChange(quint8 type, const QByteArray& newValue, const QByteArray& oldValue);
QByteArray envChangeText(quint8 type, const QString& newValue, const QString& oldValue);
QByteArray loginAck();

// A value of a parameter as sent, with the kind of column that holds it.
struct TypedValue {
    QVariant value; // null: an invalid QVariant
    ColumnType type = ColumnType::NVarChar;
};
// Reads TYPE_INFO and the value of one parameter.
TypedValue readValue(Reader& reader);

// The pre-login: the client's options in, ours out.
struct PreloginRequest {
    quint8 encryption = 2; // 0 off, 1 on, 2 not supported, 3 required
};
PreloginRequest parsePrelogin(const QByteArray& message);
QByteArray preloginReply(quint8 encryption);

struct Login7 {
    quint32 tdsVersion = 0;
    quint32 packetSize = kDefaultPacketSize;
    QString hostName;
    QString userName;
    QString password;
    QString appName;
    QString database;
};
Login7 parseLogin7(const QByteArray& message);

} // namespace tds
