#pragma once

#include <QThread>
#include <atomic>

// A stand-in for SQL Server on 127.0.0.1, on a thread of its own (the client's calls block the
// test's thread): it speaks just enough TDS 7.4 for FreeTDS to sign in without encryption and
// answers every statement with "done", no rows, or refuses every statement with one error. It
// can go down (its connections cut, its port closed) and come back on the same port, as a
// server that restarts.
class TdsStandIn {
public:
    enum class State {
        Serving,   // signs in and answers
        HangingUp, // takes each new connection and closes it at once
        Silent,    // keeps its connections but answers nothing, as behind a cut network
        Down,      // its connections cut, its port closed
    };

    TdsStandIn();
    ~TdsStandIn();
    TdsStandIn(const TdsStandIn&) = delete;
    TdsStandIn& operator=(const TdsStandIn&) = delete;

    quint16 port() const { return port_; }
    // "Data Source=127.0.0.1,<port>" and a login, as a settings file gives them.
    QString connectionString() const;

    // Returns once the stand-in is in the new state.
    void become(State state);

    // From now on every statement is refused with SQL Server's error of this number, as a
    // constraint refuses it; 0 answers them again.
    void refuseStatementsWith(int errorNumber) { refusal_ = errorNumber; }

    // Sign-ins accepted since the start.
    int logins() const { return logins_; }

private:
    class Worker;

    std::unique_ptr<Worker> worker_;
    std::atomic<quint16> port_{0};
    std::atomic<State> wanted_{State::Serving};
    std::atomic<State> state_{State::Down};
    std::atomic<bool> stopping_{false};
    std::atomic<int> logins_{0};
    std::atomic<int> refusal_{0};
};
