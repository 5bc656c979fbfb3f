#include "GradeRecordSave.h"

#include "data/Connection.h"
#include "data/Dataset.h"
#include "data/Error.h"

namespace {

// The grid then shows nothing that the database may not hold.
void drop(Dataset& grade)
{
    grade.cancel();
    grade.close();
}

} // namespace

GradeRecordSave SaveGradeRecord(Dataset& grade)
{
    if (!grade.readOnThisConnection()) {
        drop(grade);
        return GradeRecordSave::Dropped;
    }
    const Dataset::PendingEdit edit = grade.pendingEdit();
    try {
        grade.connection().transaction([&grade] { grade.post(); });
    } catch (const DatabaseError& e) {
        // The record is no longer as it was read (another workstation saved it meanwhile):
        // saved again, the edit would fail again, so the clerk starts from the record as it
        // is now.
        if (e.cause() == DatabaseError::Cause::NoRowToWrite) {
            drop(grade);
            throw DatabaseError(kGradeRecordChangedText, e.cause());
        }
        if (grade.readOnThisConnection())
            grade.resumeEdit(edit);
        else
            drop(grade);
        throw;
    }
    return GradeRecordSave::Saved;
}
