#include "Workstation.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInterface>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

QString LocalIpAddress()
{
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address.toString();
    }
    return QStringLiteral("127.0.0.1");
}

namespace {

// The workstation's address as an IP watcher keeps it: read once when it starts, then read
// again every second on a thread of its own, so that an audit row asks for the current address
// without waiting for the system, which lists every network interface over netlink to answer
// (about a tenth of a millisecond, more than the rest of a save's own work on the client). One
// for the process, from the first call on; stopped when the application ends, before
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

QString WatchedIpAddress()
{
    return AddressWatch::instance().current();
}
