// The data grid against small embedded databases: the grade record of the data module with its
// lookups, shown in the desk's eight columns, and a plain table of three records.
#include "SqliteFile.h"
#include "TextRoom.h"
#include "data/DM.h"
#include "data/Error.h"
#include "platform/Application.h"
#include "platform/CellDelegate.h"
#include "platform/DataGrid.h"
#include "platform/DatasetModel.h"
#include "platform/Dialogs.h"
#include "platform/LookupComboBox.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <QtTest>
#include <functional>

namespace {

// The statements that build the grade database. The one mark_mag record refers to the lists by
// key, for example to teacher 2 and discipline 3, and AUTOINCREMENT gives it the id 1 that
// GradeDesk opens and stored() reads. Its id_estimation is NULL, so the mark cell starts empty.
QStringList gradeSchema()
{
    return {
        "CREATE TABLE examination (id_examination INTEGER PRIMARY KEY, p30 VARCHAR(30))",
        "INSERT INTO examination VALUES (1, 'Экзамен')",
        "CREATE TABLE estimation (id_estimation INTEGER PRIMARY KEY, p31 VARCHAR(15))",
        "INSERT INTO estimation VALUES (5, 'отлично'), (7, 'зачтено'), (4, 'хорошо')",
        "CREATE TABLE f_est (id_f_e INTEGER PRIMARY KEY, p109 VARCHAR(30))",
        "INSERT INTO f_est VALUES (1, 'Ведомость'), (2, 'Экзаменационный лист')",
        "CREATE TABLE gr_sem_disc_exam (id_discipline INTEGER PRIMARY KEY, p34 VARCHAR(85))",
        "INSERT INTO gr_sem_disc_exam VALUES (3, 'Математический анализ')",
        // Two teachers of one name: only the key tells which of them was chosen.
        "CREATE TABLE t_fio (id_teacher INTEGER PRIMARY KEY, t_fio VARCHAR(60))",
        "INSERT INTO t_fio VALUES (1, 'Смирнова А. В.'), (2, 'Андреев П. К.'), "
        "(3, 'Андреев П. К.')",
        "CREATE TABLE semester (id_semester INTEGER PRIMARY KEY, p43 VARCHAR(30))",
        "INSERT INTO semester VALUES (4, 'Весенний 2026')",
        "CREATE TABLE [group] (id_group INTEGER PRIMARY KEY, p20 VARCHAR(15))",
        "INSERT INTO [group] VALUES (6, 'ИВТ-21')",
        "CREATE TABLE s_fio (id_student INTEGER PRIMARY KEY, s_fio VARCHAR(30))",
        "INSERT INTO s_fio VALUES (8, 'Петров Иван')",
        "CREATE TABLE mark_mag (id_mark_mag INTEGER PRIMARY KEY AUTOINCREMENT, id_group INTEGER, "
        "id_student INTEGER, id_examination INTEGER, id_estimation INTEGER, "
        "id_discipline INTEGER, id_semester INTEGER, id_teacher INTEGER, id_f_est INTEGER, "
        "p35 VARCHAR(50), p36 DATETIME, dop FLOAT, ZEM_User VARCHAR(20), ZEM_Update DATE, "
        "zem_version INTEGER NOT NULL DEFAULT 0)",
        "INSERT INTO mark_mag (id_group, id_student, id_examination, id_estimation, "
        "id_discipline, id_semester, id_teacher, id_f_est, p35, p36) "
        "VALUES (6, 8, 1, NULL, 3, 4, 2, 1, '101', '2026-03-12 10:15:00')",
    };
}

// The grade grid as the desk sets it up.
QList<DataGridColumn> gradeColumns()
{
    // The values are the field's name, the title, the width and the read-only flag. The columns
    // given true are those in which editorsShowInEditableColumns finds no editor.
    DataGridColumn discipline{"discipline", "Дисциплина", 227, true};
    discipline.dropDownWidth = 450;
    DataGridColumn teacher{"teacher", "Преподаватель", 124};
    teacher.dropDownWidth = 300;
    DataGridColumn date{"p36", "Дата сдачи", 72};
    // The format ends in a blank, so the cell's text is "12.03.2026 " while the editor, which goes
    // by the mask, holds "12.03.2026".
    date.displayFormat = "dd.mm.yyyy ";
    date.editMask = "##.##.####";
    return {{"No", "П/П", 37, true},
            discipline,
            teacher,
            {"exam", "Форм/контр.", 132, true},
            {"estimation", "Оценка"},
            {"f_est", "Форма ведомости", 179, true},
            {"p35", "№", 107, true},
            date};
}

// Counted from 1, as selectedIndex counts. They have to follow the order in gradeColumns():
// teacher is third, estimation fifth and p36 eighth.
constexpr int kTeacherColumn = 3;
constexpr int kMarkColumn = 5;
constexpr int kDateColumn = 8;

// The data module on a fresh database with the grade record open, as the sign-in and the
// registration leave it, in a window that holds the grade grid and one more edit.
struct GradeDesk {
    // The members are destroyed from the last to the first: the window goes with the grid and the
    // edit it owns as its children, then the data module the grid shows, then the database file.
    SqliteFile db{gradeSchema()};
    TDM_PR dm;
    QWidget window;
    QLineEdit* sheetNumber = new QLineEdit(&window);
    DataGrid* grid = new DataGrid(&window);

    GradeDesk()
    {
        dm.ADOCon.setFileFolder(db.folder());
        dm.ADOCon.setConnectionString(db.connectionString());
        dm.ADOCon.open();
        // The teacher list is open and sorted before the grade record is, so the record finds its
        // lookup ready and the drop-down lists the names in alphabetical order.
        dm.ADOQ_t_fio.open();
        dm.ADOQ_t_fio.sortBy("t_fio");
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(sheetNumber);
        layout->addWidget(grid);
        grid->setColumns(gradeColumns());
        // The grid gets its source while the grade record is still closed; the record appears in
        // it through the open() at the end.
        grid->setDataSource(&dm.DS_SP_Sort);
        grid->setFixedSize(1013, 73);
        window.show();
        dm.ADO_SP_Sort.parameter("@id_mark_mag").value = 1;
        dm.ADO_SP_Sort.open();
    }

    StoredProcedure& grade() { return dm.ADO_SP_Sort; }
    // Asks the database and not the dataset, so it shows what a post has written and not what an
    // open edit holds.
    QVariant stored(const QString& column) const
    {
        return db.scalar("SELECT " + column + " FROM mark_mag WHERE id_mark_mag = 1");
    }
};

// Three records of a plain table.
struct Items {
    // Record 1 alone has a due date. Its day, month, minutes and seconds are below ten, so a
    // format with and one without leading zeros give different texts.
    SqliteFile db{{"CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20), due DATETIME)",
                   "INSERT INTO items VALUES (1, 'one', '2026-03-01 10:05:09'), "
                   "(2, 'two', NULL), (3, 'three', NULL)"}};
    Connection connection;
    // Built on the connection above it. The grid is declared last and so destroyed first, while
    // its source and its dataset are still there.
    Query items{connection, "items"};
    DataSource source;
    DataGrid grid;

    explicit Items(const QList<DataGridColumn>& columns = {{"name", "Name"}, {"due", "Due"}})
    {
        connection.setFileFolder(db.folder());
        connection.setConnectionString(db.connectionString());
        connection.open();
        items.setSql("SELECT * FROM items ORDER BY id");
        items.setUpdateTable("items", {"id"});
        source.setDataSet(&items);
        grid.setColumns(columns);
        grid.setDataSource(&source);
        // A height of 73 does not hold all three records, which the tests on scrolling and on
        // visible cells count on.
        grid.resize(400, 73);
        grid.show();
        items.open();
    }
};

// Where a key pressed in the grid arrives: in the current cell's editor while it has one.
QWidget* keyTarget(DataGrid& grid)
{
    // indexWidget() gives null for a cell without an editor; the grid itself takes the key then.
    QWidget* editor = grid.indexWidget(grid.currentIndex());
    return editor ? editor : &grid;
}

void press(DataGrid& grid, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // The target is looked up at each press, since the key before may have closed one editor and
    // opened another.
    QTest::keyClick(keyTarget(grid), key, modifiers);
}

// Makes a column (counted as selectedIndex counts) of the current record current.
void goToColumn(DataGrid& grid, int selected)
{
    // The model counts columns from 0 and selectedIndex from 1, hence the minus one. A failed
    // comparison returns from this helper alone, so the test goes on but is marked as failed.
    grid.setCurrentIndex(grid.model()->index(grid.currentIndex().row(), selected - 1));
    QCOMPARE(grid.selectedIndex(), selected);
}

QString cellText(const DataGrid& grid, int row, int selected)
{
    return grid.model()->index(row, selected - 1).data().toString();
}

QLineEdit* dateEditor(DataGrid& grid)
{
    // Making the cell current opens its editor. The result is null when the cell has none or one
    // of another kind.
    goToColumn(grid, kDateColumn);
    return qobject_cast<QLineEdit*>(grid.indexWidget(grid.currentIndex()));
}

LookupComboBox* listEditor(DataGrid& grid, int selected)
{
    goToColumn(grid, selected);
    return qobject_cast<LookupComboBox*>(grid.indexWidget(grid.currentIndex()));
}

// Types into the date editor over what it shows; an empty text clears it.
void typeDate(DataGrid& grid, const QString& digits)
{
    QLineEdit* editor = dateEditor(grid);
    QVERIFY(editor);
    // With everything selected the digits replace the whole date, and the edit mask supplies the
    // points: "12042026" becomes 12.04.2026.
    editor->selectAll();
    // An empty text would send no key at all and leave the old date, so the selection is deleted
    // instead.
    if (digits.isEmpty())
        QTest::keyClick(editor, Qt::Key_Delete);
    else
        QTest::keyClicks(editor, digits);
}

QStringList listed(const QComboBox& box)
{
    QStringList texts;
    for (int i = 0; i < box.count(); ++i)
        texts << box.itemText(i);
    return texts;
}

// The same moment as p36 in gradeSchema(), time of day included. The tests compare with it
// wherever the stored date must be left alone, so the two have to be changed together.
const QDateTime kStoredDate(QDate(2026, 3, 12), QTime(10, 15));

// Something done to a dataset while a grid shows it.
using Change = std::function<void(Dataset&)>;
// Something done to a grid.
using GridChange = std::function<void(DataGrid&)>;
// Something done to a view of the records.
using ViewChange = std::function<void(QTableView&)>;

// What indexWidget() is expected to give for the current cell: nothing, a LookupComboBox or a
// QLineEdit.
enum class EditorKind { None, List, Text };
enum class HookEnd { Post, Cancel, Close };

} // namespace

// addColumn and QFETCH pass these types through Qt's meta-type system. The declarations stand
// outside the namespace and before the first use, as the macro requires.
Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(GridChange)
Q_DECLARE_METATYPE(ViewChange)
Q_DECLARE_METATYPE(DataGridColumn)
Q_DECLARE_METATYPE(EditorKind)
Q_DECLARE_METATYPE(HookEnd)

class DataGridTest : public QObject {
    Q_OBJECT

private slots:
    // Each test and each data row gets a message box script of its own, and cleanup() turns the
    // problems it reports into a failure of that test.
    void init() { MessageBoxScript::begin(); }
    void cleanup()
    {
        const QStringList problems = MessageBoxScript::end();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void modelKeepsItsContractThroughEveryChange()
    {
        Items f;
        // The tester listens to the model's signals and checks rows, indexes and parents at each
        // change, so most of this test's checking happens inside the calls below.
        QAbstractItemModelTester tester(f.grid.model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        f.items.moveTo(2);
        press(f.grid, Qt::Key_Tab);
        // The default columns of Items set no edit mask, so the points are typed here along with
        // the digits.
        QTest::keyClicks(keyTarget(f.grid), "01.04.2026");
        press(f.grid, Qt::Key_Tab);
        // Puts a new record in, which the cancel() after it takes away again.
        press(f.grid, Qt::Key_Insert);
        f.items.cancel();
        f.items.append();
        f.items.field("name").setAsString("four");
        f.items.post();
        f.items.sortBy("name");
        f.items.close();
        f.items.open();
        // The three records from the start and "four"; the cancelled insert leaves nothing behind.
        QCOMPARE(f.grid.model()->rowCount(), 4);

        GradeDesk desk;
        QAbstractItemModelTester gradeTester(
            desk.grid->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Tab in the last column asks for a new record. The data module discards it and closes the
        // grade record, so the model has to empty itself correctly as well.
        goToColumn(*desk.grid, kDateColumn);
        press(*desk.grid, Qt::Key_Tab);
        QCOMPARE(desk.grid->model()->rowCount(), 0);
    }

    void rowsFollowTheDataset_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("currentRow");
        // The mark in the current record's row header: an arrow while browsing, a pencil while
        // editing, a star for a new record.
        QTest::addColumn<QString>("indicator");

        QTest::newRow("opened") << Change([](Dataset&) {}) << 3 << 0 << "▶";
        // moveTo counts records from 1 and the model rows from 0, so record 3 is row 2.
        QTest::newRow("moved") << Change([](Dataset& d) { d.moveTo(3); }) << 3 << 2 << "▶";
        QTest::newRow("edited") << Change([](Dataset& d) { d.edit(); }) << 3 << 0 << "✎";
        QTest::newRow("appending") << Change([](Dataset& d) { d.append(); }) << 4 << 3 << "*";
        // insert() puts the new record before the current one: from record 2 it takes row 1 and
        // the old record 2 moves down. append() above puts it at the end, in row 3.
        QTest::newRow("inserting") << Change([](Dataset& d) {
            d.moveTo(2);
            d.insert();
        }) << 4 << 1 << "*";
        // After the cancel the record that was current before the insert is current again, in row
        // 1.
        QTest::newRow("insert cancelled") << Change([](Dataset& d) {
            d.moveTo(2);
            d.insert();
            d.cancel();
        }) << 3 << 1 << "▶";
        // Without records the grid's current index is invalid, and the row of an invalid index is
        // -1.
        QTest::newRow("closed") << Change([](Dataset& d) { d.close(); }) << 0 << -1 << "";
    }

    void rowsFollowTheDataset()
    {
        QFETCH(Change, change);
        QFETCH(int, rows);
        QFETCH(int, currentRow);
        QFETCH(QString, indicator);

        Items f;
        change(f.items);
        const QAbstractItemModel& model = *f.grid.model();
        QCOMPARE(model.rowCount(), rows);
        QCOMPARE(f.grid.currentIndex().row(), currentRow);
        // The rows other than the current one must have an empty header, so a mark left behind by
        // a move would fail here.
        for (int row = 0; row < rows; ++row)
            QCOMPARE(model.headerData(row, Qt::Vertical).toString(),
                     row == currentRow ? indicator : QString());
    }

    void gradeRecordShowsItsTexts()
    {
        GradeDesk desk;
        QStringList shown;
        for (int selected = 1; selected <= 8; ++selected)
            shown << cellText(*desk.grid, 0, selected);
        // The record stores keys and the cells show the texts they stand for, such as teacher 2 as
        // "Андреев П. К.". The first column shows the record's number, and the mark, which is
        // NULL, shows nothing.
        QCOMPARE(shown, (QStringList{"1", "Математический анализ", "Андреев П. К.", "Экзамен", "",
                                     "Ведомость", "101", "12.03.2026 "}));
    }

    void dateTimeDisplayFormats_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("text");

        QTest::newRow("day, month, year and a blank") << "dd.mm.yyyy "
                                                      << "01.03.2026 ";
        // Single letters drop the leading zeros and yy keeps two digits of the year, so 01.03.2026
        // becomes 1.3.26.
        QTest::newRow("short parts") << "d.m.yy"
                                     << "1.3.26";
        // Minutes are written nn, since mm already stands for the month.
        QTest::newRow("hours, minutes, seconds") << "dd.mm.yyyy hh:nn:ss"
                                                 << "01.03.2026 10:05:09";
        // The word "at" has to pass through as it is, without its letters being taken for parts of
        // the date.
        QTest::newRow("letters that are no part") << "dd.mm.yyyy at hh"
                                                  << "01.03.2026 at 10";
        QTest::newRow("none") << ""
                              << "01.03.2026 10:05:09";
    }

    void dateTimeDisplayFormats()
    {
        QFETCH(QString, format);
        QFETCH(QString, text);

        DataGridColumn due{"due", "Due"};
        due.displayFormat = format;
        Items f({due});
        QCOMPARE(cellText(f.grid, 0, 1), text);
        // Record 2 has no due date; it shows an empty text whatever the format is.
        QCOMPARE(cellText(f.grid, 1, 1), QString());
    }

    // Texts that fit with room to spare: the columns share the width in their proportions.
    void columnsFillTheGridWidth_data()
    {
        QTest::addColumn<int>("gridWidth");
        // The widths the columns are given. They need not add up to the grid's width, as they
        // count by their proportions.
        QTest::addColumn<QList<int>>("widths");

        QTest::newRow("the grade grid") << 1013 << QList<int>{37, 227, 124, 132, 64, 179, 107, 72};
        QTest::newRow("one column") << 300 << QList<int>{64};
        QTest::newRow("thirds that do not divide") << 116 << QList<int>{10, 10, 10};
        // The columns ask for 400 in a grid of 120, so they have to shrink, still in the
        // proportion of one to three.
        QTest::newRow("narrower than given") << 120 << QList<int>{100, 300};
    }

    void columnsFillTheGridWidth()
    {
        QFETCH(int, gridWidth);
        QFETCH(QList<int>, widths);

        QList<DataGridColumn> columns;
        int total = 0;
        for (int width : widths) {
            // Every column shows id under an empty title. The cells hold a single digit, so no
            // text asks for more than the column's share.
            columns << DataGridColumn{"id", "", width};
            total += width;
        }
        Items f(columns);
        // The second pass makes the same grid 150 wider, which has to fit the columns anew without
        // any call from the test.
        for (const int width : {gridWidth, gridWidth + 150}) {
            f.grid.resize(width, 73);
            QVERIFY(QTest::qWaitForWindowExposed(&f.grid));
            const int available = f.grid.viewport()->width();
            int filled = 0;
            for (int i = 0; i < widths.size(); ++i) {
                const int size = f.grid.horizontalHeader()->sectionSize(i);
                // A column may be off its exact share by less than a pixel, since widths are whole
                // numbers. Three equal columns in 100 pixels have a share of 33.33 each and may
                // come out as 33, 33 and 34.
                QVERIFY2(qAbs(size - double(widths[i]) * available / total) < 1.0,
                         qPrintable(QString("column %1 is %2 wide").arg(i + 1).arg(size)));
                filled += size;
            }
            // The rounded widths still have to add up to the viewport, without a gap or an
            // overhang.
            QCOMPARE(filled, available);
            // Three records do not fit into the grid's height, still no scroll bar shows.
            QVERIFY(!f.grid.verticalScrollBar()->isVisible());
        }
    }

    // Texts that need more than their column's share, or more than the grid has.
    void columnsFitTheirLongestEntry_data()
    {
        QTest::addColumn<int>("gridWidth");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<DataGridColumn>>("columns");
        // For each column, whether its title and its visible cells are expected to fit. A false
        // demands that something is really cut off.
        QTest::addColumn<QList<bool>>("whole");
        // Two columns that come out alike, within a pixel; none when -1.
        QTest::addColumn<int>("alike");

        const QString name = "Смирнова Анна Викторовна";
        const DataGridColumn id{"id", "", 45};
        DataGridColumn wholeName{"name", "Name", 50};
        // Marks the column as one whose texts must stay uncut while another column can give way.
        wholeName.whole = true;
        DataGridColumn formattedDue{"due", "Due", 50};
        formattedDue.displayFormat = "dd.mm.yyyy hh:nn:ss";

        // The name asks for 10 of 100 and would get a tenth of the width, too little for its text.
        // It is widened to fit, and the two id columns, 45 each, share the rest evenly.
        QTest::newRow("a long name widens its column, the rest is shared in proportion")
            << 400 << name << QList<DataGridColumn>{{"name", "Name", 10}, id, id}
            << QList<bool>{true, true, true} << 1;
        // The name is written twice, so its column cannot hold it even at the cost of the others.
        // The ids must stay readable, and the name is the one cut.
        QTest::newRow("a name longer than the grid alone gives way")
            << 150 << name + " " + name << QList<DataGridColumn>{{"name", "Name", 10}, id, id}
            << QList<bool>{false, true, true} << 1;
        // Without a display format the due date shows with its time, so both columns hold long
        // texts. Neither is preferred, and both end up cut at the same width.
        QTest::newRow("two long texts give way alike")
            << 220 << name << QList<DataGridColumn>{{"name", "Name", 50}, {"due", "Due", 50}}
            << QList<bool>{false, false} << 0;
        QTest::newRow("a whole column keeps its text, the other gives way")
            << 220 << name << QList<DataGridColumn>{wholeName, {"due", "Due", 50}}
            << QList<bool>{true, false} << -1;
        // The date shows the same text as in the row before the last, but here a display format
        // produces it, and that makes the column keep its text whole.
        QTest::newRow("a date keeps its format's text, the name gives way")
            << 220 << name << QList<DataGridColumn>{{"name", "Name", 50}, formattedDue}
            << QList<bool>{false, true} << -1;
    }

    void columnsFitTheirLongestEntry()
    {
        QFETCH(int, gridWidth);
        QFETCH(QString, name);
        QFETCH(QList<DataGridColumn>, columns);
        QFETCH(QList<bool>, whole);
        QFETCH(int, alike);

        Items f(columns);
        // The name is changed in the database behind the dataset, so the records have to be read
        // again before the grid can show it.
        f.db.run({"UPDATE items SET name = '" + name + "' WHERE id = 1"});
        f.items.close();
        f.items.open();
        f.grid.resize(gridWidth, 73);
        QVERIFY(QTest::qWaitForWindowExposed(&f.grid));
        const QHeaderView& titles = *f.grid.horizontalHeader();
        int filled = 0;
        for (int c = 0; c < columns.size(); ++c) {
            filled += titles.sectionSize(c);
            // shortfall() gives an empty text for what fits, and those are removed below, so an
            // empty list means that the whole column can be read.
            QStringList shortfalls{
                shortfall("the title", columns[c].title, titles.font(), titleRoom(titles, c))};
            for (int row = 0; row < f.grid.model()->rowCount(); ++row) {
                const QModelIndex cell = f.grid.model()->index(row, c);
                // With a height of 73 some rows lie outside the viewport; only cells that show at
                // least in part are measured.
                if (f.grid.visualRect(cell).intersects(f.grid.viewport()->rect()))
                    shortfalls << shortfall("a cell", cell.data().toString(), f.grid.font(),
                                            cellRoom(f.grid, cell));
            }
            shortfalls.removeAll(QString());
            // Compares in both directions: a column expected whole must have no shortfall, and one
            // expected to give way must have at least one.
            QVERIFY2(shortfalls.isEmpty() == whole[c], qPrintable(QString("column %1, %2 wide: %3")
                                                                      .arg(c + 1)
                                                                      .arg(titles.sectionSize(c))
                                                                      .arg(shortfalls.join("; "))));
        }
        QCOMPARE(filled, f.grid.viewport()->width());
        // alike is the first column of the pair and the one to its right the second. A difference
        // of one pixel is allowed for rounding.
        if (alike >= 0)
            QVERIFY(qAbs(titles.sectionSize(alike) - titles.sectionSize(alike + 1)) <= 1);
    }

    // The cells look as Qt's own delegate draws them, also after they were drawn before the
    // change: the texts a cell keeps laid out follow the record, the column's width and the font.
    void cellsLookAsTheStyleDrawsThem_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<ViewChange>("change");

        const ViewChange none = [](QTableView&) {};
        QTest::newRow("as shown") << QString() << none;
        QTest::newRow("disabled") << QString()
                                  << ViewChange([](QTableView& v) { v.setEnabled(false); });
        QTest::newRow("a row selected")
            << QString() << ViewChange([](QTableView& v) { v.selectRow(1); });
        QTest::newRow("the record's text changed") << "Смирнова Анна Викторовна" << none;
        QTest::newRow("a column narrowed")
            << QString() << ViewChange([](QTableView& v) { v.setColumnWidth(0, 30); });
        QTest::newRow("a column too narrow for two words")
            << "один два" << ViewChange([](QTableView& v) { v.setColumnWidth(0, 40); });
        QTest::newRow("a larger font") << QString() << ViewChange([](QTableView& v) {
            QFont larger = v.font();
            larger.setPointSize(larger.pointSize() + 3);
            v.setFont(larger);
        });
        // The size is captured by value because the change runs in the test function, after this
        // loop has ended.
        for (const int size : {8, 10, 11})
            QTest::newRow(qPrintable(QString("the desk's font, %1 points").arg(size)))
                << "Математический анализ" << ViewChange([size](QTableView& v) {
                       v.setFont(QFont("MS Sans Serif", size));
                       v.setColumnWidth(0, 200);
                   });
    }

    void cellsLookAsTheStyleDrawsThem()
    {
        QFETCH(QString, name);
        QFETCH(ViewChange, change);

        Items f;
        // CellDelegate works on the dataset model itself, so the grid's model is cast back to its
        // own type. The views below show that same model.
        const auto& model = *qobject_cast<const DatasetModel*>(f.grid.model());
        QWidget window;
        window.resize(800, 200);
        QWidget elsewhere(&window);
        elsewhere.setFocusPolicy(Qt::StrongFocus);
        // Two views with the same model, size and change, one drawn by CellDelegate and one by
        // Qt's default delegate. Their pictures are compared pixel by pixel.
        QTableView ours(&window);
        QTableView plain(&window);
        // The key hook returns false, so it claims no key. The view does not take ownership of a
        // delegate, which is why a local object will do.
        CellDelegate delegate(model, [](QKeyEvent*) { return false; });
        ours.setItemDelegate(&delegate);
        for (QTableView* view : {&ours, &plain}) {
            view->setModel(f.grid.model());
            view->resize(380, 90);
        }
        // Placed to the right of the other view, which is 380 wide, so that neither covers the
        // other.
        plain.move(400, 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // With the focus on a third widget, neither view draws a focus look the other lacks. The
        // picture taken next and thrown away draws the cells once in their old state, so that
        // texts kept from then would show up as wrong after the change.
        elsewhere.setFocus();
        (void)ours.viewport()->grab();

        if (!name.isEmpty()) {
            // The edit is not posted; the cells have to follow the field's value while the record
            // is still being edited.
            f.items.edit();
            f.items.field("name").setAsString(name);
        }
        for (QTableView* view : {&ours, &plain})
            change(*view);
        // Lets the layout and repaint events caused by the change run before the pictures are
        // taken.
        QCoreApplication::processEvents();
        const QImage shown = ours.viewport()->grab().toImage();
        const QImage expected = plain.viewport()->grab().toImage();
        QCOMPARE(shown.size(), expected.size());
        QVERIFY2(shown == expected, "the cells are drawn otherwise than the style draws them");
    }

    // The titles look as a header of Qt's own draws them, also after the grid was drawn in
    // another look: disabled, retitled, in another font, narrower, with another palette.
    void titlesLookAsTheHeaderDrawsThem_data()
    {
        QTest::addColumn<GridChange>("change");

        using Change = GridChange;
        QTest::newRow("as shown") << Change([](DataGrid&) {});
        QTest::newRow("disabled") << Change([](DataGrid& grid) { grid.setEnabled(false); });
        // The repaint in between draws the titles disabled, so a look kept from then would show
        // after the grid is enabled again.
        QTest::newRow("enabled again") << Change([](DataGrid& grid) {
            grid.setEnabled(false);
            grid.repaint();
            grid.setEnabled(true);
        });
        QTest::newRow("retitled") << Change([](DataGrid& grid) {
            QList<DataGridColumn> columns = gradeColumns();
            // These positions count from 0: 1 is the discipline and 4 the mark.
            columns[1].title = "Предмет";
            columns[4].title = "Балл";
            grid.setColumns(columns);
        });
        QTest::newRow("in the title font") << Change([](DataGrid& grid) {
            QFont titles = grid.font();
            titles.setPointSize(8);
            titles.setBold(true);
            // Sets the font of the titles apart from that of the cells, so the header has to be
            // drawn in a font other than the grid's.
            grid.setTitleFont(titles);
        });
        QTest::newRow("narrower") << Change([](DataGrid& grid) { grid.setFixedSize(700, 73); });
        QTest::newRow("another palette") << Change([](DataGrid& grid) {
            QPalette colours = grid.palette();
            // ButtonText and Button are the palette roles for a header's text and background.
            colours.setColor(QPalette::ButtonText, Qt::darkBlue);
            colours.setColor(QPalette::Button, QColor(230, 220, 180));
            grid.setPalette(colours);
        });
    }

    void titlesLookAsTheHeaderDrawsThem()
    {
        QFETCH(GridChange, change);

        GradeDesk desk;
        DataGrid& grid = *desk.grid;
        QVERIFY(QTest::qWaitForWindowExposed(&desk.window));
        // Drawn once in the look it had, as the window shows it.
        grid.repaint();
        (void)grid.horizontalHeader()->grab();
        change(grid);
        QCoreApplication::processEvents();

        QHeaderView& titles = *grid.horizontalHeader();
        // The reference is a plain QHeaderView on the same model with the same font, palette,
        // widths and place. As a child of the grid it also takes over its enabled state, which is
        // checked below.
        QHeaderView plain(Qt::Horizontal, &grid);
        plain.setModel(grid.model());
        plain.setFont(titles.font());
        plain.setPalette(titles.palette());
        plain.setSectionsClickable(false);
        plain.setHighlightSections(false);
        // Qt's style sets a minimum width for sections; with 1 a narrow column keeps the width
        // copied from the grid's header.
        plain.setMinimumSectionSize(1);
        plain.setSectionResizeMode(QHeaderView::Fixed);
        for (int i = 0; i < titles.count(); ++i)
            plain.resizeSection(i, titles.sectionSize(i));
        // Both headers now lie in the same place. grab() draws the widget it is called on, so the
        // one on top does not spoil the other's picture.
        plain.setGeometry(titles.geometry());
        plain.show();
        QCOMPARE(plain.isEnabled(), titles.isEnabled());

        const QImage expected = plain.grab().toImage();
        const QImage shown = titles.grab().toImage();
        QCOMPARE(shown.size(), expected.size());
        QVERIFY2(shown == expected, "the titles are drawn otherwise than the header draws them");
    }

    // The current cell's drop-down shows each of its choices whole, within its cell, after its
    // list was read again and sorted as the sign-in does, and after the grid's font changed.
    void aDropDownShowsEveryChoiceWhole_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<QStringList>("updates");
        QTest::addColumn<QString>("longest");
        QTest::addColumn<int>("pointSize");
        // A teacher added through the list once the columns were fitted; none when empty.
        QTest::addColumn<QString>("added");

        const QString longTeacher = "Андреев Павел Константинович";
        // Teacher 3 is one of the two who share a name, so after the update the drop-down has one
        // long entry and two short ones.
        const QString teacherLonger =
            "UPDATE t_fio SET t_fio = '" + longTeacher + "' WHERE id_teacher = 3";
        // More teachers than are measured at once, the longest among them.
        const QStringList manyTeachers{
            "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 409) "
            "INSERT INTO t_fio SELECT i, 'Преподаватель ' || i FROM n",
            "UPDATE t_fio SET t_fio = '" + longTeacher + "' WHERE id_teacher = 250"};

        // Longer than longTeacher, so a width fitted to the list before the addition would be too
        // small for it.
        const QString longerStill = "Андреев-Белозерский Павел Константинович";

        // A point size of 0 keeps the grid's font.
        QTest::newRow("a teacher")
            << kTeacherColumn << QStringList{teacherLonger} << longTeacher << 0 << "";
        QTest::newRow("a mark") << kMarkColumn
                                << QStringList{"UPDATE estimation SET p31 = 'неудовлетворительно' "
                                               "WHERE id_estimation = 4"}
                                << "неудовлетворительно" << 0 << "";
        QTest::newRow("a teacher among hundreds")
            << kTeacherColumn << manyTeachers << longTeacher << 0 << "";
        QTest::newRow("a teacher, the font grown")
            << kTeacherColumn << QStringList{teacherLonger} << longTeacher << 11 << "";
        QTest::newRow("a teacher among hundreds, the font grown")
            << kTeacherColumn << manyTeachers << longTeacher << 11 << "";
        QTest::newRow("a longer teacher added")
            << kTeacherColumn << QStringList{teacherLonger} << longerStill << 0 << longerStill;
        QTest::newRow("a longer teacher added among hundreds")
            << kTeacherColumn << manyTeachers << longerStill << 0 << longerStill;
    }

    void aDropDownShowsEveryChoiceWhole()
    {
        QFETCH(int, selected);
        QFETCH(QStringList, updates);
        QFETCH(QString, longest);
        QFETCH(int, pointSize);
        QFETCH(QString, added);

        GradeDesk desk;
        desk.db.run(updates);
        Query& teachers = desk.dm.ADOQ_t_fio;
        // Both lists are read again because the updates went to the database and not through the
        // datasets.
        for (Query* list : {&teachers, &desk.dm.ADOQ_estimation}) {
            list->close();
            list->open();
        }
        teachers.sortBy("t_fio");
        desk.grid->fitColumns();
        if (!added.isEmpty()) {
            teachers.close();
            // Names the table and the key that the teacher list needs for a record to be posted
            // through it. The list is closed while this is set, then opened and sorted as before.
            teachers.setUpdateTable("t_fio", {"id_teacher"});
            teachers.open();
            teachers.sortBy("t_fio");
            // The columns are fitted once to the list without the new teacher, so the fit after
            // the post has to notice the longer name.
            desk.grid->fitColumns();
            teachers.append();
            // The id lies outside both 1 to 3 and 10 to 409, so it is free in every data row.
            teachers.field("id_teacher").setAsInteger(1000);
            teachers.field("t_fio").setAsString(added);
            teachers.post();
            desk.grid->fitColumns();
        }
        if (pointSize > 0) {
            QFont grown = desk.grid->font();
            grown.setPointSize(pointSize);
            desk.grid->setFont(grown);
            // Room for all the columns in the larger font.
            desk.grid->setFixedSize(1400, 73);
            desk.grid->fitColumns();
        }
        LookupComboBox* box = listEditor(*desk.grid, selected);
        QVERIFY(box);
        box->showPopup();
        // A box wider than its cell would reveal its choices at the expense of the neighbouring
        // columns, so it must stay inside.
        QVERIFY(desk.grid->visualRect(desk.grid->currentIndex()).contains(box->geometry()));
        QStringList shortfalls;
        for (const QString& choice : listed(*box))
            shortfalls << shortfall("a choice", choice, box->font(), dropDownRoom(*box));
        shortfalls.removeAll(QString());
        QVERIFY2(shortfalls.isEmpty(), qPrintable(shortfalls.join("; ")));
        // Without this the test would also pass on a list that had lost its longest entry.
        QVERIFY(listed(*box).contains(longest));
    }

    // The current cell's editor shows the record as it is shown anew: the edit cancelled, or
    // the next sheet's record opened while the grid was not told, as a registration does.
    void anEditorShowsTheRecordShownAnew_data()
    {
        QTest::addColumn<bool>("nextRecord");
        QTest::addColumn<QString>("shown");

        QTest::newRow("an edit cancelled") << false << "12.03.2026";
        QTest::newRow("the next sheet's record") << true << "20.04.2026";
    }

    void anEditorShowsTheRecordShownAnew()
    {
        QFETCH(bool, nextRecord);
        QFETCH(QString, shown);

        GradeDesk desk;
        // AUTOINCREMENT gives this record the id 2, which the parameter names further down.
        desk.db.run({"INSERT INTO mark_mag (id_group, id_student, id_examination, id_discipline, "
                     "id_semester, id_teacher, id_f_est, p35, p36) "
                     "VALUES (6, 8, 1, 3, 4, 1, 1, '102', '2026-04-20 09:00:00')"});
        QLineEdit* editor = dateEditor(*desk.grid);
        QVERIFY(editor);
        desk.grade().edit();
        desk.grade().field("p36").setAsDateTime(QDateTime(QDate(2026, 5, 1), QTime(8, 0)));
        // An edit made in the dataset reaches the open editor at once. The editor now shows
        // neither of the dates expected at the end.
        QCOMPARE(dateEditor(*desk.grid)->text(), "01.05.2026");
        if (nextRecord) {
            // Until the end of this block the grid hears nothing of the cancel, the close and the
            // open. It sees the new record in one step when the guard is destroyed.
            ControlsDisabled untilReady(desk.grade());
            desk.grade().cancel();
            desk.grade().close();
            desk.grade().parameter("@id_mark_mag").value = 2;
            desk.grade().open();
        } else {
            desk.grade().cancel();
        }
        QCOMPARE(desk.grid->model()->rowCount(), 1);
        QCOMPARE(dateEditor(*desk.grid)->text(), shown);
        // The cell adds the blank at the end of its display format; the editor does not.
        QCOMPARE(cellText(*desk.grid, 0, kDateColumn), shown + " ");
    }

    void editorsShowInEditableColumns_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<EditorKind>("kind");
        QTest::addColumn<QString>("text");

        QTest::newRow("row number") << 1 << EditorKind::None << "";
        QTest::newRow("read-only lookup") << 2 << EditorKind::None << "";
        QTest::newRow("teacher") << kTeacherColumn << EditorKind::List << "Андреев П. К.";
        QTest::newRow("kind of assessment") << 4 << EditorKind::None << "";
        QTest::newRow("mark not yet given") << kMarkColumn << EditorKind::List << "";
        QTest::newRow("sheet number") << 7 << EditorKind::None << "";
        QTest::newRow("date of passing") << kDateColumn << EditorKind::Text << "12.03.2026";
    }

    void editorsShowInEditableColumns()
    {
        QFETCH(int, selected);
        QFETCH(EditorKind, kind);
        QFETCH(QString, text);

        GradeDesk desk;
        goToColumn(*desk.grid, selected);
        QWidget* editor = desk.grid->indexWidget(desk.grid->currentIndex());
        switch (kind) {
        case EditorKind::None:
            QVERIFY(!editor);
            break;
        case EditorKind::List: {
            auto* box = qobject_cast<LookupComboBox*>(editor);
            QVERIFY(box);
            QCOMPARE(box->currentText(), text);
            break;
        }
        case EditorKind::Text: {
            auto* edit = qobject_cast<QLineEdit*>(editor);
            QVERIFY(edit);
            QCOMPARE(edit->text(), text);
            break;
        }
        }
        // Leaving the cell closes its editor: only the current cell has one.
        const QModelIndex cell = desk.grid->currentIndex();
        // Column 1 is left for column 2 and the others for column 1. Neither of those two has an
        // editor, and the cell under test is left in each case.
        goToColumn(*desk.grid, selected == 1 ? 2 : 1);
        QVERIFY(!desk.grid->indexWidget(cell));
    }

    void keysMoveThroughTheGradeRecord_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<int>("to");
        // Whether the grade record is still open after the key. Where it is false, the key asked
        // for a new record.
        QTest::addColumn<bool>("shown");

        const Qt::KeyboardModifiers none = Qt::NoModifier;
        const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
        QTest::newRow("Tab") << 1 << Qt::Key_Tab << none << 2 << true;
        QTest::newRow("Tab from a drop-down") << kTeacherColumn << Qt::Key_Tab << none << 4 << true;
        QTest::newRow("Enter") << 4 << Qt::Key_Return << none << 5 << true;
        // The Enter key of the number pad has a key code of its own and comes with KeypadModifier,
        // so it needs a case besides Return.
        QTest::newRow("keypad Enter") << kMarkColumn << Qt::Key_Enter
                                      << Qt::KeyboardModifiers(Qt::KeypadModifier) << 6 << true;
        QTest::newRow("Enter into the date") << 7 << Qt::Key_Return << none << 8 << true;
        QTest::newRow("Shift+Tab") << 4 << Qt::Key_Tab << shift << 3 << true;
        // Shift+Tab can reach a widget as Key_Tab with Shift or as Key_Backtab; both have to move
        // back.
        QTest::newRow("Backtab") << kDateColumn << Qt::Key_Backtab << shift << 7 << true;
        QTest::newRow("Shift+Enter") << kMarkColumn << Qt::Key_Return << shift << 4 << true;
        QTest::newRow("Shift+Tab in the first column") << 1 << Qt::Key_Tab << shift << 1 << true;
        // The grid appends a record, which the data module discards, closing the grade record.
        QTest::newRow("Tab past the last column")
            << kDateColumn << Qt::Key_Tab << none << 1 << false;
        QTest::newRow("Enter past the last column")
            << kDateColumn << Qt::Key_Return << none << 1 << false;
        QTest::newRow("Up on the only record")
            << kMarkColumn << Qt::Key_Up << none << kMarkColumn << true;
        // Down on the last record asks for a new one, as Tab past the last column does, but stays
        // in its column instead of going to the first.
        QTest::newRow("Down past the only record")
            << kMarkColumn << Qt::Key_Down << none << kMarkColumn << false;
        QTest::newRow("Insert") << 4 << Qt::Key_Insert << none << 4 << false;
        QTest::newRow("Ctrl+Delete deletes nothing")
            << 4 << Qt::Key_Delete << Qt::KeyboardModifiers(Qt::ControlModifier) << 4 << true;
    }

    void keysMoveThroughTheGradeRecord()
    {
        QFETCH(int, from);
        QFETCH(Qt::Key, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(int, to);
        QFETCH(bool, shown);

        GradeDesk desk;
        goToColumn(*desk.grid, from);
        press(*desk.grid, key, modifiers);
        QCOMPARE(desk.grid->selectedIndex(), to);
        QCOMPARE(desk.grid->model()->rowCount(), shown ? 1 : 0);
        QCOMPARE(desk.grade().active(), shown);
        // Holds in every case: the discarded record was not written, and Ctrl+Delete removed
        // nothing.
        QCOMPARE(desk.db.scalar("SELECT count(*) FROM mark_mag").toInt(), 1);
    }

    void keysMoveBetweenRecords_data()
    {
        QTest::addColumn<int>("fromRow");
        QTest::addColumn<int>("from");
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<int>("toRow");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("rows");

        const Qt::KeyboardModifiers none = Qt::NoModifier;
        const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
        // Items has two columns, so Tab from column 2 of row 0 goes on to column 1 of row 1.
        QTest::newRow("Tab to the next record") << 0 << 2 << Qt::Key_Tab << none << 1 << 1 << 3;
        QTest::newRow("Shift+Tab to the previous record")
            << 1 << 1 << Qt::Key_Tab << shift << 0 << 2 << 3;
        QTest::newRow("Shift+Tab in the first cell")
            << 0 << 1 << Qt::Key_Tab << shift << 0 << 1 << 3;
        QTest::newRow("Down") << 0 << 2 << Qt::Key_Down << none << 1 << 2 << 3;
        QTest::newRow("Up") << 2 << 1 << Qt::Key_Up << none << 1 << 1 << 3;
        QTest::newRow("Up on the first record") << 0 << 1 << Qt::Key_Up << none << 0 << 1 << 3;
        // Down keeps column 2 in the new record, while Tab in the case below starts it at column
        // 1.
        QTest::newRow("Down past the last record appends")
            << 2 << 2 << Qt::Key_Down << none << 3 << 2 << 4;
        QTest::newRow("Tab past the last record appends")
            << 2 << 2 << Qt::Key_Tab << none << 3 << 1 << 4;
        // The new record goes in before the current one, so the row stays 1 and the old record
        // moves to row 2.
        QTest::newRow("Insert") << 1 << 1 << Qt::Key_Insert << none << 1 << 1 << 4;
    }

    void keysMoveBetweenRecords()
    {
        QFETCH(int, fromRow);
        QFETCH(int, from);
        QFETCH(Qt::Key, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(int, toRow);
        QFETCH(int, to);
        QFETCH(int, rows);

        Items f;
        // Rows count from 0 and records from 1.
        f.items.moveTo(fromRow + 1);
        goToColumn(f.grid, from);
        press(f.grid, key, modifiers);
        QCOMPARE(f.grid.currentIndex().row(), toRow);
        QCOMPARE(f.grid.selectedIndex(), to);
        QCOMPARE(f.grid.model()->rowCount(), rows);
        // A fourth row is expected exactly when the key started a new record, so the row count
        // also tells the expected state.
        QCOMPARE(f.items.state() == DatasetState::Insert, rows == 4);
        if (rows == 3)
            QCOMPARE(f.items.recNo(), toRow + 1);
    }

    void keyHookSeesEachKeyOnceFirst_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<bool>("swallow");
        QTest::addColumn<int>("to");

        QTest::newRow("Tab on a read-only cell") << 1 << Qt::Key_Tab << false << 2;
        QTest::newRow("Tab swallowed") << 1 << Qt::Key_Tab << true << 1;
        QTest::newRow("Tab in a drop-down") << kMarkColumn << Qt::Key_Tab << false << 6;
        // A swallowed Tab must not move on to column 6, even though it was pressed in the
        // drop-down and not in the grid.
        QTest::newRow("Tab swallowed in a drop-down")
            << kMarkColumn << Qt::Key_Tab << true << kMarkColumn;
        QTest::newRow("Enter swallowed in the date")
            << kDateColumn << Qt::Key_Return << true << kDateColumn;
        QTest::newRow("a digit in the date") << kDateColumn << Qt::Key_1 << false << kDateColumn;
        // A key that a widget ignores is passed on to its parent, so this one can come by the grid
        // a second time. The hook must still see it once.
        QTest::newRow("a key the date editor leaves alone")
            << kDateColumn << Qt::Key_F5 << false << kDateColumn;
        QTest::newRow("a key the grid leaves alone") << 1 << Qt::Key_F5 << false << 1;
    }

    void keyHookSeesEachKeyOnceFirst()
    {
        QFETCH(int, from);
        QFETCH(Qt::Key, key);
        QFETCH(bool, swallow);
        QFETCH(int, to);

        GradeDesk desk;
        QList<int> seen;
        // Returning true ends the handling of the key here; false lets the editor or the grid go
        // on with it.
        desk.grid->OnKeyDown = [&](QKeyEvent* event) {
            seen << event->key();
            return swallow;
        };
        goToColumn(*desk.grid, from);
        press(*desk.grid, key);
        QCOMPARE(seen, QList<int>{key});
        QCOMPARE(desk.grid->selectedIndex(), to);
        QVERIFY(desk.grade().active());
    }

    // The desk saves from its key hook and leaves the grid; the grid handles the key afterwards.
    void keyIsHandledAfterTheHookEndsTheEdit_data()
    {
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<HookEnd>("end");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("storedMark");

        const Qt::KeyboardModifiers none = Qt::NoModifier;
        // The key of "хорошо", the mark the test chooses before the hook runs.
        const QString saved = "4";
        // An id_estimation that is still NULL reads as an empty text.
        const QString unsaved;
        // After the post, Tab leaves the last column and asks for a new record, which the data
        // module discards, closing the grade record. The mark was written before that and stays.
        QTest::newRow("Tab after a post")
            << Qt::Key_Tab << none << HookEnd::Post << false << 1 << saved;
        QTest::newRow("Enter after a post")
            << Qt::Key_Return << none << HookEnd::Post << false << 1 << saved;
        // Going back stays within the record, from column 8 to 7, so the saved record is still
        // shown.
        QTest::newRow("Shift+Tab after a post")
            << Qt::Key_Backtab << Qt::KeyboardModifiers(Qt::ShiftModifier) << HookEnd::Post << true
            << 7 << saved;
        QTest::newRow("Tab after a cancel")
            << Qt::Key_Tab << none << HookEnd::Cancel << false << 1 << unsaved;
        // With the record closed there is nothing to move through or to append to, so the column
        // stays where it was.
        QTest::newRow("Tab after the hook closed the record")
            << Qt::Key_Tab << none << HookEnd::Close << false << kDateColumn << unsaved;
    }

    void keyIsHandledAfterTheHookEndsTheEdit()
    {
        QFETCH(Qt::Key, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(HookEnd, end);
        QFETCH(bool, shown);
        QFETCH(int, to);
        QFETCH(QString, storedMark);

        GradeDesk desk;
        LookupComboBox* marks = listEditor(*desk.grid, kMarkColumn);
        QVERIFY(marks);
        // Home takes the first entry. The marks are listed by key, 4, 5, 7, so that is "хорошо",
        // and choosing it puts the record into edit.
        QTest::keyClick(marks, Qt::Key_Home);
        QCOMPARE(desk.grade().field("estimation").asString(), QString("хорошо"));
        goToColumn(*desk.grid, kDateColumn);
        desk.grid->OnKeyDown = [&](QKeyEvent* pressed) {
            if (pressed->key() != key)
                return false;
            switch (end) {
            case HookEnd::Post:
                desk.grade().post();
                break;
            case HookEnd::Cancel:
                desk.grade().cancel();
                break;
            case HookEnd::Close:
                desk.grade().close();
                break;
            }
            // The focus goes elsewhere and the grid is disabled while it is still in the middle of
            // the key. Since the hook returns false, the grid has to finish handling it in that
            // state.
            desk.grid->setEnabled(false);
            desk.sheetNumber->setFocus();
            return false;
        };
        press(*desk.grid, key, modifiers);
        QCOMPARE(desk.grid->model()->rowCount(), shown ? 1 : 0);
        QCOMPARE(desk.grid->selectedIndex(), to);
        QCOMPARE(desk.grade().active(), shown);
        QCOMPARE(desk.stored("id_estimation").toString(), storedMark);
        QCOMPARE(desk.db.scalar("SELECT count(*) FROM mark_mag").toInt(), 1);
    }

    void choosingWritesTheChoicesKey()
    {
        GradeDesk desk;
        LookupComboBox* teachers = listEditor(*desk.grid, kTeacherColumn);
        QVERIFY(teachers);
        // The teacher list as the sign-in sorted it.
        QCOMPARE(listed(*teachers),
                 (QStringList{"Андреев П. К.", "Андреев П. К.", "Смирнова А. В."}));
        // The dropDownWidth that gradeColumns() gives the teacher column.
        QCOMPARE(teachers->view()->minimumWidth(), 300);
        // Opening the list editor alone must not start an edit.
        QCOMPARE(desk.grade().state(), DatasetState::Browse);

        teachers->showPopup();
        // The record has teacher 2, the first of two equal names. One step down reaches teacher 3,
        // so the key changes while the cell's text stays the same.
        QTest::keyClick(teachers->view(), Qt::Key_Down);
        QTest::keyClick(teachers->view(), Qt::Key_Return);
        QCOMPARE(desk.grade().state(), DatasetState::Edit);
        QCOMPARE(desk.grade().field("id_teacher").asInteger(), 3);
        QCOMPARE(cellText(*desk.grid, 0, kTeacherColumn), QString("Андреев П. К."));
        QCOMPARE(desk.grid->selectedIndex(), kTeacherColumn);

        // End in the closed box chooses the last entry at once, which is teacher 1 in the sorted
        // list.
        QTest::keyClick(teachers, Qt::Key_End);
        QCOMPARE(desk.grade().field("teacher").asString(), QString("Смирнова А. В."));
        desk.grade().post();
        QCOMPARE(desk.stored("id_teacher").toInt(), 1);
    }

    void markListIsReadAsItStandsWhenOpened()
    {
        GradeDesk desk;
        LookupComboBox* marks = listEditor(*desk.grid, kMarkColumn);
        QVERIFY(marks);
        QCOMPARE(listed(*marks), (QStringList{"хорошо", "отлично", "зачтено"}));
        // The desk narrows the mark list to the marks allowed for the record's assessment.
        Query& estimation = desk.dm.ADOQ_estimation;
        // The list is replaced while its editor is already open, so the box still holds the three
        // old marks until its popup is shown.
        estimation.close();
        estimation.setSql("select id_estimation, p31 from estimation where id_estimation <> 4");
        estimation.open();
        marks->showPopup();
        QCOMPARE(listed(*marks), (QStringList{"отлично", "зачтено"}));
        // Home takes the first of the two remaining marks, "отлично", with the key 5. Going by the
        // old list would have given 4.
        QTest::keyClick(marks->view(), Qt::Key_Home);
        QTest::keyClick(marks->view(), Qt::Key_Return);
        QCOMPARE(desk.grade().field("id_estimation").asInteger(), 5);
    }

    void typedDateGoesIntoTheFieldOrIsRefused_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QDateTime>("value");
        QTest::addColumn<QString>("error");

        // A typed date brings no time, so the field gets midnight in place of the stored 10:15.
        QTest::newRow("a date") << "12042026" << QDate(2026, 4, 12).startOfDay() << "";
        // The refusal quotes the typed text between « and », and the test reads it back from
        // there. The field keeps its old date and time.
        QTest::newRow("the 31st of February")
            << "31022026" << kStoredDate << "«31.02.2026» — не дата. Дата пишется как ДД.ММ.ГГГГ.";
        QTest::newRow("zeros") << "00000000" << kStoredDate
                               << "«00.00.0000» — не дата. Дата пишется как ДД.ММ.ГГГГ.";
        // An emptied editor is valid and clears the field.
        QTest::newRow("no date") << "" << QDateTime() << "";
    }

    void typedDateGoesIntoTheFieldOrIsRefused()
    {
        QFETCH(QString, typed);
        QFETCH(QDateTime, value);
        QFETCH(QString, error);

        GradeDesk desk;
        typeDate(*desk.grid, typed);
        if (!error.isEmpty())
            MessageBoxScript::expect(MessageAnswer::Ok, error);
        // The box opens while this key is being handled, so its answer has to be in the script
        // before. Going back from the last column leaves the cell without asking for a new record.
        press(*desk.grid, Qt::Key_Tab, Qt::ShiftModifier);

        QCOMPARE(desk.grade().field("p36").asDateTime(), value);
        if (error.isEmpty()) {
            QCOMPARE(desk.grade().state(), DatasetState::Edit);
            QCOMPARE(desk.grid->selectedIndex(), kDateColumn - 1);
            return;
        }
        // Refused: the record is untouched and the cell keeps its editor with what was typed.
        QCOMPARE(MessageBoxScript::shown().size(), 1);
        QCOMPARE(desk.grade().state(), DatasetState::Browse);
        QCOMPARE(desk.grid->selectedIndex(), kDateColumn);
        auto* editor = qobject_cast<QLineEdit*>(desk.grid->indexWidget(desk.grid->currentIndex()));
        QVERIFY(editor);
        // Takes the part after « and before », here "31.02.2026", which is what the editor must
        // still show for correction.
        QCOMPARE(editor->text(), error.section(u'«', 1).section(u'»', 0, 0));
    }

    void leavingAnUnchangedDateKeepsItsTime()
    {
        GradeDesk desk;
        goToColumn(*desk.grid, kDateColumn);
        // The editor shows the day alone. Writing its text back on leaving would turn 10:15 into
        // midnight, so an untouched editor must write nothing and start no edit.
        press(*desk.grid, Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(desk.grade().field("p36").asDateTime(), kStoredDate);
        QCOMPARE(desk.grade().state(), DatasetState::Browse);
    }

    // The desk posts from its key hook while the date is still in its editor.
    void postWritesWhatTheEditorHolds_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("stored");

        QTest::newRow("a date") << "12042026" << true << "2026-04-12 00:00:00";
        QTest::newRow("no date") << "31022026" << false << "2026-03-12 10:15:00";
    }

    void postWritesWhatTheEditorHolds()
    {
        QFETCH(QString, typed);
        QFETCH(bool, written);
        QFETCH(QString, stored);

        GradeDesk desk;
        // The edit is begun in the dataset, so that post() has something to save while the typed
        // date is still in the editor and not yet in the field.
        desk.grade().edit();
        typeDate(*desk.grid, typed);
        if (written) {
            desk.grade().post();
            QCOMPARE(desk.grade().state(), DatasetState::Browse);
        } else {
            // A text that is no date stops the save with an exception, and the record stays in
            // edit with the old date in the database.
            QVERIFY_THROWS_EXCEPTION(DatabaseError, desk.grade().post());
            QCOMPARE(desk.grade().state(), DatasetState::Edit);
        }
        QCOMPARE(desk.stored("p36").toString(), stored);
    }

    void aClickMovesToItsCellOnceTheEditorIsCommitted_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("to");
        QTest::addColumn<QDateTime>("value");

        QTest::newRow("a date") << "12042026" << kTeacherColumn << QDate(2026, 4, 12).startOfDay();
        QTest::newRow("no date") << "31022026" << kDateColumn << kStoredDate;
    }

    void aClickMovesToItsCellOnceTheEditorIsCommitted()
    {
        QFETCH(QString, typed);
        QFETCH(int, to);
        QFETCH(QDateTime, value);

        GradeDesk desk;
        typeDate(*desk.grid, typed);
        // The refused date brings up a message during the click; its text is not checked here.
        if (to == kDateColumn)
            MessageBoxScript::expect(MessageAnswer::Ok);
        // visualRect() counts from the viewport's corner, which is why the click goes to the
        // viewport and not to the grid.
        const QRect teacherCell =
            desk.grid->visualRect(desk.grid->model()->index(0, kTeacherColumn - 1));
        QTest::mouseClick(desk.grid->viewport(), Qt::LeftButton, {}, teacherCell.center());
        // The date is taken over before the click moves on. When it is refused, the date cell
        // stays current and the click has no further effect.
        QCOMPARE(desk.grid->selectedIndex(), to);
        QCOMPARE(desk.grade().field("p36").asDateTime(), value);
    }
};

int main(int argc, char** argv)
{
    // The program's own application class is used instead of the one QTEST_MAIN would make. It has
    // to exist before any test creates a widget.
    Application app(argc, argv);
    DataGridTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_datagrid.moc"
