#pragma once

#include "Connection.h"
#include "DataSource.h"
#include "Dataset.h"

// The data module: the one connection and every dataset that lives as long as the program.
// Nothing is open at load; the sign-in opens the connection.
class TDM_PR {
public:
    TDM_PR();
    ~TDM_PR();
    TDM_PR(const TDM_PR&) = delete;
    TDM_PR& operator=(const TDM_PR&) = delete;

    Connection ADOCon;

    Query ADOQ_Get_B{ADOCon, "ADOQ_Get_B"};
    DataSource DS_Get_B;
    Query ADOQ_Return_B{ADOCon, "ADOQ_Return_B"};
    DataSource DS_Return_B;
    Query ADOQ_MM_User{ADOCon, "ADOQ_MM_User"};
    Query ADOQ_Exec{ADOCon, "ADOQ_Exec"};
    Table ADOT_Examination{ADOCon, "ADOT_Examination"};
    DataSource DS_Examination;
    Table ADOTSemestr{ADOCon, "ADOTSemestr"};
    DataSource DS_Semestr;
    Query ADOQ_estimation{ADOCon, "ADOQ_estimation"};
    Query ADOQ_f_est{ADOCon, "ADOQ_f_est"};
    DataSource DS_f_est;
    Query ADOQ_t_fio{ADOCon, "ADOQ_t_fio"};
    DataSource DS_T_fio;
    Query ADOQ_Discipline{ADOCon, "ADOQ_Discipline"};
    DataSource DS_discipline;
    Query ADOQ_group{ADOCon, "ADOQ_group"};
    DataSource DS_group;
    Query ADOQ_s_fio{ADOCon, "ADOQ_s_fio"};
    DataSource DS_s_fio;
    StoredProcedure ADO_SP_Sort{ADOCon, "ADO_SP_Sort"};
    DataSource DS_SP_Sort;

    // What the main window needs from the start, read at the sign-in in one trip to the
    // server: the issued sheets' query with its load-time statement (its first records) and
    // the whole teacher list, sorted by name as the grid's teacher drop-down lists it.
    void OpenSignInData();

    void ADO_SP_SortCalcFields(Dataset& dataset);
    void ADO_SP_SortBeforeInsert(Dataset& dataset);
    void ADO_SP_SortAfterInsert(Dataset& dataset);

private:
    void declareGradeRecord();
};

// The one data module, while it exists.
extern TDM_PR* DM_PR;
