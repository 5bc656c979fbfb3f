#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <vector>

class Connection;

// The steps the bench times, and the ways it runs each: the floor (the program's own
// statements straight through SQLite, reading the rows the program reads), the data layer
// without windows, the whole handler with its window, and the naive design (the data layer
// with every dataset read whole on opening).
enum class Step { SignIn, FirstRegistration, LaterRegistration, Save };
enum class Path {
    Floor,
    // The floor of the window's sheets, in the comparison of statements only.
    FloorWithWindow,
    DataLayer,
    Window,
    Naive,
    LanLink,
    WanLink,
    // The same on PostgreSQL; its floor goes through libpq.
    PostgresFloor,
    PostgresDataLayer,
    PostgresWindow,
};

// What the link to a database server has carried so far: its round trips and the bytes both
// ways. A step over a link notes what it added.
struct LinkCount {
    qint64 roundTrips = 0;
    qint64 bytes = 0;
};
using LinkMeter = std::function<LinkCount()>;

// What one step on one path took, run after run, and how many statements each run sent to
// the engine as the data layer counts them (none are counted for the floor).
struct StepFigures {
    std::vector<double> milliseconds;
    std::vector<quint64> statements;
    // Over a link only.
    std::vector<qint64> roundTrips;
    std::vector<qint64> bytes;
    // The statements the engine ran in each run, when the bench compares them (traceSteps):
    // as SQLite told them (a trigger's show as "-- TRIGGER name"), or as the PostgreSQL
    // server logged them.
    std::vector<QStringList> sqlite;

    double median() const;
    double worst() const;
    // "4", or "4-5" when runs differed; "" when nothing was counted.
    QString statementRange() const;
};

// What records the statements of a measured step: begun before the step, ended after it with
// the statements the engine ran meanwhile.
struct StatementRecorder {
    std::function<void()> begin;
    std::function<QStringList()> end;
};
// While set, each measured step also records its statements; for the comparison of the
// program's statements with the floor's only. The SQLite trace (StatementTrace.h) by default.
void traceSteps(bool on, StatementRecorder recorder = {});

// Runs `work` once and adds its time to the figures.
void measure(StepFigures& figures, const std::function<void()>& work);
// The same, also counting the statements that it sent on `connection`, and over a link what
// the link carried.
void measure(StepFigures& figures, const Connection& connection, const std::function<void()>& work,
             const LinkMeter& link = {});

// The figures of one scale, as the measuring process hands them to the one that reports.
struct ScaleFigures {
    double scale = 0;
    // Years of registers the database holds beyond the demonstration's (cachedAgedDatabase),
    // and what they hold, as the reporting process found them.
    int years = 0;
    QString registers;
    std::map<std::pair<Step, Path>, StepFigures> steps;
    // Of the whole process, and the highest during a registration or a save; -1 when the
    // system does not tell.
    qint64 peakResidentKb = -1;
    qint64 peakAtTheDeskKb = -1;
    // Of a process that works as one clerk's program does: one sign-in with the window, then
    // registrations and saves; and of the process that ran the naive design.
    qint64 peakOfOneSessionKb = -1;
    qint64 peakOfNaiveKb = -1;

    StepFigures& at(Step step, Path path) { return steps[{step, path}]; }
    // Empty figures for a step that was not run.
    StepFigures at(Step step, Path path) const;

    // Adds the steps and peaks that another process measured.
    void add(const ScaleFigures& other);

    QJsonObject toJson() const;
    static ScaleFigures fromJson(const QJsonObject& json);
};
