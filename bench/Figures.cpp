/*
 * Times pieces of work and keeps the results by step and path, one entry per run. Work can also be
 * measured against a connection, for its statement count, and a link, for its traffic; traceSteps
 * adds the text of the statements. Figures can be merged, and turned into JSON and back, which
 * lets one process measure and another report. The tracing switch and its recorder are shared by
 * the whole process, so they have to be set before the steps they concern.
 */
#include "Figures.h"

#include "StatementTrace.h"
#include "data/Connection.h"
#include "data/Error.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <algorithm>

namespace {

constexpr double kNanosecondsPerMillisecond = 1e6;
bool tracingSteps = false;
// Empty until traceSteps fills it. It is called only while tracingSteps is true, and traceSteps
// alone sets that, together with the recorder.
StatementRecorder stepRecorder;

// The names serve as identifiers in the JSON, where fromName looks them up again, so they must
// differ from one another and be the same in the writing and the reading process.
QString stepName(Step step)
{
    switch (step) {
    case Step::SignIn:
        return QStringLiteral("sign-in");
    case Step::FirstRegistration:
        return QStringLiteral("first registration");
    case Step::LaterRegistration:
        return QStringLiteral("later registration");
    case Step::Save:
        return QStringLiteral("save");
    }
    return {};
}

QString pathName(Path path)
{
    // A new path needs a name here and a place in the list in fromJson; without the latter its
    // figures are written but throw when read back.
    switch (path) {
    case Path::Floor:
        return QStringLiteral("floor");
    case Path::FloorWithWindow:
        return QStringLiteral("floor with window");
    case Path::DataLayer:
        return QStringLiteral("data layer");
    case Path::Window:
        return QStringLiteral("window");
    case Path::Naive:
        return QStringLiteral("naive");
    case Path::LanLink:
        return QStringLiteral("1 ms link");
    case Path::WanLink:
        return QStringLiteral("30 ms link");
    case Path::PostgresFloor:
        return QStringLiteral("PostgreSQL floor");
    case Path::PostgresDataLayer:
        return QStringLiteral("PostgreSQL data layer");
    case Path::PostgresWindow:
        return QStringLiteral("PostgreSQL window");
    }
    return {};
}

// Reverses stepName or pathName by trying each value listed, so that the names are spelled in one
// place only. An unknown name throws rather than being filed under a wrong step.
template <class Enum>
Enum fromName(const QString& name, QString (*nameOf)(Enum), std::initializer_list<Enum> all)
{
    for (const Enum value : all)
        if (nameOf(value) == name)
            return value;
    throw Error(
        QStringLiteral("The measuring process named an unknown step or path: %1").arg(name));
}

QJsonObject toJson(Step step, Path path, const StepFigures& figures)
{
    QJsonArray milliseconds;
    for (const double ms : figures.milliseconds)
        milliseconds << ms;
    QJsonArray statements;
    // JSON values in Qt hold signed 64-bit integers, hence the cast; fromJson casts back.
    for (const quint64 count : figures.statements)
        statements << qint64(count);
    QJsonArray roundTrips;
    for (const qint64 count : figures.roundTrips)
        roundTrips << count;
    QJsonArray bytes;
    for (const qint64 count : figures.bytes)
        bytes << count;
    // One inner array per traced run, so that the statements of different runs stay apart.
    QJsonArray sqlite;
    for (const QStringList& run : figures.sqlite)
        sqlite << QJsonArray::fromStringList(run);
    return {{"step", stepName(step)},   {"path", pathName(path)},   {"milliseconds", milliseconds},
            {"statements", statements}, {"roundTrips", roundTrips}, {"bytes", bytes},
            {"sqlite", sqlite}};
}

} // namespace

// Sorts a copy, so the runs keep the order they were made in. 5, 1, 3 gives 3; 4, 1, 3, 2 has no
// middle value and gives (2 + 3) / 2 = 2.5. No runs give 0.
double StepFigures::median() const
{
    if (milliseconds.empty())
        return 0;
    std::vector<double> sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    const size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

double StepFigures::worst() const
{
    // The empty case is handled apart because max_element would then return the end, which must
    // not be read.
    return milliseconds.empty() ? 0 : *std::max_element(milliseconds.begin(), milliseconds.end());
}

// Shows whether the runs agreed: 12, 12 gives "12", while 12, 15, 13 gives "12-15". Steps measured
// without a connection have no counts and give an empty string.
QString StepFigures::statementRange() const
{
    if (statements.empty())
        return {};
    const auto [least, most] = std::minmax_element(statements.begin(), statements.end());
    if (*least == *most)
        return QString::number(*least);
    return QStringLiteral("%1-%2").arg(*least).arg(*most);
}

void traceSteps(bool on, StatementRecorder recorder)
{
    tracingSteps = on;
    // Only `begin` is tested, so a caller who supplies a recorder must supply both functions. The
    // default one first discards statements left from before, and stops recording before it takes
    // the step's own.
    if (!recorder.begin)
        recorder = {[] {
                        takeStatements();
                        recordStatements(true);
                    },
                    [] {
                        recordStatements(false);
                        return takeStatements();
                    }};
    stepRecorder = std::move(recorder);
}

void measure(StepFigures& figures, const std::function<void()>& work)
{
    // The recorder starts before the clock and is ended after the time is read, so neither is
    // counted; what recording costs during the work itself is.
    if (tracingSteps)
        stepRecorder.begin();
    QElapsedTimer clock;
    clock.start();
    work();
    // Stored only when the work returns: if it throws, the run leaves no time behind. 2 500 000 ns
    // become 2.5 ms.
    figures.milliseconds.push_back(double(clock.nsecsElapsed()) / kNanosecondsPerMillisecond);
    if (tracingSteps)
        figures.sqlite.push_back(stepRecorder.end());
}

void measure(StepFigures& figures, const Connection& connection, const std::function<void()>& work,
             const LinkMeter& link)
{
    // The counters run on over the connection's life, so a step's share is the difference: 40
    // before and 52 after make 12 statements.
    const quint64 before = connection.statementCount();
    // An empty meter means there is no link to watch; roundTrips and bytes then stay empty instead
    // of being filled with zeros.
    const LinkCount carriedBefore = link ? link() : LinkCount{};
    measure(figures, work);
    figures.statements.push_back(connection.statementCount() - before);
    if (link) {
        const LinkCount carried = link();
        figures.roundTrips.push_back(carried.roundTrips - carriedBefore.roundTrips);
        figures.bytes.push_back(carried.bytes - carriedBefore.bytes);
    }
}

// Gives a copy, and empty figures for a step that was never measured, so that asking does not add
// an entry to the map.
StepFigures ScaleFigures::at(Step step, Path path) const
{
    const auto found = steps.find({step, path});
    return found == steps.end() ? StepFigures{} : found->second;
}

void ScaleFigures::add(const ScaleFigures& other)
{
    for (const auto& [key, figures] : other.steps) {
        // Creates an empty entry when this step and path are new here. The runs are appended one
        // by one and not averaged, so median and worst then cover the runs of both.
        StepFigures& mine = steps[key];
        mine.milliseconds.insert(mine.milliseconds.end(), figures.milliseconds.begin(),
                                 figures.milliseconds.end());
        mine.statements.insert(mine.statements.end(), figures.statements.begin(),
                               figures.statements.end());
        mine.roundTrips.insert(mine.roundTrips.end(), figures.roundTrips.begin(),
                               figures.roundTrips.end());
        mine.bytes.insert(mine.bytes.end(), figures.bytes.begin(), figures.bytes.end());
        mine.sqlite.insert(mine.sqlite.end(), figures.sqlite.begin(), figures.sqlite.end());
    }
    // Peaks do not add up, so the higher one stays. The scale and the other two peaks remain this
    // object's own.
    peakOfOneSessionKb = std::max(peakOfOneSessionKb, other.peakOfOneSessionKb);
    peakOfNaiveKb = std::max(peakOfNaiveKb, other.peakOfNaiveKb);
}

QJsonObject ScaleFigures::toJson() const
{
    QJsonArray all;
    // The leading colons reach the function above; inside the class the plain name would mean this
    // method.
    for (const auto& [key, figures] : steps)
        all << ::toJson(key.first, key.second, figures);
    return {{"scale", scale},
            {"peakResidentKb", peakResidentKb},
            {"peakAtTheDeskKb", peakAtTheDeskKb},
            {"peakOfOneSessionKb", peakOfOneSessionKb},
            {"peakOfNaiveKb", peakOfNaiveKb},
            {"steps", all}};
}

ScaleFigures ScaleFigures::fromJson(const QJsonObject& json)
{
    ScaleFigures result;
    result.scale = json["scale"].toDouble();
    result.peakResidentKb = json["peakResidentKb"].toInteger();
    result.peakAtTheDeskKb = json["peakAtTheDeskKb"].toInteger();
    // These two fall back to -1 when the key is missing, so that a peak not reported differs from
    // one of 0; in add, any real figure then wins over it.
    result.peakOfOneSessionKb = json["peakOfOneSessionKb"].toInteger(-1);
    result.peakOfNaiveKb = json["peakOfNaiveKb"].toInteger(-1);
    for (const QJsonValue& each : json["steps"].toArray()) {
        const QJsonObject object = each.toObject();
        const Step step =
            fromName(object["step"].toString(), stepName,
                     {Step::SignIn, Step::FirstRegistration, Step::LaterRegistration, Step::Save});
        const Path path =
            fromName(object["path"].toString(), pathName,
                     {Path::Floor, Path::FloorWithWindow, Path::DataLayer, Path::Window,
                      Path::Naive, Path::LanLink, Path::WanLink, Path::PostgresFloor,
                      Path::PostgresDataLayer, Path::PostgresWindow});
        // A reference into the result, so the values read below land in its map; a step and path
        // listed twice would have their runs joined.
        StepFigures& figures = result.at(step, path);
        for (const QJsonValue& ms : object["milliseconds"].toArray())
            figures.milliseconds.push_back(ms.toDouble());
        for (const QJsonValue& count : object["statements"].toArray())
            figures.statements.push_back(quint64(count.toInteger()));
        for (const QJsonValue& count : object["roundTrips"].toArray())
            figures.roundTrips.push_back(count.toInteger());
        for (const QJsonValue& count : object["bytes"].toArray())
            figures.bytes.push_back(count.toInteger());
        for (const QJsonValue& run : object["sqlite"].toArray()) {
            QStringList texts;
            for (const QJsonValue& text : run.toArray())
                texts << text.toString();
            figures.sqlite.push_back(texts);
        }
    }
    return result;
}
