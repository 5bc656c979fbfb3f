/*
 * Sets up the program's datasets: SQL texts, table names, the grade record's fields and handlers,
 * and the link from data sources to datasets. The constructor only declares and sends nothing to
 * the server; OpenSignInData() then fetches two of the sets in one trip. Opening ADO_SP_Sort also
 * opens those of its lookup sets that are still closed.
 */
#include "DM.h"

#include "ReadAhead.h"

#include <cstdlib>

TDM_PR* DM_PR = nullptr;

TDM_PR::TDM_PR()
{
    ADOQ_Get_B.setSql(QStringLiteral("Select * from pas_rot_giv"));
    DS_Get_B.setDataSet(&ADOQ_Get_B);

    ADOQ_Return_B.setSql(QStringLiteral("Select * from pas_rot_ret"));
    // startEdit() and startInsert() refuse a dataset without an update table; naming one is what
    // makes this set editable.
    ADOQ_Return_B.setUpdateTable(QStringLiteral("pas_rot_ret"));
    DS_Return_B.setDataSet(&ADOQ_Return_B);

    ADOQ_Exec.setSql(QStringLiteral("select * from s_fio"));

    ADOT_Examination.setTableName(QStringLiteral("examination"));
    DS_Examination.setDataSet(&ADOT_Examination);
    ADOTSemestr.setTableName(QStringLiteral("semester"));
    DS_Semestr.setDataSet(&ADOTSemestr);

    ADOQ_estimation.setSql(QStringLiteral("select * from estimation"));
    // With data fields declared, bindFields() takes just these two columns and fails the opening
    // if one is missing or has another type.
    ADOQ_estimation.addDataField(QStringLiteral("id_estimation"), FieldType::Integer);
    ADOQ_estimation.addDataField(QStringLiteral("p31"), FieldType::Text, 10);

    ADOQ_f_est.setSql(QStringLiteral("select * from f_est"));
    DS_f_est.setDataSet(&ADOQ_f_est);
    ADOQ_t_fio.setSql(QStringLiteral("select * from t_fio"));
    // Sorted as soon as it is open, so read whole at once.
    ADOQ_t_fio.setOpensWhole(true);
    DS_T_fio.setDataSet(&ADOQ_t_fio);
    ADOQ_Discipline.setSql(QStringLiteral("select * from gr_sem_disc_exam"));
    DS_discipline.setDataSet(&ADOQ_Discipline);
    ADOQ_group.setSql(QStringLiteral("SELECT  * FROM [group]"));
    DS_group.setDataSet(&ADOQ_group);
    ADOQ_s_fio.setSql(QStringLiteral("select * from s_fio"));
    DS_s_fio.setDataSet(&ADOQ_s_fio);

    declareGradeRecord();
    DS_SP_Sort.setDataSet(&ADO_SP_Sort);

    DM_PR = this;
}

TDM_PR::~TDM_PR()
{
    // A later data module may have taken the pointer over; clearing it then would hide a live one.
    if (DM_PR == this)
        DM_PR = nullptr;
}

void TDM_PR::OpenSignInData()
{
    ReadAhead together(ADOCon);
    // The count matches what readRecords() takes at an opening: kFirstRecords and one more.
    together.add(ADOQ_Get_B, Dataset::kFirstRecords + 1);
    together.add(ADOQ_t_fio);
    together.fetch();
    together.openAll();
    // sortBy() throws on a closed dataset, so it has to follow openAll().
    ADOQ_t_fio.sortBy(QStringLiteral("t_fio"));
}

void TDM_PR::declareGradeRecord()
{
    StoredProcedure& sp = ADO_SP_Sort;
    sp.setProcedureName(QStringLiteral("GET_MARK_MAG;1"));
    // openingStatement() passes on Input parameters alone, so this one is declared but not sent.
    sp.addParameter({QStringLiteral("@RETURN_VALUE"), FieldType::Integer,
                     ParameterDirection::ReturnValue, 10, QVariant::fromValue(qint64(0))});
    sp.addParameter(
        {QStringLiteral("@id_mark_mag"), FieldType::Integer, ParameterDirection::Input, 10, {}});
    // The record is saved only as it was read: by its key and the row's version, which the
    // server changes with every change of the row.
    sp.setUpdateTable(QStringLiteral("mark_mag"), {QStringLiteral("id_mark_mag")},
                      QStringLiteral("zem_version"));

    const auto data = [&](const char* name, FieldType type, int size = 0) -> Field& {
        return sp.addDataField(QLatin1String(name), type, size);
    };
    // A lookup field stores nothing. For id_semester = 3 the field "semestr" shows p43 of the
    // ADOTSemestr record whose id_semester is 3; setting it goes the other way and writes the key
    // found for the text into id_semester.
    const auto lookup = [&](const char* name, int size, const char* keyField, Dataset& lookupSet,
                            const char* lookupKey, const char* result) {
        sp.addLookupField(QLatin1String(name), FieldType::Text, size, QLatin1String(keyField),
                          lookupSet, QLatin1String(lookupKey), QLatin1String(result));
    };
    data("id_group", FieldType::Integer);
    data("id_student", FieldType::Integer);
    data("id_examination", FieldType::Integer);
    data("id_estimation", FieldType::Integer);
    data("id_discipline", FieldType::Integer);
    data("id_semester", FieldType::Integer);
    data("id_teacher", FieldType::Integer);
    data("p35", FieldType::Text, 50);
    data("p36", FieldType::DateTime);
    data("id_f_est", FieldType::Integer);
    lookup("semestr", 30, "id_semester", ADOTSemestr, "id_semester", "p43");
    lookup("teacher", 60, "id_teacher", ADOQ_t_fio, "id_teacher", "t_fio");
    // The key has a different name on each side: id_f_est in the grade record, id_f_e in the
    // lookup set.
    lookup("f_est", 30, "id_f_est", ADOQ_f_est, "id_f_e", "p109");
    lookup("exam", 30, "id_examination", ADOT_Examination, "id_examination", "p30");
    lookup("discipline", 85, "id_discipline", ADOQ_Discipline, "id_discipline", "p34");
    lookup("estimation", 15, "id_estimation", ADOQ_estimation, "id_estimation", "p31");
    data("dop", FieldType::Float);
    sp.addCalculatedField(QStringLiteral("No"), FieldType::Integer);
    lookup("Group", 15, "id_group", ADOQ_group, "id_group", "p20");
    lookup("s_fio", 30, "id_student", ADOQ_s_fio, "id_student", "s_fio");
    data("ZEM_User", FieldType::Text, 20);
    data("ZEM_Update", FieldType::Date);
    // Read-only binds setFieldValue(); writeChanges() still reads this field and the version for
    // its WHERE clause.
    data("id_mark_mag", FieldType::AutoIncrement).setReadOnly(true);
    data("zem_version", FieldType::Integer).setReadOnly(true);

    sp.OnCalcFields = [this](Dataset& ds) { ADO_SP_SortCalcFields(ds); };
    sp.BeforeInsert = [this](Dataset& ds) { ADO_SP_SortBeforeInsert(ds); };
    sp.AfterInsert = [this](Dataset& ds) { ADO_SP_SortAfterInsert(ds); };
}

// The grid numbers the grade record it shows; the one record is number 1.
void TDM_PR::ADO_SP_SortCalcFields(Dataset& dataset)
{
    // During the calculation recNo() gives the position of the calculated record plus one, so
    // position 0 gives 1. A record without a position, such as one being inserted, gives -1, which
    // abs() turns into 1.
    Dataset* shown = DS_SP_Sort.dataSet();
    if (!shown)
        return;
    dataset.field(QStringLiteral("No")).setAsInteger(std::abs(shown->recNo()));
}

void TDM_PR::ADO_SP_SortBeforeInsert(Dataset&) {}

// No grade record is ever added from the desk: a started one is dropped at once.
void TDM_PR::ADO_SP_SortAfterInsert(Dataset& dataset)
{
    // startInsert() calls this handler as its last step, so the insert can be ended and the
    // dataset closed here.
    dataset.cancel();
    dataset.close();
}
