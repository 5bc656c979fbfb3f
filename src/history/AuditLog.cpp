#include "AuditLog.h"

#include "data/DM.h"
#include "history/log_u.h"
#include "platform/Workstation.h"

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

TADOUpdateHistoryExec* HistoryRecorder = nullptr;

namespace {

// The workstation's address as an IP watcher keeps it: read once when it starts, then read
// again every second on a thread of its own, so that an audit row asks for the current address
// without waiting for the system, which lists every network interface over netlink to answer
// (about a tenth of a millisecond, more than the rest of a save's own work on the client). One
// for the process, from the first change history on; stopped when the application ends, before
// the libraries it calls are torn down.
class AddressWatch {
public:
    static AddressWatch& instance()
    {
        static AddressWatch* watch = [] {
            auto* started = new AddressWatch;
            qAddPostRoutine([] { instance().stop(); });
            return started;
        }();
        return *watch;
    }

    // After the watch has stopped (an application made anew after the first ended), the
    // system is asked itself.
    QString current() const
    {
        {
            const std::lock_guard lock(mutex_);
            if (!stopping_)
                return address_;
        }
        return LocalIpAddress();
    }

private:
    static constexpr std::chrono::seconds kInterval{1};

    AddressWatch()
        : address_(LocalIpAddress())
        , thread_([this] { watch(); })
    {
    }

    void watch()
    {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, kInterval, [this] { return stopping_; })) {
            lock.unlock();
            QString address = LocalIpAddress();
            lock.lock();
            address_ = std::move(address);
        }
    }

    void stop()
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    QString address_;
    std::thread thread_; // last: it starts once the rest is ready
};

} // namespace

AuditLogWriter::AuditLogWriter(Query& statement, std::function<QString()> login,
                               QString computerName)
    : statement_(statement)
    , login_(std::move(login))
    , computerName_(std::move(computerName))
{
}

void AuditLogWriter::LogFieldChange(const QString& description, Dataset& dataSet,
                                    const QString& tableName, const QString& keyFieldName,
                                    PendingAuditRows& pending) const
{
    pending.push_back({tableName, dataSet.field(keyFieldName).asString(), description, login_(),
                       computerName_ + u'\\' + AddressWatch::instance().current()});
}

void AuditLogWriter::ExecuteStatements(PendingAuditRows& pending) const
{
    for (const AuditRow& row : pending) {
        statement_.setSql(
            QStringLiteral("insert into ZEM_LOG ([table], [row_id], [descr], "
                           "[ZEM_User], [comp]) values (?, ?, ?, ?, ?)"),
            {Parameter::text(row.table),
             Parameter{row.rowId.isEmpty() ? QVariant() : QVariant(row.rowId), FieldType::Integer},
             Parameter::text(row.descr), Parameter::text(row.user), Parameter::text(row.comp)});
        statement_.execWrite();
    }
}

void StartHistory(TDM_PR& dataModule, std::function<QString()> login, QString computerName)
{
    StopHistory();
    AddressWatch::instance();
    auto writer = std::make_shared<AuditLogWriter>(dataModule.ADOQ_Exec, std::move(login),
                                                   std::move(computerName));
    HistoryRecorder = new TADOUpdateHistoryExec;
    HistoryRecorder->OnFieldChange = [writer](const QString& description, Dataset& dataSet,
                                              const QString& table, const QString& key,
                                              PendingAuditRows& pending) {
        writer->LogFieldChange(description, dataSet, table, key, pending);
    };
    HistoryRecorder->OnExecute = [writer](PendingAuditRows& pending) {
        writer->ExecuteStatements(pending);
    };
    HistoryRecorder->Template = kChangeTemplate;
    HistoryRecorder->Attach(dataModule.ADO_SP_Sort, QStringLiteral("mark_mag"),
                            QStringLiteral("id_mark_mag"));
}

void StopHistory()
{
    delete HistoryRecorder;
    HistoryRecorder = nullptr;
}
