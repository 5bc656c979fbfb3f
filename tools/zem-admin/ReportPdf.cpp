/*
 * Turns a report into an A4 PDF in two passes. The first measures each paragraph, table row and
 * chart, moves a cursor down the page and stores the item as a closure in its page's list,
 * painting nothing. The second runs once the number of pages is known and paints header, footer
 * and stored closures page by page. The closures hold copies, because the cursor and the column
 * layout have moved on by the time they run. The writer's page size, margins and resolution must
 * be set before the layout is built, which takes its dimensions and font metrics from them.
 */
#include "ReportPdf.h"

#include "ReportDocument.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QHash>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QStackedBarSeries>
#include <QtCharts/QValueAxis>
#include <cmath>
#include <functional>
#include <map>

namespace {

constexpr int kDpi = 300;
// The left and right margins; those above and below are 5 mm less, so an upright A4 page leaves
// 180 by 277 mm to draw on.
constexpr double kMarginMm = 15;
constexpr double kChartHeightMm = 80;
// Qt Charts lays out its text at the screen's 96 dots per inch; the chart is drawn scaled to
// the page's.
constexpr double kChartDpi = 96;

const QString kFontFamily = QStringLiteral("DejaVu Sans");
const QColor kRuleColor(0x90, 0x90, 0x90);
const QColor kGridColor(0xb8, 0xb8, 0xb8);
const QColor kHeaderFill(0xe4, 0xe4, 0xe4);
const QColor kGroupFill(0xdc, 0xe6, 0xf1);
const QColor kTotalFill(0xf0, 0xf0, 0xf0);
const QColor kMarkedFill(0xfb, 0xe0, 0xdd);
const QColor kMarkedText(0x8b, 0x1a, 0x10);

// Converts to the writer's dots, unrounded: 25.4 mm give 300 dots, 6 mm about 70.9.
double mm(double millimetres)
{
    return millimetres * kDpi / 25.4;
}

QFont font(double points, bool bold = false)
{
    QFont f(kFontFamily);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

using Drawing = std::function<void(QPainter&)>;

// Lays out the report into pages of drawings, then paints them with the header and footer
// that need the number of pages.
class PdfLayout {
public:
    // Width and height are read from the writer once, here. The body runs from 10 mm below the
    // top, clear of the header's rule at 6.5 mm, to 8 mm above the bottom, clear of the 5 mm
    // footer. Opening a page at once means draw() always has a last page to add to.
    PdfLayout(QPdfWriter& writer, const ReportDocument& document, const PdfProgress& progress)
        : writer_(writer)
        , document_(document)
        , progress_(progress)
        , width_(writer.width())
        , top_(mm(10))
        , bottom_(writer.height() - mm(8))
    {
        newPage();
    }

    void title()
    {
        text(document_.title, font(16, true), mm(2));
        text(QStringLiteral("Период: %1").arg(document_.period), font(10), mm(1));
        if (!document_.faculties.isEmpty())
            text(document_.faculties, font(10), mm(1));
        y_ += mm(2);
        for (const QString& sentence : document_.summary)
            text(sentence, font(10), mm(1.5));
        y_ += mm(3);
    }

    // The gap after a block is added without asking for room: the next item makes its own check
    // and starts a new page if the gap used up the rest.
    void block(const ReportBlock& block)
    {
        if (const auto* table = std::get_if<ReportTable>(&block))
            this->table(*table);
        else
            chart(std::get<ReportChart>(block));
        y_ += mm(6);
    }

    // Must follow the layout of all blocks, since the footer prints the total of pages. The
    // painter has to be active on the same writer, whose pages are turned here.
    void paint(QPainter& painter, const QDateTime& made)
    {
        // Both values go into one arg() call, so a percent sign with a digit inside the title is
        // not taken for the second placeholder.
        const QString header = QStringLiteral("%1 — %2").arg(document_.title, document_.period);
        progress_.stage(QStringLiteral("страницы PDF"), pages_.size());
        for (qsizetype i = 0; i < pages_.size(); ++i) {
            // The painter starts on an open page, so a break is needed only from the second page
            // on; one before the first would leave a blank sheet.
            if (i > 0)
                writer_.newPage();
            progress_.page();
            painter.setPen(Qt::black);
            painter.setFont(font(8));
            const QRectF band(0, 0, width_, mm(6));
            painter.drawText(band, Qt::AlignLeft | Qt::AlignVCenter,
                             QString::fromUtf8(kProgramTitle));
            painter.drawText(band, Qt::AlignRight | Qt::AlignVCenter, header);
            painter.setPen(QPen(kRuleColor, mm(0.2)));
            painter.drawLine(QPointF(0, mm(6.5)), QPointF(width_, mm(6.5)));
            const QRectF foot(0, writer_.height() - mm(5), width_, mm(5));
            // Text takes the pen's colour, so the grey of the rule has to be replaced before the
            // footer is written.
            painter.setPen(Qt::black);
            painter.drawText(foot, Qt::AlignLeft | Qt::AlignVCenter,
                             QStringLiteral("Сформирован %1")
                                 .arg(made.toString(QStringLiteral("dd.MM.yyyy HH:mm"))));
            painter.drawText(foot, Qt::AlignRight | Qt::AlignVCenter,
                             QStringLiteral("Страница %1 из %2").arg(i + 1).arg(pages_.size()));
            // Each drawing sets the font and pens it needs; a saved state per drawing would cost
            // the PDF a state of its own per row.
            for (const Drawing& drawing : pages_[i])
                drawing(painter);
        }
    }

private:
    void newPage()
    {
        pages_.append(QList<Drawing>());
        y_ = top_;
    }

    // An item that ends exactly on the bottom edge still fits.
    bool fits(double height) const { return y_ + height <= bottom_; }

    // Stores the closure on the newest page, so a caller must finish any page break first and
    // capture by value whatever may change before painting.
    void draw(Drawing drawing) { pages_.last().append(std::move(drawing)); }

    // A paragraph across the page.
    void text(const QString& content, const QFont& f, double after)
    {
        // The height of 1e6 is in effect unlimited, so only the page width wraps the text. The
        // paragraph then goes whole onto one page and is not split.
        const double height =
            metrics(f).boundingRect(QRectF(0, 0, width_, 1e6), Qt::TextWordWrap, content).height();
        if (!fits(height))
            newPage();
        const QRectF place(0, y_, width_, height);
        draw([=](QPainter& p) {
            p.setFont(f);
            p.setPen(Qt::black);
            p.drawText(place, Qt::TextWordWrap, content);
        });
        y_ += height + after;
    }

    // One row of cells; `fill` behind, `pen` for the text.
    struct CellRow {
        QStringList cells;
        QFont font;
        // A default QColor is invalid and means that nothing is painted behind the row.
        QColor fill;
        QColor text = Qt::black;
        // One cell takes the full page width and the table's columns are ignored, as for group
        // headings and notes.
        bool spanning = false;
    };

    // Measures against the writer, so sizes come in page dots at 300 per inch and not in screen
    // pixels. The references handed out stay valid while more fonts are added, because std::map
    // does not move its elements; a QHash here would break that.
    const QFontMetricsF& metrics(const QFont& f) const
    {
        const QString key = f.key();
        auto found = metrics_.find(key);
        if (found == metrics_.end())
            found = metrics_.emplace(key, QFontMetricsF(f, &writer_)).first;
        return found->second;
    }

    // Names, groups, disciplines and dates come again and again: each is measured once.
    double advanceOf(const QFont& f, const QFontMetricsF& m, const QString& text) const
    {
        // The font's key comes first, since the same text has another width in bold or at another
        // size.
        auto& known = advances_[f.key()];
        const auto found = known.constFind(text);
        if (found != known.constEnd())
            return *found;
        return *known.insert(text, m.horizontalAdvance(text));
    }

    // Such a word cannot be wrapped between words and would run out of its cell.
    bool hasWordWiderThan(const QFont& f, const QFontMetricsF& m, const QString& text,
                          double width) const
    {
        for (const QString& word : text.split(u' ', Qt::SkipEmptyParts))
            if (advanceOf(f, m, word) > width)
                return true;
        return false;
    }

    // The text of a cell and, when it fits on one line, where its baseline starts: most cells
    // do, and a line drawn at a point costs the PDF far less than a wrapped paragraph.
    struct PlacedCell {
        QString text;
        // Only the left edge and the width are set; the vertical place is known when the whole row
        // has been measured.
        QRectF box;
        bool oneLine = false;
        int wrap = Qt::TextWordWrap; // or anywhere, for a word longer than the cell is wide
        // Counted from the top of the row, and used only when the text takes one line.
        QPointF baseline;
    };

    // Measures a row without drawing it: appends one placed cell per column and returns the height
    // of the tallest text plus the padding above and below. Needs columns_ and number_ of the
    // current table, unless the row spans the page.
    double placeCells(const CellRow& row, QList<PlacedCell>& cells) const
    {
        const QFontMetricsF& m = metrics(row.font);
        QList<std::pair<double, double>> spans = columns_;
        if (row.spanning)
            spans = {{0.0, width_}};
        double height = 0;
        // Cells beyond the last column are left out, and a spanning row has a single span, so only
        // its first cell is used.
        for (int c = 0; c < std::min<qsizetype>(row.cells.size(), spans.size()); ++c) {
            PlacedCell cell;
            cell.text = row.cells[c];
            const double inner = spans[c].second - 2 * padX_;
            const double advance = advanceOf(row.font, m, cell.text);
            cell.oneLine = advance <= inner;
            if (!cell.oneLine && hasWordWiderThan(row.font, m, cell.text, inner))
                cell.wrap = Qt::TextWrapAnywhere;
            const double textHeight =
                cell.oneLine
                    ? m.height()
                    : m.boundingRect(QRectF(0, 0, inner, 1e6), cell.wrap, cell.text).height();
            height = std::max(height, textHeight);
            cell.box = QRectF(spans[c].first, 0, spans[c].second, 0);
            // Right alignment is worked out by hand because the text is drawn from a point: in a
            // column starting at 500 and 200 wide, with padding of about 11.8, a number 60 wide
            // starts at 500 + 200 - 11.8 - 60 = 628.2.
            cell.baseline = QPointF(number_.value(c) && !row.spanning
                                        ? spans[c].first + spans[c].second - padX_ - advance
                                        : spans[c].first + padX_,
                                    padY_ + m.ascent());
            cells << cell;
        }
        return height + 2 * padY_;
    }

    // Lets a caller ask for room before placing the row; the placed cells are thrown away.
    double rowHeight(const CellRow& row) const
    {
        QList<PlacedCell> cells;
        return placeCells(row, cells);
    }

    // Does not check for room: the caller calls fits() first, so that it can repeat the headings
    // on a new page.
    void placeRow(const CellRow& row)
    {
        QList<PlacedCell> cells;
        const double height = placeCells(row, cells);
        const double y = y_;
        // Local copies keep the closure from capturing `this` and reading members that the next
        // table will have changed.
        const double padX = padX_, padY = padY_;
        const QList<bool> number = number_;
        draw([=](QPainter& p) {
            p.setFont(row.font);
            const QPen grid(kGridColor, mm(0.15));
            const QRectF whole(0, y, cells.isEmpty() ? 0 : cells.last().box.right(), height);
            // The fill goes first, or it would cover the grid and the text.
            if (row.fill.isValid())
                p.fillRect(whole, row.fill);
            p.setPen(grid);
            p.setBrush(Qt::NoBrush);
            for (const PlacedCell& cell : cells)
                p.drawRect(QRectF(cell.box.x(), y, cell.box.width(), height));
            p.setPen(row.text);
            for (int c = 0; c < cells.size(); ++c) {
                const PlacedCell& cell = cells[c];
                const QRectF box(cell.box.x(), y, cell.box.width(), height);
                if (cell.oneLine) {
                    p.drawText(cell.baseline + QPointF(0, y), cell.text);
                    continue;
                }
                const Qt::Alignment align =
                    (number.value(c) && !row.spanning ? Qt::AlignRight : Qt::AlignLeft) |
                    Qt::AlignTop;
                // The rectangle less its padding has the same width, and the text the same
                // wrapping, as when it was measured, so the lines break as the row height assumes.
                p.drawText(box.adjusted(padX, padY, -padX, -padY), cell.wrap | align, cell.text);
            }
        });
        y_ += height;
    }

    // Sets the column layout, starts the table with its title and header, then places the rows one
    // by one, breaking the page before a row that does not fit. Rows of one group must stand
    // together: a heading is placed whenever the key differs from the last one, so scattered rows
    // would repeat it.
    void table(const ReportTable& table)
    {
        // The columns on paper: the group column becomes the headings.
        QList<int> shown;
        // A negative group column matches no index, so an ungrouped table shows all its columns.
        for (int c = 0; c < table.columns.size(); ++c)
            if (c != table.groupColumn)
                shown << c;
        // Widths are relative shares, and a missing one counts as 1: shares 1 and 3 give a quarter
        // and three quarters of the page.
        double total = 0;
        for (int c : shown)
            total += table.widths.value(c, 1);
        columns_.clear();
        double x = 0;
        for (int c : shown) {
            const double w = width_ * table.widths.value(c, 1) / total;
            columns_ << std::pair{x, w};
            x += w;
        }
        // Keeps the shown columns in their order; a row shorter than the header gets empty cells
        // instead of an index out of range.
        auto pick = [&](const QStringList& cells) {
            QStringList out;
            for (int c : shown)
                out << cells.value(c);
            return out;
        };
        // Indexed by shown column, like columns_, and not by the table's own column number. Both
        // must be ready before any row is measured.
        number_.clear();
        for (int c : shown)
            number_ << table.number.value(c);

        const CellRow header{pick(table.columns), font(7.5, true), kHeaderFill};
        const QFont titleFont = font(11, true);
        const double titleHeight = metrics(titleFont).height() + mm(1.5);
        auto startOnPage = [&](bool continued) {
            const QString title =
                continued ? QStringLiteral("%1 (продолжение)").arg(table.title) : table.title;
            // The closure stored below runs much later, so it takes the present position by value.
            const double y = y_;
            const double width = width_;
            draw([=](QPainter& p) {
                p.setFont(titleFont);
                p.setPen(Qt::black);
                p.drawText(QRectF(0, y, width, titleHeight), Qt::AlignLeft | Qt::AlignTop, title);
            });
            y_ += titleHeight;
            placeRow(header);
        };
        const double headerHeight = rowHeight(header);
        QString group;
        bool inGroup = false;
        // The caption falls back to the key itself when the table has none for it.
        auto groupRow = [&](const QString& value, bool continued) {
            QString caption = table.groupCaptions.value(value, value);
            if (continued)
                caption += QStringLiteral(" (продолжение)");
            return CellRow{{caption}, font(8, true), kGroupFill, Qt::black, true};
        };

        // A table starts where its title, header and first row fit.
        const double firstRow =
            table.rows.isEmpty()
                ? 0
                : rowHeight(CellRow{pick(table.rows[0].cells), font(7.5), QColor()});
        // Asks for 8 mm beyond the title, header and first row. A table without rows still prints
        // its title and header.
        if (!fits(titleHeight + headerHeight + firstRow + mm(8)))
            newPage();
        startOnPage(false);
        for (qsizetype i = 0; i < table.rows.size(); ++i) {
            const ReportTable::Row& r = table.rows[i];
            // An explicit key wins over the cell's text, so rows can be grouped by something other
            // than what the column holds.
            const QString key =
                i < table.groupKeys.size() ? table.groupKeys[i] : r.cells.value(table.groupColumn);
            CellRow row;
            row.font = font(7.5, r.kind != ReportTable::Row::Kind::Plain);
            row.spanning = r.kind == ReportTable::Row::Kind::Note;
            // A note has its text in the first cell, which then spans the page.
            row.cells = row.spanning ? r.cells.mid(0, 1) : pick(r.cells);
            if (r.kind == ReportTable::Row::Kind::Total)
                row.fill = kTotalFill;
            // Comes after the total's fill, so a marked total shows as marked.
            if (r.marked) {
                row.fill = kMarkedFill;
                row.text = kMarkedText;
            }
            // Only plain rows open a group; totals and notes stay under the current one. `inGroup`
            // makes the first group count as new even when its key is empty, as `group` is at the
            // start.
            const bool newGroup = table.groupColumn >= 0 &&
                                  r.kind == ReportTable::Row::Kind::Plain &&
                                  (!inGroup || key != group);
            double needed = rowHeight(row);
            // The heading is counted together with its first row, so it is not left alone at the
            // foot of a page.
            if (newGroup)
                needed += rowHeight(groupRow(key, false));
            if (!fits(needed)) {
                newPage();
                startOnPage(true);
                // A group that runs over the break gets its heading again. A row opening a new
                // group gets its own below, and totals and notes get none.
                if (inGroup && !newGroup && r.kind == ReportTable::Row::Kind::Plain)
                    placeRow(groupRow(group, true));
            }
            if (newGroup) {
                group = key;
                inGroup = true;
                placeRow(groupRow(group, false));
            }
            placeRow(row);
            // Called once for each row, which matches the number of steps announced in
            // writeReportPdf.
            progress_.row();
        }
    }

    void chart(const ReportChart& chart)
    {
        const double height = mm(kChartHeightMm);
        if (!fits(height))
            newPage();
        const QRectF place(0, y_, width_, height);
        // The chart's data is copied into the closure. The painter's state is saved around it
        // because rendering a scene changes the transformation and more than pens and fonts.
        draw([=](QPainter& p) {
            p.save();
            drawChart(p, chart, place);
            p.restore();
        });
        y_ += height;
    }

    // Builds a stacked bar chart in a temporary scene and renders it into `place`. Ownership runs
    // from the scene to the chart, from the chart to its series and axes, and from the series to
    // its bar sets, so all of it goes when the scene does.
    static void drawChart(QPainter& painter, const ReportChart& content, const QRectF& place)
    {
        QGraphicsScene scene;
        auto* chart = new QChart;
        scene.addItem(chart);
        chart->setAnimationOptions(QChart::NoAnimation);
        chart->setDropShadowEnabled(false);
        chart->setBackgroundRoundness(0);
        chart->setTitle(content.title);
        chart->setTitleFont(font(10, true));
        chart->legend()->setAlignment(Qt::AlignBottom);
        chart->legend()->setFont(font(8));

        auto* series = new QStackedBarSeries;
        series->setBarWidth(0.8);
        double highest = 0;
        // Height of each category's whole stack, from which the value axis gets its top. A series
        // may have no more values than there are categories, as they are added by index.
        QList<double> sums(content.categories.size(), 0);
        for (const ReportChart::Series& s : content.series) {
            auto* set = new QBarSet(s.name);
            set->setColor(s.color);
            set->setBorderColor(s.color);
            for (qsizetype i = 0; i < s.values.size(); ++i) {
                *set << s.values[i];
                sums[i] += s.values[i];
            }
            series->append(set);
        }
        for (double sum : sums)
            highest = std::max(highest, sum);
        chart->addSeries(series);

        auto* categories = new QBarCategoryAxis;
        categories->append(content.categories);
        categories->setTitleText(content.categoryAxis);
        categories->setTitleFont(font(8));
        // Above 20 categories the labels get smaller and stand upright, so that they find room
        // side by side.
        categories->setLabelsFont(font(content.categories.size() > 20 ? 6 : 7));
        if (content.categories.size() > 20)
            categories->setLabelsAngle(-90);
        categories->setTruncateLabels(false);
        chart->addAxis(categories, Qt::AlignBottom);
        series->attachAxis(categories);

        auto* values = new QValueAxis;
        values->setTitleText(content.valueAxis);
        values->setTitleFont(font(8));
        values->setLabelsFont(font(7));
        // Whole sheets: a few of them get a tick each, more get nice steps.
        const double top = std::max(1.0, std::ceil(highest));
        // At least 1, so a chart of zeros still has a range. A highest stack of 7 gives 8 ticks, 0
        // to 7, one per whole number; above 10 applyNiceNumbers() picks the steps and may widen
        // the range.
        values->setRange(0, top);
        if (top <= 10)
            values->setTickCount(int(top) + 1);
        else
            values->applyNiceNumbers();
        values->setLabelFormat(QStringLiteral("%d"));
        chart->addAxis(values, Qt::AlignLeft);
        series->attachAxis(values);

        // 300 / 96 = 3.125, so a place of about 2126 by 945 dots is laid out as a chart of about
        // 680 by 302 and enlarged when rendered; its fonts then keep their point sizes on paper.
        const double scale = kDpi / kChartDpi;
        const QSizeF size(place.width() / scale, place.height() / scale);
        chart->resize(size);
        // The chart's layout settles on the event loop.
        QCoreApplication::processEvents();
        scene.setSceneRect(QRectF(QPointF(0, 0), size));
        scene.render(&painter, place, scene.sceneRect(), Qt::IgnoreAspectRatio);
    }

    QPdfWriter& writer_;
    const ReportDocument& document_;
    const PdfProgress& progress_;
    double width_;
    double top_;
    double bottom_;
    // The cursor: where the next item's top edge goes on the last page.
    double y_ = 0;
    double padX_ = mm(1.0);
    double padY_ = mm(0.6);
    QList<std::pair<double, double>> columns_; // left and width of each column shown
    QList<bool> number_;                       // and whether it is right-aligned
    mutable std::map<QString, QFontMetricsF> metrics_;
    mutable QHash<QString, QHash<QString, double>> advances_;
    // The drawings of each page, in painting order.
    QList<QList<Drawing>> pages_;
};

} // namespace

// The painter begins only after the layout is complete, and ending it is what finishes the PDF on
// the device.
void writeReportPdf(const ReportDocument& document, QIODevice& device, const QDateTime& made,
                    const PdfProgress& progress)
{
    QPdfWriter writer(&device);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageOrientation(document.landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
    writer.setPageMargins(QMarginsF(kMarginMm, kMarginMm - 5, kMarginMm, kMarginMm - 5),
                          QPageLayout::Millimeter);
    // Has to precede the layout, whose width, height and metrics are counted in these dots.
    writer.setResolution(kDpi);
    writer.setTitle(QStringLiteral("%1: %2, %3")
                        .arg(QString::fromUtf8(kProgramTitle), document.title, document.period));
    writer.setCreator(QString::fromUtf8(kProgramTitle));

    // Charts are not counted, since only table rows report progress during the layout.
    qsizetype rows = 0;
    for (const ReportBlock& block : document.blocks)
        if (const auto* table = std::get_if<ReportTable>(&block))
            rows += table->rows.size();
    progress.stage(QStringLiteral("вёрстка PDF"), rows);
    PdfLayout layout(writer, document, progress);
    layout.title();
    for (const ReportBlock& block : document.blocks)
        layout.block(block);
    QPainter painter(&writer);
    layout.paint(painter, made);
    painter.end();
}
