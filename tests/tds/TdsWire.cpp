#include "TdsWire.h"

#include "platform/AnsiCodePage.h"

#include <QTimeZone>
#include <QtEndian>
#include <cstring>

namespace tds {

namespace {

const QDate kDateEpoch(1, 1, 1);
const QDate kDateTimeEpoch(1900, 1, 1);
constexpr qint64 kMsPerDay = 86400000;
// Cyrillic_General_CI_AS: LCID 0x0419, case-, kana- and width-insensitive, no sort id;
// Latin1_General_CI_AS the same for LCID 0x0409.
constexpr quint32 kCyrillicLcid = 0x0419;
constexpr quint32 kLatin1Lcid = 0x0409;
constexpr quint32 kCiAsFlags = 0x0D;
constexpr quint16 kPlpNull = 0xFFFF;
constexpr quint64 kPlpNullLength = ~quint64(0);
constexpr quint32 kPlpChunkEnd = 0;
// The largest text SQL Server puts into an nvarchar(n) column or parameter.
constexpr int kLongestNVarChar = 4000;
// Parameter status: the value is wanted back.
constexpr quint8 kByReference = 0x01;

quint8 typeCode(ColumnType type)
{
    switch (type) {
    case ColumnType::Int:
    case ColumnType::BigInt:
        return kIntN;
    case ColumnType::Float:
        return kFltN;
    case ColumnType::NVarChar:
        return kNVarChar;
    case ColumnType::VarChar:
        return kBigVarChar;
    case ColumnType::Date:
        return kDateN;
    case ColumnType::DateTime:
        return kDateTimN;
    case ColumnType::DateTime2:
        return kDateTime2N;
    }
    return kNVarChar;
}

void writeTypeInfo(Writer& w, const Column& c)
{
    w.u8(typeCode(c.type));
    switch (c.type) {
    case ColumnType::Int:
        w.u8(4);
        break;
    case ColumnType::BigInt:
    case ColumnType::Float:
    case ColumnType::DateTime:
        w.u8(8);
        break;
    case ColumnType::NVarChar:
        w.u16(quint16(2 * qBound(1, c.length, kLongestNVarChar)));
        w.bytes(c.collation);
        break;
    case ColumnType::VarChar:
        w.u16(quint16(qBound(1, c.length, 2 * kLongestNVarChar)));
        w.bytes(c.collation);
        break;
    case ColumnType::Date:
        break;
    case ColumnType::DateTime2:
        w.u8(7); // scale: 100 ns
        break;
    }
}

bool isNull(const QVariant& v)
{
    return !v.isValid() || v.isNull();
}

QDateTime asDateTime(const QVariant& v)
{
    if (v.metaType() == QMetaType::fromType<QDate>())
        return v.toDate().startOfDay();
    if (v.metaType() == QMetaType::fromType<QString>()) {
        const QString t = v.toString().trimmed();
        QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
        if (!dt.isValid())
            dt = QDateTime::fromString(QString(t).replace(u' ', u'T'), Qt::ISODateWithMs);
        if (!dt.isValid())
            dt = QDate::fromString(t.left(10), Qt::ISODate).startOfDay();
        return dt;
    }
    return v.toDateTime();
}

void writeValue(Writer& w, const Column& c, const QVariant& v)
{
    const bool null = isNull(v);
    switch (c.type) {
    case ColumnType::Int:
        if (null)
            w.u8(0);
        else
            w.u8(4).u32(quint32(qint32(v.toLongLong())));
        return;
    case ColumnType::BigInt:
        if (null)
            w.u8(0);
        else
            w.u8(8).u64(quint64(v.toLongLong()));
        return;
    case ColumnType::Float: {
        if (null) {
            w.u8(0);
            return;
        }
        const double d = v.toDouble();
        quint64 bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        w.u8(8).u64(bits);
        return;
    }
    case ColumnType::NVarChar: {
        if (null) {
            w.u16(kPlpNull);
            return;
        }
        const QString text = v.toString().left(kLongestNVarChar);
        w.u16(quint16(text.size() * 2)).utf16(text);
        return;
    }
    case ColumnType::VarChar: {
        if (null) {
            w.u16(kPlpNull);
            return;
        }
        // In the collation's code page, as SQL Server keeps a varchar.
        const QString text = v.toString();
        const QByteArray bytes =
            (codePageOfCollation(c.collation) == 1251 ? toAnsi(text) : text.toLatin1())
                .left(2 * kLongestNVarChar);
        w.u16(quint16(bytes.size())).bytes(bytes);
        return;
    }
    case ColumnType::Date: {
        const QDate d = asDateTime(v).date();
        if (null || !d.isValid()) {
            w.u8(0);
            return;
        }
        const qint64 days = kDateEpoch.daysTo(d);
        w.u8(3).u8(quint8(days)).u8(quint8(days >> 8)).u8(quint8(days >> 16));
        return;
    }
    case ColumnType::DateTime: {
        const QDateTime dt = asDateTime(v);
        if (null || !dt.isValid()) {
            w.u8(0);
            return;
        }
        const qint64 days = kDateTimeEpoch.daysTo(dt.date());
        const qint64 ms = dt.time().msecsSinceStartOfDay();
        w.u8(8).u32(quint32(qint32(days))).u32(quint32((ms * 300 + 500) / 1000));
        return;
    }
    case ColumnType::DateTime2: {
        const QDateTime dt = asDateTime(v);
        if (null || !dt.isValid()) {
            w.u8(0);
            return;
        }
        const quint64 ticks = quint64(dt.time().msecsSinceStartOfDay()) * 10000;
        const qint64 days = kDateEpoch.daysTo(dt.date());
        w.u8(8);
        for (int i = 0; i < 5; ++i)
            w.u8(quint8(ticks >> (8 * i)));
        w.u8(quint8(days)).u8(quint8(days >> 8)).u8(quint8(days >> 16));
        return;
    }
    }
}

// The lengths a value of a fixed-size nullable type may have.
bool validLength(quint8 type, quint8 length)
{
    switch (type) {
    case kIntN:
        return length == 1 || length == 2 || length == 4 || length == 8;
    case kBitN:
        return length == 1;
    case kFltN:
    case kDateTimN:
    case kMoneyN:
        return length == 4 || length == 8;
    case kGuid:
        return length == 16;
    default:
        return false;
    }
}

QDate dateFromDays(quint32 days)
{
    return kDateEpoch.addDays(days);
}

// The unsigned little-endian integer of `bytes`.
quint64 littleEndian(const QByteArray& bytes)
{
    quint64 v = 0;
    for (qsizetype i = bytes.size() - 1; i >= 0; --i)
        v = (v << 8) | quint8(bytes[i]);
    return v;
}

QVariant textOf(const QByteArray& bytes, bool wide, const QByteArray& collation)
{
    if (wide)
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()),
                                  bytes.size() / 2);
    if (codePageOfCollation(collation) == 1251)
        return fromAnsi(bytes);
    return QString::fromLatin1(bytes);
}

// A value in PLP chunks: the total length, then chunks until one of length 0.
QByteArray readPlp(Reader& r, bool& null)
{
    const quint64 total = r.u64();
    null = total == kPlpNullLength;
    QByteArray value;
    if (null)
        return value;
    for (quint32 chunk = r.u32(); chunk != kPlpChunkEnd; chunk = r.u32())
        value += r.bytes(chunk);
    return value;
}

} // namespace

static QByteArray collationOf(quint32 lcid)
{
    const quint32 info = lcid | (kCiAsFlags << 20);
    QByteArray c(4, '\0');
    qToLittleEndian(info, c.data());
    return c + QByteArray(1, '\0');
}

QByteArray cyrillicCollation()
{
    return collationOf(kCyrillicLcid);
}

QByteArray collationNamed(const QString& name)
{
    if (name.compare(QLatin1String("Cyrillic_General_CI_AS"), Qt::CaseInsensitive) == 0)
        return collationOf(kCyrillicLcid);
    if (name.compare(QLatin1String("Latin1_General_CI_AS"), Qt::CaseInsensitive) == 0)
        return collationOf(kLatin1Lcid);
    return {};
}

int codePageOfCollation(const QByteArray& collation)
{
    if (collation.size() < 5)
        return 1252;
    const quint32 info = qFromLittleEndian<quint32>(collation.constData());
    return (info & 0xFFFFF) == kCyrillicLcid ? 1251 : 1252;
}

Writer& Writer::u8(quint8 v)
{
    data_.append(char(v));
    return *this;
}
Writer& Writer::u16(quint16 v)
{
    return u8(quint8(v)).u8(quint8(v >> 8));
}
Writer& Writer::u32(quint32 v)
{
    return u16(quint16(v)).u16(quint16(v >> 16));
}
Writer& Writer::u64(quint64 v)
{
    return u32(quint32(v)).u32(quint32(v >> 32));
}
Writer& Writer::bytes(const QByteArray& b)
{
    data_ += b;
    return *this;
}
Writer& Writer::utf16(const QString& text)
{
    for (const QChar c : text)
        u16(c.unicode());
    return *this;
}
Writer& Writer::bVarChar(const QString& text)
{
    const QString t = text.left(255);
    return u8(quint8(t.size())).utf16(t);
}
Writer& Writer::usVarChar(const QString& text)
{
    const QString t = text.left(65535);
    return u16(quint16(t.size())).utf16(t);
}

quint8 Reader::u8()
{
    if (remaining() < 1)
        throw ProtocolError("the message ends in the middle of a value");
    return quint8(data_[position_++]);
}
quint16 Reader::u16()
{
    const quint16 low = u8();
    return quint16(low | (u8() << 8));
}
quint32 Reader::u32()
{
    const quint32 low = u16();
    return low | (quint32(u16()) << 16);
}
quint64 Reader::u64()
{
    const quint64 low = u32();
    return low | (quint64(u32()) << 32);
}
QByteArray Reader::bytes(qsizetype count)
{
    if (count < 0 || remaining() < count)
        throw ProtocolError("the message ends in the middle of a value");
    const QByteArray b = data_.mid(position_, count);
    position_ += count;
    return b;
}
QString Reader::utf16(qsizetype characters)
{
    const QByteArray b = bytes(characters * 2);
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(b.constData()), characters);
}

QByteArray packets(quint8 type, const QByteArray& message, int packetSize)
{
    const int room = packetSize - kHeaderSize;
    QByteArray out;
    qsizetype at = 0;
    quint8 number = 1;
    do {
        const qsizetype length = std::min<qsizetype>(room, message.size() - at);
        const bool last = at + length >= message.size();
        out.append(char(type)).append(char(last ? kEndOfMessage : 0));
        const quint16 total = quint16(kHeaderSize + length);
        out.append(char(total >> 8)).append(char(total & 0xFF));
        out.append(char(0)).append(char(0x33)); // the server process id the client is told
        out.append(char(number++)).append(char(0));
        out += message.mid(at, length);
        at += length;
    } while (at < message.size());
    return out;
}

QByteArray done(quint8 token, quint16 status, quint16 command, quint64 rowCount)
{
    Writer w;
    w.u8(token).u16(status).u16(command).u64(rowCount);
    return w.data();
}

QByteArray message(quint8 token, int number, quint8 state, quint8 severity, const QString& text,
                   const QString& procedure, int line)
{
    Writer body;
    body.u32(quint32(number)).u8(state).u8(severity).usVarChar(text);
    body.bVarChar(QStringLiteral("ZEMTEST")).bVarChar(procedure).u32(quint32(line));
    Writer w;
    w.u8(token).u16(quint16(body.data().size())).bytes(body.data());
    return w.data();
}

QByteArray columnMetadata(const QList<Column>& columns)
{
    Writer w;
    w.u8(kColMetadata).u16(quint16(columns.size()));
    for (const Column& c : columns) {
        w.u32(0);               // user type
        w.u16(0x0001 | 0x0008); // nullable, updateable unknown
        writeTypeInfo(w, c);
        w.bVarChar(c.name);
    }
    return w.data();
}

QByteArray row(const QList<Column>& columns, const QVariantList& values)
{
    Writer w;
    w.u8(kRow);
    for (qsizetype i = 0; i < columns.size(); ++i)
        writeValue(w, columns[i], i < values.size() ? values[i] : QVariant());
    return w.data();
}

QByteArray returnStatus(qint32 status)
{
    Writer w;
    w.u8(kReturnStatus).u32(quint32(status));
    return w.data();
}

QByteArray returnValue(quint16 ordinal, const QString& name, const Column& column,
                       const QVariant& value)
{
    Writer w;
    w.u8(kReturnValue).u16(ordinal).bVarChar(name).u8(kByReference);
    w.u32(0).u16(0x0001);
    writeTypeInfo(w, column);
    writeValue(w, column, value);
    return w.data();
}

QByteArray envChange(quint8 type, const QByteArray& newValue, const QByteArray& oldValue)
{
    Writer body;
    body.u8(type).u8(quint8(newValue.size())).bytes(newValue);
    body.u8(quint8(oldValue.size())).bytes(oldValue);
    Writer w;
    w.u8(kEnvChange).u16(quint16(body.data().size())).bytes(body.data());
    return w.data();
}

QByteArray envChangeText(quint8 type, const QString& newValue, const QString& oldValue)
{
    Writer body;
    body.u8(type).bVarChar(newValue).bVarChar(oldValue);
    Writer w;
    w.u8(kEnvChange).u16(quint16(body.data().size())).bytes(body.data());
    return w.data();
}

QByteArray loginAck()
{
    Writer body;
    body.u8(0x01);                               // interface: T-SQL
    body.bytes(QByteArray::fromHex("74000004")); // TDS 7.4
    body.bVarChar(QStringLiteral("Microsoft SQL Server"));
    body.bytes(QByteArray::fromHex("0f0007d0")); // version 15.0.2000
    Writer w;
    w.u8(kLoginAck).u16(quint16(body.data().size())).bytes(body.data());
    return w.data();
}

TypedValue readValue(Reader& r)
{
    const quint8 type = r.u8();
    TypedValue out;
    const auto fixedInteger = [&](int size) {
        const QByteArray b = r.bytes(size);
        quint64 v = littleEndian(b);
        if (size < 8 && (v >> (8 * size - 1)) & 1 && size > 1)
            v |= ~quint64(0) << (8 * size); // sign
        out.value = qint64(v);
        out.type = size == 8 ? ColumnType::BigInt : ColumnType::Int;
    };
    switch (type) {
    case kNull:
        return out;
    case kInt1:
    case kBit:
        out.value = qint64(r.u8());
        out.type = ColumnType::Int;
        return out;
    case kInt2:
        fixedInteger(2);
        return out;
    case kInt4:
        fixedInteger(4);
        return out;
    case kInt8:
        fixedInteger(8);
        return out;
    case kFlt8: {
        const quint64 bits = r.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        out.value = d;
        out.type = ColumnType::Float;
        return out;
    }
    case kIntN:
    case kBitN:
    case kFltN:
    case kDateTimN:
    case kMoneyN:
    case kGuid: {
        r.u8(); // the largest length
        const quint8 length = r.u8();
        if (length == 0) {
            out.type = type == kFltN       ? ColumnType::Float
                       : type == kDateTimN ? ColumnType::DateTime
                       : type == kGuid     ? ColumnType::NVarChar
                                           : ColumnType::Int;
            return out;
        }
        if (!validLength(type, length))
            throw ProtocolError("a parameter's length does not fit its type");
        const QByteArray b = r.bytes(length);
        if (type == kFltN) {
            out.type = ColumnType::Float;
            if (length == 8) {
                const quint64 bits = littleEndian(b);
                double d;
                std::memcpy(&d, &bits, sizeof d);
                out.value = d;
            } else {
                const quint32 bits = quint32(littleEndian(b));
                float f;
                std::memcpy(&f, &bits, sizeof f);
                out.value = double(f);
            }
        } else if (type == kDateTimN) {
            out.type = ColumnType::DateTime;
            if (length == 8) {
                const qint32 days = qint32(littleEndian(b.left(4)));
                const quint32 ticks = quint32(littleEndian(b.mid(4)));
                out.value = QDateTime(
                    kDateTimeEpoch.addDays(days),
                    QTime::fromMSecsSinceStartOfDay(int((qint64(ticks) * 1000 + 150) / 300)));
            } else {
                out.value = QDateTime(kDateTimeEpoch.addDays(littleEndian(b.left(2))),
                                      QTime(0, 0).addSecs(60 * int(littleEndian(b.mid(2)))));
            }
        } else if (type == kGuid || type == kMoneyN) {
            out.type = ColumnType::NVarChar;
            out.value = QString::fromLatin1(b.toHex());
        } else {
            quint64 v = littleEndian(b);
            if (length < 8 && length > 1 && (v >> (8 * length - 1)) & 1)
                v |= ~quint64(0) << (8 * length);
            out.value = qint64(v);
            out.type = length == 8 ? ColumnType::BigInt : ColumnType::Int;
        }
        return out;
    }
    case kDateN: {
        out.type = ColumnType::Date;
        const quint8 length = r.u8();
        if (length == 0)
            return out;
        if (length != 3)
            throw ProtocolError("a date parameter of another length than 3");
        out.value = dateFromDays(quint32(littleEndian(r.bytes(length))));
        return out;
    }
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN: {
        const quint8 scale = r.u8();
        if (scale > 7)
            throw ProtocolError("a time parameter has a scale above 7");
        out.type = type == kTimeN ? ColumnType::NVarChar : ColumnType::DateTime2;
        const quint8 length = r.u8();
        if (length == 0)
            return out;
        const QByteArray b = r.bytes(length);
        const int timeBytes = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
        const int dateBytes = type == kTimeN ? 0 : 3;
        const int offsetBytes = type == kDateTimeOffsetN ? 2 : 0;
        if (b.size() != timeBytes + dateBytes + offsetBytes)
            throw ProtocolError("a time parameter of another length than its scale gives");
        const QByteArray rest = b.mid(timeBytes);
        qint64 fraction = qint64(littleEndian(b.left(timeBytes)));
        for (int i = scale; i < 3; ++i)
            fraction *= 10;
        for (int i = 3; i < scale; ++i)
            fraction /= 10;
        const QTime time = QTime::fromMSecsSinceStartOfDay(int(fraction % kMsPerDay));
        if (type == kTimeN) {
            out.value = time.toString(Qt::ISODateWithMs);
            return out;
        }
        if (rest.size() < 3)
            throw ProtocolError("a date-time parameter has no date");
        out.value = QDateTime(dateFromDays(quint32(littleEndian(rest.left(3)))), time);
        return out;
    }
    case kDecimalN:
    case kNumericN: {
        r.u8(); // the largest length
        r.u8(); // precision
        const quint8 scale = r.u8();
        const quint8 length = r.u8();
        out.type = ColumnType::Float;
        if (length == 0)
            return out;
        if (length > 17)
            throw ProtocolError("a decimal parameter longer than 17 bytes");
        const QByteArray b = r.bytes(length);
        if (b.isEmpty())
            throw ProtocolError("a decimal parameter has no sign");
        double magnitude = 0;
        for (qsizetype i = b.size() - 1; i >= 1; --i)
            magnitude = magnitude * 256 + quint8(b[i]);
        for (int i = 0; i < scale; ++i)
            magnitude /= 10;
        out.value = b[0] ? magnitude : -magnitude;
        return out;
    }
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar:
    case kBigVarBinary:
    case kBigBinary: {
        const bool binary = type == kBigVarBinary || type == kBigBinary;
        const bool wide = type == kNVarChar || type == kNChar;
        const quint16 maxLength = r.u16();
        const QByteArray collation = binary ? QByteArray() : r.bytes(5);
        out.type = ColumnType::NVarChar;
        QByteArray b;
        if (maxLength == kPlpNull) {
            bool null = false;
            b = readPlp(r, null);
            if (null)
                return out;
        } else {
            const quint16 length = r.u16();
            if (length == kPlpNull)
                return out;
            b = r.bytes(length);
        }
        out.value = binary ? QVariant(QString::fromLatin1(b.toHex())) : textOf(b, wide, collation);
        return out;
    }
    case kText:
    case kNText:
    case kImage: {
        r.u32(); // the largest length
        const QByteArray collation = type == kImage ? QByteArray() : r.bytes(5);
        out.type = ColumnType::NVarChar;
        const quint32 length = r.u32();
        if (length == 0xFFFFFFFF)
            return out;
        const QByteArray b = r.bytes(length);
        out.value = type == kImage ? QVariant(QString::fromLatin1(b.toHex()))
                                   : textOf(b, type == kNText, collation);
        return out;
    }
    default:
        throw ProtocolError("a parameter of an unknown type");
    }
}

PreloginRequest parsePrelogin(const QByteArray& message)
{
    PreloginRequest request;
    Reader r(message);
    for (quint8 token = r.u8(); token != 0xFF; token = r.u8()) {
        const quint16 offset = quint16((r.u8() << 8) | r.u8());
        const quint16 length = quint16((r.u8() << 8) | r.u8());
        if (qsizetype(offset) + length > message.size())
            throw ProtocolError("a pre-login option lies outside the message");
        if (token == 0x01 && length >= 1)
            request.encryption = quint8(message[offset]);
    }
    return request;
}

QByteArray preloginReply(quint8 encryption)
{
    struct Option {
        quint8 token;
        QByteArray data;
    };
    const Option options[] = {
        {0x00, QByteArray::fromHex("0f0007d00000")}, // VERSION
        {0x01, QByteArray(1, char(encryption))},     // ENCRYPTION
        {0x02, QByteArray(1, char(0x00))},           // INSTOPT
        {0x03, QByteArray()},                        // THREADID
        {0x04, QByteArray(1, char(0x00))},           // MARS
    };
    QByteArray table;
    QByteArray data;
    const int tableSize = int(std::size(options)) * 5 + 1;
    for (const Option& o : options) {
        const quint16 offset = quint16(tableSize + data.size());
        table.append(char(o.token)).append(char(offset >> 8)).append(char(offset & 0xFF));
        table.append(char(o.data.size() >> 8)).append(char(o.data.size() & 0xFF));
        data += o.data;
    }
    table.append(char(0xFF));
    return table + data;
}

Login7 parseLogin7(const QByteArray& message)
{
    constexpr int kFixedPart = 94;
    if (message.size() < kFixedPart)
        throw ProtocolError("the login record is too short");
    Reader header(message);
    Login7 login;
    header.u32(); // length
    login.tdsVersion = header.u32();
    login.packetSize = header.u32();
    const auto field = [&](int at) {
        Reader r(message, at);
        const quint16 offset = r.u16();
        const quint16 characters = r.u16();
        if (qsizetype(offset) + 2 * qsizetype(characters) > message.size())
            throw ProtocolError("a login field lies outside the record");
        return std::pair<quint16, quint16>{offset, characters};
    };
    const auto text = [&](int at) {
        const auto [offset, characters] = field(at);
        return Reader(message, offset).utf16(characters);
    };
    login.hostName = text(36);
    login.userName = text(40);
    {
        const auto [offset, characters] = field(44);
        QByteArray scrambled = message.mid(offset, 2 * characters);
        for (char& c : scrambled) {
            const quint8 b = quint8(c) ^ 0xA5;
            c = char(quint8((b << 4) | (b >> 4)));
        }
        login.password = QString::fromUtf16(
            reinterpret_cast<const char16_t*>(scrambled.constData()), characters);
    }
    login.appName = text(48);
    login.database = text(68);
    return login;
}

} // namespace tds

QString tds::typeName(ColumnType type)
{
    switch (type) {
    case ColumnType::Int:
        return QStringLiteral("int");
    case ColumnType::BigInt:
        return QStringLiteral("bigint");
    case ColumnType::Float:
        return QStringLiteral("float");
    case ColumnType::NVarChar:
        return QStringLiteral("nvarchar");
    case ColumnType::VarChar:
        return QStringLiteral("varchar");
    case ColumnType::Date:
        return QStringLiteral("date");
    case ColumnType::DateTime:
        return QStringLiteral("datetime");
    case ColumnType::DateTime2:
        return QStringLiteral("datetime2");
    }
    return {};
}
