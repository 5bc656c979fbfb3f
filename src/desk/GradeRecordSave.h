#pragma once

#include <QString>

class Dataset;

// Shown when the connection was lost or opened anew while a grade record was being edited.
inline const QString kEditDroppedText = QStringLiteral(
    "Связь с базой данных прерывалась, и несохранённые изменения листа отброшены: их нельзя "
    "записать в базу, которая могла за это время смениться. Когда связь восстановится, "
    "введите номер листа ещё раз.");

// Shown when another workstation saved the grade record after this one read it: the save
// wrote nothing, so as not to replace that change unseen.
inline const QString kGradeRecordChangedText = QStringLiteral(
    "Этот лист за время ввода оценки изменили с другого рабочего места, и ваши изменения не "
    "сохранены, чтобы не затереть чужие. Введите номер листа ещё раз: лист откроется таким, "
    "каким его записали, и оценку можно будет выбрать заново.");

// What a save of the grade record came to.
enum class GradeRecordSave {
    Saved,
    // The edit was read on a connection that has been lost or reopened since: cancelled and
    // the grade record closed, nothing written.
    Dropped,
};

// Writes the grade record being edited together with the audit rows that its change history
// adds after the write, as one transaction: either all of them or none. When any of it
// fails, the error goes on and the record is back in editing with the clerk's values, so that
// the same save can be tried again and is described again from the values as read, unless
// the failure lost the connection: then the edit is dropped as above, as it may never be
// written through the connection that replaces the lost one.
// The record is written only as it was read (Dataset::setUpdateTable's version): when another
// workstation saved it meanwhile, nothing is written, the edit is dropped as above and the
// failure raised is kGradeRecordChangedText.
GradeRecordSave SaveGradeRecord(Dataset& grade);
