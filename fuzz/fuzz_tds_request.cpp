// What a client sends the SQL Server test server, whatever it is: the pre-login, the login
// record, the values of an RPC's parameters and the text of a batch. A broken message is
// refused with the protocol's error and nothing else; reading values always moves on; the
// translation of a batch stands one "?" for each parameter it names and changes no other "?".
#include "Property.h"
#include "TdsWire.h"
#include "TsqlTranslation.h"

#include <cstddef>
#include <cstdint>

namespace {

void prelogin(const QByteArray& message)
{
    try {
        tds::parsePrelogin(message);
    } catch (const tds::ProtocolError&) {
    }
}

void login(const QByteArray& message)
{
    try {
        const tds::Login7 l = tds::parseLogin7(message);
        expectTrue(2 * (l.hostName.size() + l.userName.size() + l.password.size() +
                        l.appName.size() + l.database.size()) <=
                       5 * message.size(),
                   "the login's fields lie inside the record");
    } catch (const tds::ProtocolError&) {
    }
}

void parameterValues(const QByteArray& message)
{
    tds::Reader r(message);
    while (!r.atEnd()) {
        const qsizetype before = r.position();
        try {
            tds::readValue(r);
        } catch (const tds::ProtocolError&) {
            return;
        }
        expectTrue(r.position() > before, "reading a value moves on");
    }
}

void batch(const QByteArray& message)
{
    const QString text = QString::fromUtf8(message);
    for (const QString& each : tsql::split(text)) {
        const tsql::Statement s = tsql::translate(each);
        if (s.kind != tsql::Statement::Kind::Query)
            continue;
        expectTrue(s.sql.count(u'?') == each.count(u'?') + s.parameters.size(),
                   "one \"?\" stands for each parameter named");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray message(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 4) {
    case 0:
        prelogin(message);
        break;
    case 1:
        login(message);
        break;
    case 2:
        parameterValues(message);
        break;
    default:
        batch(message);
        break;
    }
    return 0;
}
