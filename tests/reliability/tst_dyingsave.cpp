// A workstation killed at each step of the save of a grade record: afterwards the grade
// record has changed with every audit row of its save, or not at all, and the database file
// is sound. The save runs for real in a program of its own (dying-save.cpp).
#include "DeskDatabase.h"

#include <QProcess>
#include <QtTest>
#include <memory>

namespace {

// The desk's save of a freshly registered sheet describes four changes: the mark, the form of
// the grade sheet, the sheet's number and the date.
constexpr int kRowsOfTheSave = 4;
constexpr int kGoodMarkId = 2;

} // namespace

class TestDyingSave : public QObject {
    Q_OBJECT

private slots:
    void aKilledSaveLeavesAllOrNothing_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("saved");
        QTest::newRow("before the grade record is written") << "before-update" << false;
        for (int row = 1; row <= kRowsOfTheSave; ++row)
            QTest::addRow("before audit row %d", row) << QString("before-row-%1").arg(row) << false;
        QTest::newRow("before the commit") << "before-commit" << false;
        QTest::newRow("not at all") << "never" << true;
    }
    void aKilledSaveLeavesAllOrNothing()
    {
        QFETCH(QString, step);
        QFETCH(bool, saved);
        DeskDatabase db(QDate::currentDate());
        const int sheet = db.addSheet(1);
        SqliteFile& file = db.file();
        const QString connectionString =
            file.connectionString() +
            QString(";User ID=%1;Password=%2")
                .arg(DeskDatabase::clerkDatabaseLogin(), DeskDatabase::clerkDatabasePassword());
        QProcess workstation;
        workstation.start(ZEM_DYING_SAVE_PATH,
                          {file.folder(), connectionString, QString::number(db.clerkId()),
                           QString::number(sheet), step});
        QVERIFY(workstation.waitForFinished(60000));
        const QString errors = QString::fromUtf8(workstation.readAllStandardError());
        if (saved) {
            QCOMPARE(workstation.exitStatus(), QProcess::NormalExit);
            QVERIFY2(workstation.exitCode() == 0, qPrintable(errors));
        } else {
            QVERIFY2(workstation.exitStatus() == QProcess::CrashExit, qPrintable(errors));
        }

        const QString where = QString(" WHERE id_mark_mag = %1").arg(sheet);
        QCOMPARE(file.scalar("PRAGMA integrity_check").toString(), QString("ok"));
        QCOMPARE(
            file.scalar("SELECT count(*) FROM pas_rot_ret WHERE ret = " + QString::number(sheet))
                .toInt(),
            1);
        const bool markChanged =
            file.scalar("SELECT id_estimation FROM mark_mag" + where).toInt() == kGoodMarkId;
        const int auditRows =
            file.scalar(QString("SELECT count(*) FROM ZEM_LOG WHERE row_id = %1").arg(sheet))
                .toInt();
        const int versions = file.scalar("SELECT count(*) FROM mark_mag_history" + where).toInt();
        QCOMPARE(markChanged, saved);
        QCOMPARE(auditRows, saved ? kRowsOfTheSave : 0);
        QCOMPARE(versions, saved ? 1 : 0);
        QVERIFY(file.scalar("SELECT p35 FROM mark_mag" + where).isNull() != saved);
    }
};

QTEST_GUILESS_MAIN(TestDyingSave)
#include "tst_dyingsave.moc"
