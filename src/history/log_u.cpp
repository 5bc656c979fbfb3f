#include "log_u.h"

namespace {

const QString kNull = QStringLiteral("NULL");

// A value as a description shows it: "NULL" for nothing, a date without its time.
QString valueInDescription(const QVariant& value, const Field& field)
{
    // A date is written once, in the short form, not first with its time as well.
    const QString text = field.isDateTime() && value.isValid() && !value.isNull()
                             ? value.toDateTime().toString(QLatin1String(kShortDateFormat))
                             : valueText(value, field.type());
    return text.isEmpty() ? kNull : text;
}

} // namespace

TADOUpdateHistoryExec::~TADOUpdateHistoryExec()
{
    Detach();
}

void TADOUpdateHistoryExec::Attach(Dataset& DataSet, const QString& TableName,
                                   const QString& KeyFieldName)
{
    FTableName = TableName;
    FKeyFieldName = KeyFieldName;
    FOldBeforePost = DataSet.BeforePost;
    FOldAfterPost = DataSet.AfterPost;
    FOldOnEditError = DataSet.OnEditError;
    FOldOnPostError = DataSet.OnPostError;
    FDataSet = &DataSet;
    DataSet.BeforePost = [this](Dataset& ds) { HandleBeforePost(ds); };
    DataSet.AfterPost = [this](Dataset& ds) { HandleAfterPost(ds); };
    const auto onError = [this](Dataset& ds, const DatabaseError& e) { HandleDataSetError(ds, e); };
    DataSet.OnEditError = onError;
    DataSet.OnPostError = onError;
}

void TADOUpdateHistoryExec::Detach()
{
    if (!FDataSet)
        return;
    FDataSet->BeforePost = FOldBeforePost;
    FDataSet->AfterPost = FOldAfterPost;
    FDataSet->OnEditError = FOldOnEditError;
    FDataSet->OnPostError = FOldOnPostError;
    FDataSet = nullptr;
}

QString TADOUpdateHistoryExec::describe(const Field& field) const
{
    QString description = Template;
    description.replace(QLatin1String("<?>"), field.name());
    description.replace(QLatin1String("<old>"), valueInDescription(field.oldValue(), field));
    description.replace(QLatin1String("<new>"), valueInDescription(field.value(), field));
    return description;
}

void TADOUpdateHistoryExec::HandleBeforePost(Dataset& dataSet)
{
    if (OnFieldChange && dataSet.state() == DatasetState::Edit && dataSet.fieldCount() > 0) {
        FStatements.clear();
        for (int i = 0; i < dataSet.fieldCount(); ++i) {
            const Field& field = dataSet.fieldAt(i);
            if (field.kind() != FieldKind::Data || sameValue(field.oldValue(), field.value()))
                continue;
            OnFieldChange(describe(field), dataSet, FTableName, FKeyFieldName, FStatements);
        }
    }
    if (FOldBeforePost)
        FOldBeforePost(dataSet);
}

void TADOUpdateHistoryExec::HandleAfterPost(Dataset& dataSet)
{
    if (!FStatements.empty() && OnExecute)
        OnExecute(FStatements);
    if (FOldAfterPost)
        FOldAfterPost(dataSet);
    FStatements.clear();
}

// The recorder stays attached after a failed edit or save, so that the next save is audited
// as usual; only the descriptions of the write that did not happen are dropped.
void TADOUpdateHistoryExec::HandleDataSetError(Dataset&, const DatabaseError&)
{
    FStatements.clear();
}
