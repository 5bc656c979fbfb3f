#pragma once

#include "DeskServer.h"
#include "TestFolder.h"

#include <QObject>
#include <memory>

class TDM_PR;
class TForm8;

// The desk end to end over a database server: the demo database behind the server, the sign-in
// window reaching it through the settings file alone, every demo clerk's outcome, the password
// change, every demo sheet's registration and a save with its audit rows. One body for every
// server (tst_deskoverserver runs it over the server its command line names); a server's own
// cases derive from it (DeskOverSqlServerTest).
class DeskOverServerTest : public QObject {
    Q_OBJECT

public:
    explicit DeskOverServerTest(DeskServer& server);
    ~DeskOverServerTest() override;

protected:
    TForm8& window() { return *window_; }
    void type(const char* edit, const QString& text);
    void signIn(const QString& login, const QString& password);

private:
    template <typename T> T* widget(const char* name);
    QString message();
    void signInAsClerk();

    DeskServer& server_;
    std::unique_ptr<TestFolder> master_;
    std::unique_ptr<TestFolder> program_;
    std::unique_ptr<TDM_PR> dm_;
    std::unique_ptr<TForm8> window_;

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyDemoClerkMeetsTheirOutcome_data();
    void everyDemoClerkMeetsTheirOutcome();
    void askedSignsInWithoutAChangeAtTheSecondPress();
    void aChangedPasswordIsTheOneThatSignsIn();
    void everyDemoSheetMeetsItsOutcome_data();
    void everyDemoSheetMeetsItsOutcome();
    void aSaveWritesTheGradeRecordAndItsAuditRows();
    void aRefusedAuditRowLeavesNothingOfTheSave();
    void aSaveOverAnotherWorkstationsSaveWritesNothing();
};
